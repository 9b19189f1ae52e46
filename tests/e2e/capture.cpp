// SPDX-License-Identifier: MIT
// Shows, for the demo, the first handshake initiation and the first transport data message of a
// client as they crossed the wire and as WireGuard received them, watched from the server's
// network namespace: the disguised traffic arriving on the wire interface, the plain datagrams
// that the server program hands WireGuard on the loopback interface.
//
//   e2e_capture lwo-v1|lwo-v2 WIRE_INTERFACE WIRE_PORT WIREGUARD_PORT SERVER_PUBLIC_KEY
//   e2e_capture udp-over-tcp WIRE_INTERFACE WIRE_PORT WIREGUARD_PORT
//
// A wire datagram (or a frame of the TCP stream) is paired with the plain datagram that the
// independent codec (peer_codec.hpp) restores it to, so a pair that shows is also one where the
// server program and the codec agree. Prints "capturing on INTERFACE" once both sockets are
// open, each pair as a wire_dump.hpp block, and ends when both are shown or on SIGTERM/SIGINT.
// Needs CAP_NET_RAW.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peer_codec.hpp"
#include "peer_tool.hpp"
#include "wire_dump.hpp"

namespace {

namespace e2e = quillon::e2e;
using Bytes = std::vector<std::uint8_t>;

// Datagrams kept unpaired, each side: the two sockets are read in turn, so a plain datagram may
// be read before the wire datagram it came from.
constexpr std::size_t KEPT = 256;

volatile std::sig_atomic_t stopping = 0;
void on_stop(int) {
  stopping = 1;
}

enum class Method { LwoV1, LwoV2, UdpOverTcp };

// A packet socket that receives the IP packets arriving on one interface.
int open_capture(const std::string& interface) {
  const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
  if (fd < 0) return -1;
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_IP);
  address.sll_ifindex = static_cast<int>(::if_nametoindex(interface.c_str()));
  if (address.sll_ifindex == 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What one IPv4 packet carries toward `port`: the UDP payload, or the TCP segment's payload with
// its sequence number and SYN flag.
struct Payload {
  bool tcp = false;
  bool syn = false;
  std::uint32_t sequence = 0;
  std::span<const std::uint8_t> bytes;
};

std::optional<Payload> payload_to(std::span<const std::uint8_t> packet, std::uint16_t port) {
  if (packet.size() < sizeof(iphdr)) return std::nullopt;
  const auto* ip = reinterpret_cast<const iphdr*>(packet.data());
  const std::size_t header = ip->ihl * 4u;
  const std::size_t total = ntohs(ip->tot_len);
  // Fragments other than the first carry no transport header.
  if (ip->version != 4 || total > packet.size() || header > total ||
      (ntohs(ip->frag_off) & IP_OFFMASK) != 0) {
    return std::nullopt;
  }
  const auto transport = packet.subspan(header, total - header);
  Payload out;
  if (ip->protocol == IPPROTO_UDP && transport.size() >= sizeof(udphdr)) {
    const auto* udp = reinterpret_cast<const udphdr*>(transport.data());
    if (ntohs(udp->dest) != port) return std::nullopt;
    out.bytes = transport.subspan(sizeof(udphdr));
    return out;
  }
  if (ip->protocol == IPPROTO_TCP && transport.size() >= sizeof(tcphdr)) {
    const auto* tcp = reinterpret_cast<const tcphdr*>(transport.data());
    const std::size_t offset = tcp->doff * 4u;
    if (ntohs(tcp->dest) != port || offset > transport.size()) return std::nullopt;
    out.tcp = true;
    out.syn = tcp->syn != 0;
    out.sequence = ntohl(tcp->seq);
    out.bytes = transport.subspan(offset);
    return out;
  }
  return std::nullopt;
}

struct WireDatagram {
  Bytes wire;      // as it crossed the wire (a frame with its header under udp-over-tcp)
  Bytes restored;  // as the independent codec restores it
};

class Pairing {
 public:
  Pairing(Method method, const e2e::Key& key) : method_(method), key_(key), dump_(true) {}

  bool done() const { return !dump_.pending(); }

  void wire(const Payload& payload) {
    if (!payload.tcp) {
      add_wire(Bytes(payload.bytes.begin(), payload.bytes.end()));
      return;
    }
    // The client's stream in order, from its SYN on; a segment sent again adds only what is new.
    if (payload.syn) {
      next_sequence_ = payload.sequence + 1;
      stream_.clear();
      return;
    }
    if (!next_sequence_) return;
    const auto ahead = static_cast<std::int32_t>(payload.sequence - *next_sequence_);
    if (ahead > 0) {
      // Something was missed: the frames cannot be told apart any more.
      next_sequence_.reset();
      return;
    }
    const auto already = static_cast<std::size_t>(-ahead);
    if (already >= payload.bytes.size()) return;
    stream_.insert(stream_.end(), payload.bytes.begin() + static_cast<long>(already),
                   payload.bytes.end());
    *next_sequence_ += static_cast<std::uint32_t>(payload.bytes.size() - already);
    while (const auto frame = e2e::first_frame(stream_)) {
      add_wire(Bytes(stream_.begin(), stream_.begin() + static_cast<long>(frame->size)));
      stream_.erase(stream_.begin(), stream_.begin() + static_cast<long>(frame->size));
    }
  }

  void plain(std::span<const std::uint8_t> datagram) {
    plain_.emplace_back(datagram.begin(), datagram.end());
    if (plain_.size() > KEPT) plain_.pop_front();
    pair();
  }

 private:
  void add_wire(Bytes wire) {
    Bytes restored = wire;
    if (method_ == Method::UdpOverTcp) {
      restored.erase(restored.begin(), restored.begin() + e2e::FRAME_HEADER_SIZE);
    } else if (method_ == Method::LwoV1) {
      e2e::lwo_v1::deobfuscate(restored, key_);
    } else {
      const auto length = e2e::lwo_v2::deobfuscate(restored, key_);
      if (!length) return;
      restored.resize(*length);
    }
    wire_.push_back({std::move(wire), std::move(restored)});
    if (wire_.size() > KEPT) wire_.pop_front();
    pair();
  }

  void pair() {
    for (const auto& plain : plain_) {
      for (const auto& wire : wire_) {
        if (wire.restored == plain) {
          dump_.offer(plain, wire.wire, method_ == Method::UdpOverTcp ? e2e::FRAME_HEADER_SIZE : 0);
        }
      }
    }
  }

  Method method_;
  e2e::Key key_;
  e2e::FirstOfKindDump dump_;
  std::deque<WireDatagram> wire_;
  std::deque<Bytes> plain_;
  std::optional<std::uint32_t> next_sequence_;
  Bytes stream_;
};

std::optional<std::uint16_t> parse_port(std::string_view text) {
  const auto endpoint = e2e::parse_endpoint("0.0.0.0:" + std::string(text));
  if (!endpoint || endpoint->port() == 0) return std::nullopt;
  return endpoint->port();
}

int usage() {
  fmt::print(stderr,
             "usage: e2e_capture lwo-v1|lwo-v2 WIRE_INTERFACE WIRE_PORT WIREGUARD_PORT "
             "SERVER_PUBLIC_KEY\n"
             "       e2e_capture udp-over-tcp WIRE_INTERFACE WIRE_PORT WIREGUARD_PORT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view method_name = argc > 1 ? argv[1] : "";
  Method method;
  if (method_name == "lwo-v1" && argc == 6) {
    method = Method::LwoV1;
  } else if (method_name == "lwo-v2" && argc == 6) {
    method = Method::LwoV2;
  } else if (method_name == "udp-over-tcp" && argc == 5) {
    method = Method::UdpOverTcp;
  } else {
    return usage();
  }
  const std::string interface = argv[2];
  const auto wire_port = parse_port(argv[3]);
  const auto plain_port = parse_port(argv[4]);
  const auto key = argc == 6 ? e2e::parse_key(argv[5]) : std::optional<e2e::Key>(e2e::Key{});
  if (!wire_port || !plain_port || !key) return usage();

  // Without SA_RESTART: a signal ends the wait in poll.
  struct sigaction action {};
  action.sa_handler = on_stop;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

  const int wire_fd = open_capture(interface);
  const int plain_fd = open_capture("lo");
  if (wire_fd < 0 || plain_fd < 0) {
    fmt::print(stderr, "e2e_capture: cannot capture on {} and lo: {}\n", interface,
               std::strerror(errno));
    return 1;
  }
  fmt::print("capturing on {}\n", interface);
  std::fflush(stdout);

  Pairing pairing(method, *key);
  std::vector<std::uint8_t> packet(65536);
  pollfd ready[2] = {{wire_fd, POLLIN, 0}, {plain_fd, POLLIN, 0}};
  while (!stopping && !pairing.done()) {
    if (::poll(ready, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if ((ready[i].revents & POLLIN) == 0) continue;
      sockaddr_ll from{};
      socklen_t from_size = sizeof from;
      const ssize_t n = ::recvfrom(ready[i].fd, packet.data(), packet.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &from_size);
      // Arriving packets only: the loopback interface also shows each one as it leaves.
      if (n <= 0 || from.sll_pkttype != PACKET_HOST) continue;
      const auto bytes = std::span<const std::uint8_t>(packet.data(), static_cast<std::size_t>(n));
      if (i == 0) {
        if (const auto payload = payload_to(bytes, *wire_port)) pairing.wire(*payload);
      } else if (const auto payload = payload_to(bytes, *plain_port); payload && !payload->tcp) {
        pairing.plain(payload->bytes);
      }
    }
  }
  ::close(wire_fd);
  ::close(plain_fd);
  return 0;
}
