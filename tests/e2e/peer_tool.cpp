// SPDX-License-Identifier: MIT
#include "peer_tool.hpp"

#include <charconv>
#include <csignal>
#include <string>

namespace quillon::e2e {

std::optional<asio::ip::udp::endpoint> parse_endpoint(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::error_code ec;
  const auto address = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  if (ec) return std::nullopt;
  const auto port_text = text.substr(colon + 1);
  unsigned port = 0;
  const auto [end, error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (error != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) {
    return std::nullopt;
  }
  return asio::ip::udp::endpoint(address, static_cast<unsigned short>(port));
}

std::optional<Key> parse_key(std::string_view text) {
  // 44 symbols, the last one "=": 43 symbols of 6 bits carry the 256 bits of the key.
  constexpr std::string_view ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() != 44 || text[43] != '=') return std::nullopt;
  Key key{};
  std::uint32_t bits = 0;
  int held = 0;
  std::size_t out = 0;
  for (const char c : text.substr(0, 43)) {
    const auto value = ALPHABET.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    // Bits already written out stay above `held` and fall to the cast: "AAEC" is 0, 0, 4, 2 and
    // gives bytes 0, 1, 2.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      key[out++] = static_cast<std::uint8_t>(bits >> held);
    }
  }
  // 43 symbols make 258 bits: exactly 32 bytes are written, and two bits stay unused.
  return key;
}

StopOnSignal::StopOnSignal(asio::io_context& io) : signals_(io, SIGTERM, SIGINT) {
  signals_.async_wait([&io](const std::error_code& ec, int) {
    // Destroying signals_ cancels the wait with an error, which must not stop io.
    if (!ec) io.stop();
  });
}

}  // namespace quillon::e2e
