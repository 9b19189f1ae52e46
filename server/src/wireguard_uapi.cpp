// SPDX-License-Identifier: MIT
// The userspace implementation's control socket: "get=1" written to <dir>/<interface>.sock, an
// answer of key=value lines read back until the empty line that ends it.
#include <fmt/format.h>

#include <asio/local/stream_protocol.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <cerrno>

#include "platform/address.hpp"
#include "platform/asio_compat.hpp"
#include "platform/os_error.hpp"
#include "server/wireguard_peers.hpp"
#include "wireguard_transports.hpp"

namespace quillon::server::wg {
namespace {

// Accepts one to five decimal digits and nothing else: no sign, no spaces. The length limit keeps
// the sum at 99999 at most, so it cannot overflow before the range check. parse_uapi_response()
// also uses it for the errno value.
std::optional<std::uint16_t> parse_decimal_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "a.b.c.d:port" or "[v6]:port", the IPv6 address possibly with a "%zone", which is ignored.
std::optional<asio::ip::udp::endpoint> parse_endpoint(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    // Searching for "]:" skips the colons inside the address. In "[fe80::1%3]:51820" the host is
    // first "fe80::1%3" and the port "51820"; the cut at '%' then leaves "fe80::1". Without a '%',
    // find() gives npos and the host stays whole.
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    host = host.substr(0, host.find('%'));
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const auto address = net::parse_ip_literal(host);
  const auto number = parse_decimal_port(port);
  if (!address || !number) return std::nullopt;
  return asio::ip::udp::endpoint(*address, *number);
}

// The digit's value in either case, or -1 for any other character, which parse_hex_key() tests
// for.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<WireGuardKey> parse_hex_key(std::string_view text) {
  WireGuardKey key{};
  // Exactly two digits per key byte; this also keeps the indexing below in range.
  if (text.size() != 2 * key.size()) return std::nullopt;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int high = hex_digit(text[2 * i]);
    const int low = hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The first digit is the high half: "a3" gives 10 << 4 | 3 = 163.
    key[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return key;
}

}  // namespace

// Looks at all the text gathered so far, so an ending split between two reads is still recognised.
// A lone newline is an answer with no lines at all.
bool uapi_response_complete(std::string_view text) {
  return text == "\n" || text.ends_with("\n\n");
}

// Reads the lines in order, because position carries meaning: a public_key line opens a peer, and
// an endpoint line belongs to the peer opened last. Keys not handled here are skipped, but a line
// without '=' fails the whole answer.
std::expected<std::vector<Peer>, std::string> parse_uapi_response(std::string_view text) {
  std::vector<Peer> peers;
  std::optional<int> error;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line without a newline has to empty `text` explicitly: npos + 1 wraps to 0, and the
    // same line would be parsed forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty()) break;  // the end of the answer
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) {
      return std::unexpected(fmt::format("malformed line in the answer: \"{}\"", line));
    }
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    if (key == "public_key") {
      const auto parsed = parse_hex_key(value);
      if (!parsed) return std::unexpected(fmt::format("malformed public key \"{}\"", value));
      peers.push_back(Peer{*parsed, std::nullopt});
    } else if (key == "endpoint" && !peers.empty()) {
      const auto parsed = parse_endpoint(value);
      if (!parsed) return std::unexpected(fmt::format("malformed endpoint \"{}\"", value));
      peers.back().endpoint = *parsed;
    } else if (key == "errno") {
      const auto number = parse_decimal_port(value);
      // An errno that is not a number becomes EPROTO, so it cannot pass for success.
      error = number ? int{*number} : EPROTO;
    }
  }
  // The errno line is required even when peers were read, so an answer cut short is not taken for
  // a complete list.
  if (!error) return std::unexpected(std::string("the answer ended without errno"));
  if (*error != 0) return std::unexpected(os::error_text(*error));
  return peers;
}

asio::awaitable<UapiAnswer> read_uapi(std::string path) {
  // The whole answer of an interface with many peers: about 300 bytes a peer.
  constexpr std::size_t MAX_ANSWER = 64 << 20;
  // Leaves connect_error clear: somebody did answer the connection, so read_interface() reports
  // this failure instead of turning to the kernel.
  const auto failed = [](std::string text) {
    return UapiAnswer{{}, std::unexpected(std::move(text))};
  };
  const auto executor = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket socket(executor);
  auto [connect_error] =
      co_await socket.async_connect(asio::local::stream_protocol::endpoint(path), net::use_nothrow);
  // The one return that sets connect_error, which read_interface() examines to decide whether to
  // ask the kernel.
  if (connect_error) co_return UapiAnswer{connect_error, {}};

  auto [write_error, written] =
      co_await asio::async_write(socket, asio::buffer(UAPI_GET_REQUEST), net::use_nothrow);
  if (write_error) {
    co_return failed(fmt::format("cannot ask {}: {}", path, os::error_text(write_error)));
  }
  std::string answer;
  char chunk[4096];
  while (!uapi_response_complete(answer)) {
    auto [read_error, count] =
        co_await socket.async_read_some(asio::buffer(chunk), net::use_nothrow);
    // A close by the other side is not itself an error; parse_uapi_response() judges from the
    // errno line whether the answer was whole.
    if (read_error == asio::error::eof) break;
    if (read_error) {
      co_return failed(
          fmt::format("cannot read the answer of {}: {}", path, os::error_text(read_error)));
    }
    answer.append(chunk, count);
    // Tested after each append, so the text exceeds the limit by at most one chunk before the read
    // is abandoned.
    if (answer.size() > MAX_ANSWER) {
      co_return failed(fmt::format("the answer of {} is too long", path));
    }
  }
  auto peers = parse_uapi_response(answer);
  if (!peers) co_return failed(fmt::format("{}: {}", path, peers.error()));
  co_return UapiAnswer{{}, std::move(peers)};
}

}  // namespace quillon::server::wg
