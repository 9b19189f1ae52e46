// SPDX-License-Identifier: MIT
// The kernel's WireGuard over generic netlink: the family's number asked of the controller
// ("wireguard"), then WG_CMD_GET_DEVICE as a dump, read one datagram at a time until NLMSG_DONE.
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/wireguard.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/generic/raw_protocol.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "platform/asio_compat.hpp"
#include "platform/os_error.hpp"
#include "server/wireguard_peers.hpp"
#include "wireguard_transports.hpp"

namespace quillon::server::wg {
namespace {

// Turns a raw sockaddr from the kernel into an endpoint. The family field is read first because it
// decides how many bytes must follow; a family other than IPv4 or IPv6, or a value too short for
// its family, gives nullopt. Bytes beyond the chosen structure are ignored.
std::optional<asio::ip::udp::endpoint> endpoint_of_sockaddr(std::span<const std::uint8_t> bytes) {
  asio::ip::udp::endpoint endpoint;
  sa_family_t family = 0;
  if (bytes.size() < sizeof family) return std::nullopt;
  std::memcpy(&family, bytes.data(), sizeof family);
  std::size_t size = 0;
  if (family == AF_INET) size = sizeof(sockaddr_in);
  if (family == AF_INET6) size = sizeof(sockaddr_in6);
  if (size == 0 || bytes.size() < size) return std::nullopt;
  // The sockaddr already holds port and address in network order, which is how the endpoint stores
  // them, so a plain copy is enough. The size check above keeps the copy inside `bytes`.
  std::memcpy(endpoint.data(), bytes.data(), size);
  endpoint.resize(size);
  return endpoint;
}

// Netlink starts each message and attribute on a 4-byte boundary: 13 becomes 16, and 16 stays 16.
constexpr std::size_t align4(std::size_t n) {
  return (n + 3) & ~std::size_t{3};
}

// Copies the structure out instead of casting the pointer, since a position in a byte buffer
// promises no alignment for T. The caller must have checked that at least sizeof(T) bytes are
// there.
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
  // The total includes the padding after the attribute, while nla_len below does not. For
  // "wireguard", the payload is 10 bytes, the attribute 14, padded to 16, and the message 16 + 4 +
  // 16 = 36.
  const std::size_t total = NLMSG_HDRLEN + GENL_HDRLEN + align4(attribute_length);
  // The zero fill also supplies the string's terminating NUL and the padding, neither of which is
  // written later.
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
    // A length below the header size would make the subtraction below wrap, and a zero length
    // would never advance the loop. A length beyond the remaining bytes would read past the
    // buffer.
    if (nla.nla_len < NLA_HDRLEN || nla.nla_len > bytes.size()) return false;
    visit(static_cast<std::uint16_t>(nla.nla_type & NLA_TYPE_MASK),
          bytes.subspan(NLA_HDRLEN, nla.nla_len - NLA_HDRLEN));
    // The last attribute may come without its padding, so the step is capped at what is left: a
    // 14-byte attribute in 14 remaining bytes asks for 16 and moves by 14.
    bytes = bytes.subspan(std::min(bytes.size(), align4(nla.nla_len)));
  }
  // One to three stray bytes cannot hold a header, so they count as malformed.
  return bytes.empty();
}

// Calls visit(header, payload) for each netlink message of a received datagram; false for
// malformed bytes.
template <typename Visit>
bool for_each_message(std::span<const std::uint8_t> bytes, Visit&& visit) {
  while (bytes.size() >= NLMSG_HDRLEN) {
    const auto header = read_struct<nlmsghdr>(bytes);
    if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > bytes.size()) return false;
    // The visitor returns false to stop early, which still counts as well formed; the messages
    // after that point are not examined.
    if (!visit(header, bytes.subspan(NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN))) break;
    bytes = bytes.subspan(std::min<std::size_t>(bytes.size(), align4(header.nlmsg_len)));
  }
  return true;
}

// The errno of an NLMSG_ERROR payload (0 for an acknowledgement). The kernel writes a negated
// errno there; any other value is a malformed answer (and the most negative one cannot be
// negated).
int error_of(std::span<const std::uint8_t> payload) {
  constexpr int MAX_ERRNO = 4095;
  if (payload.size() < sizeof(int)) return EPROTO;
  const int error = read_struct<int>(payload);
  if (error > 0 || error < -MAX_ERRNO) return EPROTO;
  // For example -19 comes back as 19, ENODEV, which feed() turns into its own message.
  return -error;
}

}  // namespace

// Asks the generic netlink controller, whose message type is fixed, for WireGuard's family number.
// That number is assigned when the family registers, so it has to be looked up before
// device_request() can be built.
std::vector<std::uint8_t> family_request(std::uint32_t sequence) {
  return genl_request(GENL_ID_CTRL, NLM_F_REQUEST, CTRL_CMD_GETFAMILY, 1, CTRL_ATTR_FAMILY_NAME,
                      WG_GENL_NAME, sequence);
}

// Takes the family number from the first controller message and stops there, or at an error
// message if that comes first.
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
  // The controller answers ENOENT when no family of that name is registered.
  if (error == ENOENT) {
    return std::unexpected(
        std::string("the kernel has no WireGuard (no generic netlink family "
                    "\"" WG_GENL_NAME "\")"));
  }
  // Checked before the malformed case: an error message stops the walk as well formed but leaves
  // `family` empty, so the kernel's reason would otherwise be lost.
  if (error != 0) return std::unexpected(os::error_text(error));
  if (!well_formed || !family) {
    return std::unexpected(std::string("malformed answer to the generic netlink family request"));
  }
  return *family;
}

// The family number found earlier serves as the message type here. With NLM_F_DUMP the answer may
// span several datagrams, which DeviceDumpParser::feed() takes in turn.
std::vector<std::uint8_t> device_request(std::uint16_t family, std::string_view interface,
                                         std::uint32_t sequence) {
  return genl_request(family, NLM_F_REQUEST | NLM_F_DUMP, WG_CMD_GET_DEVICE, WG_GENL_VERSION,
                      WGDEVICE_A_IFNAME, interface, sequence);
}

// Merges one peer entry into `peers_` by public key. The kernel may split a peer with many allowed
// IPs over several messages, repeating its key, so a second entry must not become a second peer.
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
  // The key is a peer's identity here; an entry without one can be neither merged nor looked up.
  if (!has_key) return;
  for (auto& known : peers_) {
    if (known.public_key == peer.public_key) {
      // A continuation may carry no endpoint, and must not erase the one already known.
      if (peer.endpoint) known.endpoint = peer.endpoint;
      return;
    }
  }
  peers_.push_back(peer);
}

// Takes one datagram of the dump and returns true once the dump has ended, false when more must be
// read. Peers gather in the parser across calls, so one parser serves one dump.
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
    // Peers sit two levels down: the device's attributes hold a peer list, whose elements each
    // hold one peer's attributes. An element's own type carries nothing needed here and is
    // ignored.
    const bool device_ok =
        for_each_attribute(payload.subspan(GENL_HDRLEN), [&](std::uint16_t type, auto value) {
          if (type != WGDEVICE_A_PEERS) return;
          for_each_attribute(value, [&](std::uint16_t, auto peer) { add_peer(peer); });
        });
    // Accumulated so that a good message later in the datagram cannot hide a malformed one before
    // it.
    attributes_ok = attributes_ok && device_ok;
    return true;
  });
  if (error == ENODEV) return std::unexpected(std::string("no such WireGuard interface"));
  if (error != 0) return std::unexpected(os::error_text(error));
  if (!messages_ok || !attributes_ok)
    return std::unexpected(std::string("malformed WireGuard netlink answer"));
  return done;
}

// Runs both exchanges on one socket, in order: the family lookup, then the dump that needs its
// result. Any failure ends the coroutine with a text, and the peers collected so far are dropped.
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
    // The buffer is overwritten by the next receive; this works because the parser copies keys and
    // endpoints out rather than keeping views.
    const auto done = parser.feed(std::span(buffer).first(received));
    if (!done) co_return std::unexpected(done.error());
    if (*done) break;
  }
  co_return parser.peers();
}

}  // namespace quillon::server::wg
