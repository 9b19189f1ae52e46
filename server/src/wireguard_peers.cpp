// SPDX-License-Identifier: MIT
#include "server/wireguard_peers.hpp"

#include <fmt/format.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/wireguard.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/generic/raw_protocol.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <variant>

#include "platform/address.hpp"
#include "platform/asio_compat.hpp"
#include "platform/os_error.hpp"

namespace quillon::server::wg {
namespace {

// --- Addresses ----------------------------------------------------------------------------

// An IPv4-mapped IPv6 address as its IPv4 address; anything else unchanged.
asio::ip::address plain_address(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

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

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<WireGuardKey> parse_hex_key(std::string_view text) {
  WireGuardKey key{};
  if (text.size() != 2 * key.size()) return std::nullopt;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int high = hex_digit(text[2 * i]);
    const int low = hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return key;
}

std::optional<asio::ip::udp::endpoint> endpoint_of_sockaddr(std::span<const std::uint8_t> bytes) {
  asio::ip::udp::endpoint endpoint;
  sa_family_t family = 0;
  if (bytes.size() < sizeof family) return std::nullopt;
  std::memcpy(&family, bytes.data(), sizeof family);
  std::size_t size = 0;
  if (family == AF_INET) size = sizeof(sockaddr_in);
  if (family == AF_INET6) size = sizeof(sockaddr_in6);
  if (size == 0 || bytes.size() < size) return std::nullopt;
  std::memcpy(endpoint.data(), bytes.data(), size);
  endpoint.resize(size);
  return endpoint;
}

// --- Netlink messages ---------------------------------------------------------------------

constexpr std::size_t align4(std::size_t n) {
  return (n + 3) & ~std::size_t{3};
}

template <typename T>
T read_struct(std::span<const std::uint8_t> bytes) {
  T value{};
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

// A generic netlink request: header, genl header, one string attribute.
std::vector<std::uint8_t> genl_request(std::uint16_t type, std::uint16_t flags,
                                       std::uint8_t command, std::uint8_t version,
                                       std::uint16_t attribute, std::string_view text,
                                       std::uint32_t sequence) {
  const std::size_t payload = text.size() + 1;  // NUL-terminated
  const std::size_t attribute_length = NLA_HDRLEN + payload;
  const std::size_t total = NLMSG_HDRLEN + GENL_HDRLEN + align4(attribute_length);
  std::vector<std::uint8_t> out(total, 0);
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(total);
  header.nlmsg_type = type;
  header.nlmsg_flags = flags;
  header.nlmsg_seq = sequence;
  std::memcpy(out.data(), &header, sizeof header);
  genlmsghdr genl{};
  genl.cmd = command;
  genl.version = version;
  std::memcpy(out.data() + NLMSG_HDRLEN, &genl, sizeof genl);
  nlattr nla{};
  nla.nla_len = static_cast<std::uint16_t>(attribute_length);
  nla.nla_type = attribute;
  std::memcpy(out.data() + NLMSG_HDRLEN + GENL_HDRLEN, &nla, sizeof nla);
  std::memcpy(out.data() + NLMSG_HDRLEN + GENL_HDRLEN + NLA_HDRLEN, text.data(), text.size());
  return out;
}

// Calls visit(type, payload) for each attribute of `bytes` (its type without the nesting and
// byte-order flags); false for malformed bytes.
template <typename Visit>
bool for_each_attribute(std::span<const std::uint8_t> bytes, Visit&& visit) {
  while (bytes.size() >= NLA_HDRLEN) {
    const auto nla = read_struct<nlattr>(bytes);
    if (nla.nla_len < NLA_HDRLEN || nla.nla_len > bytes.size()) return false;
    visit(static_cast<std::uint16_t>(nla.nla_type & NLA_TYPE_MASK),
          bytes.subspan(NLA_HDRLEN, nla.nla_len - NLA_HDRLEN));
    bytes = bytes.subspan(std::min(bytes.size(), align4(nla.nla_len)));
  }
  return bytes.empty();
}

// Calls visit(header, payload) for each netlink message of a received datagram; false for
// malformed bytes.
template <typename Visit>
bool for_each_message(std::span<const std::uint8_t> bytes, Visit&& visit) {
  while (bytes.size() >= NLMSG_HDRLEN) {
    const auto header = read_struct<nlmsghdr>(bytes);
    if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > bytes.size()) return false;
    if (!visit(header, bytes.subspan(NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN))) break;
    bytes = bytes.subspan(std::min<std::size_t>(bytes.size(), align4(header.nlmsg_len)));
  }
  return true;
}

// The errno of an NLMSG_ERROR payload (0 for an acknowledgement).
int error_of(std::span<const std::uint8_t> payload) {
  if (payload.size() < sizeof(int)) return EPROTO;
  return -read_struct<int>(payload);
}

}  // namespace

std::optional<WireGuardKey> key_for_endpoint(const std::vector<Peer>& peers,
                                             const asio::ip::udp::endpoint& endpoint) {
  const auto address = plain_address(endpoint.address());
  for (const auto& peer : peers) {
    if (peer.endpoint && peer.endpoint->port() == endpoint.port() &&
        plain_address(peer.endpoint->address()) == address) {
      return peer.public_key;
    }
  }
  return std::nullopt;
}

bool uapi_response_complete(std::string_view text) {
  return text == "\n" || text.ends_with("\n\n");
}

std::expected<std::vector<Peer>, std::string> parse_uapi_response(std::string_view text) {
  std::vector<Peer> peers;
  std::optional<int> error;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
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
      error = number ? int{*number} : EPROTO;
    }
  }
  if (!error) return std::unexpected(std::string("the answer ended without errno"));
  if (*error != 0) return std::unexpected(os::error_text(*error));
  return peers;
}

std::vector<std::uint8_t> family_request(std::uint32_t sequence) {
  return genl_request(GENL_ID_CTRL, NLM_F_REQUEST, CTRL_CMD_GETFAMILY, 1, CTRL_ATTR_FAMILY_NAME,
                      WG_GENL_NAME, sequence);
}

std::expected<std::uint16_t, std::string> parse_family_reply(std::span<const std::uint8_t> reply) {
  std::optional<std::uint16_t> family;
  int error = 0;
  const bool well_formed = for_each_message(reply, [&](const nlmsghdr& header, auto payload) {
    if (header.nlmsg_type == NLMSG_ERROR) {
      error = error_of(payload);
      return false;
    }
    if (header.nlmsg_type != GENL_ID_CTRL || payload.size() < GENL_HDRLEN) return true;
    for_each_attribute(payload.subspan(GENL_HDRLEN), [&](std::uint16_t type, auto value) {
      if (type == CTRL_ATTR_FAMILY_ID && value.size() >= sizeof(std::uint16_t)) {
        family = read_struct<std::uint16_t>(value);
      }
    });
    return false;
  });
  if (error == ENOENT) {
    return std::unexpected(
        std::string("the kernel has no WireGuard (no generic netlink family "
                    "\"" WG_GENL_NAME "\")"));
  }
  if (error != 0) return std::unexpected(os::error_text(error));
  if (!well_formed || !family) {
    return std::unexpected(std::string("malformed answer to the generic netlink family request"));
  }
  return *family;
}

std::vector<std::uint8_t> device_request(std::uint16_t family, std::string_view interface,
                                         std::uint32_t sequence) {
  return genl_request(family, NLM_F_REQUEST | NLM_F_DUMP, WG_CMD_GET_DEVICE, WG_GENL_VERSION,
                      WGDEVICE_A_IFNAME, interface, sequence);
}

void DeviceDumpParser::add_peer(std::span<const std::uint8_t> attributes) {
  Peer peer;
  bool has_key = false;
  for_each_attribute(attributes, [&](std::uint16_t type, auto value) {
    if (type == WGPEER_A_PUBLIC_KEY && value.size() == WG_KEY_LEN) {
      std::memcpy(peer.public_key.data(), value.data(), WG_KEY_LEN);
      has_key = true;
    } else if (type == WGPEER_A_ENDPOINT) {
      peer.endpoint = endpoint_of_sockaddr(value);
    }
  });
  if (!has_key) return;
  for (auto& known : peers_) {
    if (known.public_key == peer.public_key) {
      if (peer.endpoint) known.endpoint = peer.endpoint;
      return;
    }
  }
  peers_.push_back(peer);
}

std::expected<bool, std::string> DeviceDumpParser::feed(std::span<const std::uint8_t> datagram) {
  bool done = false;
  int error = 0;
  bool attributes_ok = true;
  const bool messages_ok = for_each_message(datagram, [&](const nlmsghdr& header, auto payload) {
    if (header.nlmsg_type == NLMSG_DONE) {
      done = true;
      return false;
    }
    if (header.nlmsg_type == NLMSG_ERROR) {
      error = error_of(payload);
      // An acknowledgement (error 0) closes a request that was not a dump.
      done = true;
      return false;
    }
    if (payload.size() < GENL_HDRLEN) return true;
    const bool device_ok =
        for_each_attribute(payload.subspan(GENL_HDRLEN), [&](std::uint16_t type, auto value) {
          if (type != WGDEVICE_A_PEERS) return;
          for_each_attribute(value, [&](std::uint16_t, auto peer) { add_peer(peer); });
        });
    attributes_ok = attributes_ok && device_ok;
    return true;
  });
  if (error == ENODEV) return std::unexpected(std::string("no such WireGuard interface"));
  if (error != 0) return std::unexpected(os::error_text(error));
  if (!messages_ok || !attributes_ok)
    return std::unexpected(std::string("malformed WireGuard netlink answer"));
  return done;
}

namespace {

using PeersResult = std::expected<std::vector<Peer>, std::string>;

// The UAPI answer, or the connect error when there is nobody to ask at `path`.
asio::awaitable<std::variant<PeersResult, std::error_code>> read_uapi(std::string path) {
  using Result = std::variant<PeersResult, std::error_code>;
  // The whole answer of an interface with many peers: about 300 bytes a peer.
  constexpr std::size_t MAX_ANSWER = 64 << 20;
  const auto executor = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket socket(executor);
  auto [connect_error] =
      co_await socket.async_connect(asio::local::stream_protocol::endpoint(path), net::use_nothrow);
  if (connect_error) co_return Result(connect_error);

  auto [write_error, written] =
      co_await asio::async_write(socket, asio::buffer(UAPI_GET_REQUEST), net::use_nothrow);
  if (write_error) {
    co_return Result(PeersResult(
        std::unexpect, fmt::format("cannot ask {}: {}", path, os::error_text(write_error))));
  }
  std::string answer;
  char chunk[4096];
  while (!uapi_response_complete(answer)) {
    auto [read_error, count] =
        co_await socket.async_read_some(asio::buffer(chunk), net::use_nothrow);
    if (read_error == asio::error::eof) break;
    if (read_error) {
      co_return Result(PeersResult(std::unexpect, fmt::format("cannot read the answer of {}: {}",
                                                              path, os::error_text(read_error))));
    }
    answer.append(chunk, count);
    if (answer.size() > MAX_ANSWER) {
      co_return Result(
          PeersResult(std::unexpect, fmt::format("the answer of {} is too long", path)));
    }
  }
  auto peers = parse_uapi_response(answer);
  if (!peers) {
    co_return Result(PeersResult(std::unexpect, fmt::format("{}: {}", path, peers.error())));
  }
  co_return Result(std::move(peers));
}

asio::awaitable<PeersResult> read_netlink(std::string interface) {
  using Socket = asio::basic_raw_socket<asio::generic::raw_protocol>;
  const auto executor = co_await asio::this_coro::executor;
  std::error_code error;
  Socket socket(executor);
  socket.open(asio::generic::raw_protocol(AF_NETLINK, NETLINK_GENERIC), error);
  if (error) co_return std::unexpected("no netlink socket: " + os::error_text(error));

  // One datagram of the answer at a time; the kernel sizes its dump messages to a page or so.
  std::vector<std::uint8_t> buffer(64 * 1024);
  const auto request = family_request(1);
  auto [send_error, sent] = co_await socket.async_send(asio::buffer(request), net::use_nothrow);
  if (send_error) co_return std::unexpected("netlink: " + os::error_text(send_error));
  auto [receive_error, received] =
      co_await socket.async_receive(asio::buffer(buffer), net::use_nothrow);
  if (receive_error) co_return std::unexpected("netlink: " + os::error_text(receive_error));
  const auto family = parse_family_reply(std::span(buffer).first(received));
  if (!family) co_return std::unexpected(family.error());

  const auto dump = device_request(*family, interface, 2);
  std::tie(send_error, sent) = co_await socket.async_send(asio::buffer(dump), net::use_nothrow);
  if (send_error) co_return std::unexpected("netlink: " + os::error_text(send_error));
  DeviceDumpParser parser;
  for (;;) {
    std::tie(receive_error, received) =
        co_await socket.async_receive(asio::buffer(buffer), net::use_nothrow);
    if (receive_error) co_return std::unexpected("netlink: " + os::error_text(receive_error));
    const auto done = parser.feed(std::span(buffer).first(received));
    if (!done) co_return std::unexpected(done.error());
    if (*done) break;
  }
  co_return parser.peers();
}

asio::awaitable<PeersResult> read_interface(std::string socket_dir, std::string interface) {
  const std::string path = socket_dir + "/" + interface + ".sock";
  auto uapi = co_await read_uapi(path);
  if (auto* answer = std::get_if<PeersResult>(&uapi)) co_return std::move(*answer);
  const auto connect_error = os::as_os_error(std::get<std::error_code>(uapi));
  // A missing socket, or one that nobody serves any more: the interface may be the kernel's.
  if (connect_error.category() != std::system_category() ||
      (connect_error.value() != ENOENT && connect_error.value() != ECONNREFUSED)) {
    co_return std::unexpected(
        fmt::format("cannot connect to {}: {}", path, os::error_text(connect_error)));
  }
  auto kernel = co_await read_netlink(interface);
  if (!kernel) {
    co_return std::unexpected(fmt::format("no control socket {} ({}), and from the kernel: {}",
                                          path, os::error_text(connect_error), kernel.error()));
  }
  co_return kernel;
}

}  // namespace

asio::awaitable<std::expected<std::vector<Peer>, std::string>> read_peers(
    std::string socket_dir, std::string interface, std::chrono::milliseconds deadline) {
  using namespace net::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto outcome = co_await (read_interface(std::move(socket_dir), std::move(interface)) ||
                           timer.async_wait(net::use_nothrow));
  if (outcome.index() == 1) {
    co_return std::unexpected(
        fmt::format("no answer within {} ms", std::chrono::milliseconds(deadline).count()));
  }
  co_return std::move(std::get<0>(outcome));
}

std::expected<std::vector<Peer>, std::string> read_peers_now(const std::string& socket_dir,
                                                             const std::string& interface,
                                                             std::chrono::milliseconds deadline) {
  asio::io_context runtime(1);
  std::optional<std::expected<std::vector<Peer>, std::string>> result;
  asio::co_spawn(
      runtime, read_peers(socket_dir, interface, deadline),
      [&result](std::exception_ptr failure, std::expected<std::vector<Peer>, std::string> peers) {
        if (failure) {
          result = std::unexpected(std::string("the lookup failed"));
        } else {
          result = std::move(peers);
        }
      });
  runtime.run();
  if (!result) return std::unexpected(std::string("the lookup did not end"));
  return std::move(*result);
}

}  // namespace quillon::server::wg
