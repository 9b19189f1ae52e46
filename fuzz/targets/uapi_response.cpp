// SPDX-License-Identifier: MIT
// The answer of a WireGuard control socket to "get=1", as another process writes it: key=value
// lines up to the empty line that ends the answer. Held against the format read straight off the
// text: what follows the empty line changes nothing; an accepted answer has a last "errno" line
// of 0 and one peer per "public_key" line, in order, with the key its 64 hexadecimal digits spell
// and an endpoint exactly when an "endpoint" line follows before the next peer; that endpoint,
// written out again, reads back the same.
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.hpp"
#include "platform/address.hpp"
#include "server/wireguard_peers.hpp"

namespace {

using quillon::server::wg::parse_uapi_response;
using quillon::server::wg::Peer;
using Result = std::expected<std::vector<Peer>, std::string>;

bool same(const Result& a, const Result& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error() == b.error();
  if (a->size() != b->size()) return false;
  for (std::size_t i = 0; i < a->size(); ++i) {
    if ((*a)[i].public_key != (*b)[i].public_key || (*a)[i].endpoint != (*b)[i].endpoint) {
      return false;
    }
  }
  return true;
}

// The answer's lines, up to the empty line that ends it; npos in `end` when there is none.
struct Answer {
  std::vector<std::string_view> lines;
  std::size_t end = std::string_view::npos;  // just past the empty line
};

Answer answer_of(std::string_view text) {
  Answer answer;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto newline = text.find('\n', at);
    if (newline == at) {
      answer.end = at + 1;
      break;
    }
    answer.lines.push_back(text.substr(at, newline - at));
    if (newline == std::string_view::npos) break;
    at = newline + 1;
  }
  return answer;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string hex(const quillon::WireGuardKey& key) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (const auto b : key) {
    out += DIGITS[b >> 4];
    out += DIGITS[b & 15];
  }
  return out;
}

}  // namespace

QUILLON_FUZZ_TARGET(uapi_response) {
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  const Result peers = parse_uapi_response(text);
  const Answer answer = answer_of(text);

  if (answer.end != std::string_view::npos) {
    const std::string_view whole = text.substr(0, answer.end);
    FUZZ_CHECK(quillon::server::wg::uapi_response_complete(whole));
    FUZZ_CHECK(same(parse_uapi_response(whole), peers));
    FUZZ_CHECK(same(parse_uapi_response(std::string(whole) + "errno=1\npublic_key=x\n"), peers));
  }
  if (!peers) {
    FUZZ_CHECK(!peers.error().empty());
    return;
  }

  std::size_t peer = 0;
  bool errno_zero = false;
  for (std::size_t i = 0; i < answer.lines.size(); ++i) {
    const std::string_view line = answer.lines[i];
    const auto equals = line.find('=');
    FUZZ_CHECK(equals != std::string_view::npos);
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    if (key == "errno") errno_zero = !value.empty() && value.find_first_not_of('0') == value.npos;
    if (key != "public_key") continue;
    FUZZ_CHECK(peer < peers->size());
    const Peer& p = (*peers)[peer++];
    FUZZ_CHECK(hex(p.public_key) == lower(value));
    bool has_endpoint = false;
    for (std::size_t j = i + 1; j < answer.lines.size(); ++j) {
      if (answer.lines[j].starts_with("public_key=")) break;
      has_endpoint = has_endpoint || answer.lines[j].starts_with("endpoint=");
    }
    FUZZ_CHECK(p.endpoint.has_value() == has_endpoint);
    if (p.endpoint) {
      const auto again =
          parse_uapi_response("public_key=" + hex(p.public_key) + "\nendpoint=" +
                              quillon::net::format_endpoint(*p.endpoint) + "\nerrno=0\n\n");
      FUZZ_CHECK(again && again->size() == 1 && (*again)[0].endpoint == p.endpoint);
    }
  }
  FUZZ_CHECK(peer == peers->size());
  FUZZ_CHECK(errno_zero);
}
