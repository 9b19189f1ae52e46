// SPDX-License-Identifier: MIT
// The kernel's side of a peer lookup over generic netlink, as the reader gets it: the answer to
// the family request, then the datagrams of the WG_CMD_GET_DEVICE dump, fed one at a time until
// the dump ends or fails. The input is those datagrams, each behind a 16-bit big-endian length.
// Nothing comes out that the kernel did not send: a family number and every peer's key and
// endpoint (the whole socket address, of its family's size) are bytes of a datagram. Peers
// accumulate: one key appears once, in the order first seen, and a known endpoint is never lost.
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz_target.hpp"
#include "server/wireguard_peers.hpp"

namespace {

using Span = std::span<const std::uint8_t>;

// Whether `needle` occurs in one of `datagrams`.
bool sent(const std::vector<Span>& datagrams, Span needle) {
  return std::any_of(datagrams.begin(), datagrams.end(), [&](Span datagram) {
    return std::search(datagram.begin(), datagram.end(), needle.begin(), needle.end()) !=
           datagram.end();
  });
}

Span bytes_of(const asio::ip::udp::endpoint& endpoint) {
  return Span(reinterpret_cast<const std::uint8_t*>(endpoint.data()), endpoint.size());
}

}  // namespace

QUILLON_FUZZ_TARGET(netlink_dump) {
  quillon::fuzz::Input in(input);
  std::vector<Span> datagrams;
  while (in.remaining() > 0) datagrams.push_back(in.bytes(in.u16()));
  if (datagrams.empty()) return;

  if (const auto family = quillon::server::wg::parse_family_reply(datagrams.front())) {
    std::uint8_t number[2];
    std::memcpy(number, &*family, sizeof number);
    FUZZ_CHECK(sent({datagrams.front()}, number));
  }

  quillon::server::wg::DeviceDumpParser parser;
  std::vector<quillon::server::wg::Peer> before;
  for (std::size_t i = 1; i < datagrams.size(); ++i) {
    const auto done = parser.feed(datagrams[i]);
    if (!done) {
      FUZZ_CHECK(!done.error().empty());
      break;
    }
    const std::vector<Span> fed(datagrams.begin() + 1,
                                datagrams.begin() + static_cast<std::ptrdiff_t>(i + 1));
    const auto& peers = parser.peers();
    FUZZ_CHECK(peers.size() >= before.size());
    for (std::size_t p = 0; p < peers.size(); ++p) {
      const auto& peer = peers[p];
      FUZZ_CHECK(sent(fed, peer.public_key));
      for (std::size_t q = 0; q < p; ++q) FUZZ_CHECK(peers[q].public_key != peer.public_key);
      if (p < before.size()) {
        FUZZ_CHECK(peer.public_key == before[p].public_key);
        FUZZ_CHECK(peer.endpoint.has_value() || !before[p].endpoint.has_value());
      }
      if (!peer.endpoint) continue;
      const bool v4 = peer.endpoint->protocol() == asio::ip::udp::v4();
      FUZZ_CHECK(peer.endpoint->size() == (v4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)));
      FUZZ_CHECK(sent(fed, bytes_of(*peer.endpoint)));
    }
    before = peers;
    if (*done) break;
  }
}
