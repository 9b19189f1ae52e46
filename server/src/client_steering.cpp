// SPDX-License-Identifier: MIT
#include "server/client_steering.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "methods.hpp"
#include "platform/address.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/udp_offload.hpp"
#include "worker.hpp"

namespace quillon::server {
namespace {

// The program's view of a packet: offsets from its network header (SKF_NET_OFF), whatever the
// socket's family, and scratch memory slots.
constexpr std::uint32_t NET = static_cast<std::uint32_t>(SKF_NET_OFF);
constexpr std::uint32_t IPV4_SOURCE = 12;
constexpr std::uint32_t IPV6_NEXT_HEADER = 6;
constexpr std::uint32_t IPV6_SOURCE = 8;
constexpr std::uint32_t IPV6_HEADER = 40;
constexpr std::uint32_t HASH_SLOT = 0;
constexpr std::uint32_t BUCKET_SLOT = 1;
// An index past any group: the system then picks the socket by its own hash.
constexpr std::uint32_t NO_SOCKET = 0xffffffff;

sock_filter op(std::uint16_t code, std::uint32_t k = 0) {
  return BPF_STMT(code, k);
}
sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
  return BPF_JUMP(code, k, jt, jf);
}

// Bits per table entry (a power of two that divides 32) for `workers` workers.
std::uint32_t entry_bits(std::size_t workers) {
  std::uint32_t bits = 1;
  while ((std::size_t{1} << bits) < workers) bits *= 2;
  return bits;
}

std::uint32_t log2_of(std::uint32_t power) {
  std::uint32_t n = 0;
  while ((1u << n) < power) ++n;
  return n;
}

// Leaves of the table's search tree: A holds a word index in [lo, hi) and X the entry's shift
// in its word; each leaf loads its word and returns the entry.
void emit_tree(std::span<const std::uint32_t> words, std::size_t lo, std::size_t hi,
               std::uint32_t mask, std::vector<sock_filter>& out) {
  if (hi - lo == 1) {
    out.push_back(op(BPF_LD | BPF_IMM, words[lo]));
    out.push_back(op(BPF_ALU | BPF_RSH | BPF_X));
    out.push_back(op(BPF_ALU | BPF_AND | BPF_K, mask));
    out.push_back(op(BPF_RET | BPF_A));
    return;
  }
  const std::size_t mid = lo + (hi - lo) / 2;
  std::vector<sock_filter> left;
  emit_tree(words, lo, mid, mask, left);
  // A conditional jump reaches 255 instructions ahead: past a longer left subtree it lands on
  // an unconditional jump, which the false branch skips.
  if (left.size() <= 255) {
    out.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, static_cast<std::uint32_t>(mid),
                       static_cast<std::uint8_t>(left.size()), 0));
  } else {
    out.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, static_cast<std::uint32_t>(mid), 0, 1));
    out.push_back(op(BPF_JMP | BPF_JA, static_cast<std::uint32_t>(left.size())));
  }
  out.insert(out.end(), left.begin(), left.end());
  emit_tree(words, mid, hi, mask, out);
}

// Four bytes in network order as the program loads them.
std::uint32_t word_at(const std::uint8_t* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) |
         std::uint32_t{at[3]};
}

// Where the address of an IPv4 client starts: in an IPv4 key, or in an IPv4-mapped IPv6 one
// (the client of a dual-stack socket); null for any other.
const std::uint8_t* ipv4_address(const ClientKey& key) {
  static constexpr std::uint8_t MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (key.family == AF_INET) return key.address.data();
  if (key.family == AF_INET6 && std::memcmp(key.address.data(), MAPPED, 12) == 0) {
    return key.address.data() + 12;
  }
  return nullptr;
}

// A socket of this process bound to `bound` with SO_REUSEPORT, of `type` (a listening one for
// TCP): one socket of the workers' group there.
int find_group_socket(const asio::ip::udp::endpoint& bound, int type) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    struct stat status {};
    if (::fstat(static_cast<int>(fd), &status) != 0 || !S_ISSOCK(status.st_mode)) continue;
    const auto option = [&](int name) {
      int value = 0;
      socklen_t length = sizeof value;
      return ::getsockopt(static_cast<int>(fd), SOL_SOCKET, name, &value, &length) == 0 ? value
                                                                                        : -1;
    };
    if (option(SO_TYPE) != type || option(SO_REUSEPORT) != 1) continue;
    if (type == SOCK_STREAM && option(SO_ACCEPTCONN) != 1) continue;
    asio::ip::udp::endpoint local;
    socklen_t length = static_cast<socklen_t>(local.capacity());
    if (::getsockname(static_cast<int>(fd), local.data(), &length) != 0) continue;
    if (local == bound) {
      found = static_cast<int>(fd);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

// Mixed by the session tables' keyed hash (of no address), so that any number, a small one
// included, gives seed and multiplier bits from all of its own.
SteeringHash::SteeringHash(std::uint64_t random)
    : SteeringHash(static_cast<std::uint32_t>(ClientKeyHash{random}(ClientKey{})),
                   static_cast<std::uint32_t>(ClientKeyHash{random}(ClientKey{}) >> 32)) {}

std::size_t SteeringHash::bucket(const ClientKey& key) const {
  std::uint32_t h = seed_;
  const auto mix = [&](std::uint32_t word) { h = (h ^ word) * multiplier_; };
  if (const std::uint8_t* v4 = ipv4_address(key)) {
    mix(word_at(v4));
  } else {
    for (std::size_t i = 0; i < 16; i += 4) mix(word_at(key.address.data() + i));
  }
  mix(ntohs(key.port));
  return h >> (32 - STEERING_BUCKET_BITS);
}

std::vector<sock_filter> steering_program(const SteeringHash& hash,
                                          std::span<const std::uint8_t> worker_of,
                                          std::size_t workers) {
  const std::uint32_t bits = entry_bits(workers);
  const std::uint32_t per_word = 32 / bits;
  std::vector<std::uint32_t> words(STEERING_BUCKETS / per_word);
  for (std::size_t b = 0; b < STEERING_BUCKETS; ++b) {
    words[b / per_word] |= std::uint32_t{worker_of[b]} << ((b % per_word) * bits);
  }
  const std::uint32_t seed = hash.seed();
  const std::uint32_t multiplier = hash.multiplier();
  // One word of the address into the hash in scratch slot HASH_SLOT: A = word on entry.
  const auto mix_word = [&](std::vector<sock_filter>& out) {
    out.push_back(op(BPF_MISC | BPF_TAX));
    out.push_back(op(BPF_LD | BPF_MEM, HASH_SLOT));
    out.push_back(op(BPF_ALU | BPF_XOR | BPF_X));
    out.push_back(op(BPF_ALU | BPF_MUL | BPF_K, multiplier));
    out.push_back(op(BPF_ST, HASH_SLOT));
  };

  // IPv4: the source address, and X the header's length for the source port behind it.
  std::vector<sock_filter> v4;
  v4.push_back(op(BPF_LD | BPF_W | BPF_ABS, NET + IPV4_SOURCE));
  mix_word(v4);
  v4.push_back(op(BPF_LDX | BPF_B | BPF_MSH, NET));
  v4.push_back(op(BPF_LD | BPF_H | BPF_IND, NET));
  // IPv6: UDP or TCP right behind the header, else the system's hash; the four words of the
  // source address, then the source port.
  std::vector<sock_filter> v6;
  v6.push_back(op(BPF_LD | BPF_B | BPF_ABS, NET + IPV6_NEXT_HEADER));
  v6.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 1, 0));
  v6.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_TCP, 0, 0));  // else: to the refusal
  const std::size_t not_transport = v6.size() - 1;
  for (std::uint32_t i = 0; i < 4; ++i) {
    v6.push_back(op(BPF_LD | BPF_W | BPF_ABS, NET + IPV6_SOURCE + 4 * i));
    mix_word(v6);
  }
  v6.push_back(op(BPF_LD | BPF_H | BPF_ABS, NET + IPV6_HEADER));

  // The source port in A on to the bucket: its word's index in A, the entry's shift in X.
  std::vector<sock_filter> tail;
  mix_word(tail);
  tail.pop_back();  // the hash stays in A
  tail.push_back(op(BPF_ALU | BPF_RSH | BPF_K, 32 - STEERING_BUCKET_BITS));
  tail.push_back(op(BPF_ST, BUCKET_SLOT));
  tail.push_back(op(BPF_ALU | BPF_AND | BPF_K, per_word - 1));
  tail.push_back(op(BPF_ALU | BPF_LSH | BPF_K, log2_of(bits)));
  tail.push_back(op(BPF_MISC | BPF_TAX));
  tail.push_back(op(BPF_LD | BPF_MEM, BUCKET_SLOT));
  tail.push_back(op(BPF_ALU | BPF_RSH | BPF_K, log2_of(per_word)));

  // Layout: the version check, the IPv4 part and a jump to the tail, the IPv6 part and a jump
  // over the refusal, the refusal, the tail, the table's search tree.
  std::vector<sock_filter> out;
  out.push_back(op(BPF_LD | BPF_IMM, seed));
  out.push_back(op(BPF_ST, HASH_SLOT));
  out.push_back(op(BPF_LD | BPF_B | BPF_ABS, NET));
  out.push_back(op(BPF_ALU | BPF_RSH | BPF_K, 4));
  out.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, 4, 1, 0));
  const std::size_t version_6 = out.size();
  out.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, 6, static_cast<std::uint8_t>(v4.size() + 1), 0));
  out.insert(out.end(), v4.begin(), v4.end());
  out.push_back(op(BPF_JMP | BPF_JA, static_cast<std::uint32_t>(v6.size() + 2)));
  const std::size_t transport_check = out.size() + not_transport;
  out.insert(out.end(), v6.begin(), v6.end());
  out.push_back(op(BPF_JMP | BPF_JA, 1));
  const std::size_t refusal = out.size();
  out.push_back(op(BPF_RET | BPF_K, NO_SOCKET));
  out.insert(out.end(), tail.begin(), tail.end());
  emit_tree(words, 0, words.size(), (1u << bits) - 1, out);
  // Neither IPv4 nor IPv6, or IPv6 with another header next: the refusal.
  out[version_6].jf = static_cast<std::uint8_t>(refusal - version_6 - 1);
  out[transport_check].jf = static_cast<std::uint8_t>(refusal - transport_check - 1);
  return out;
}

std::size_t deal_empty_buckets(std::span<const std::size_t> sessions_on,
                               std::span<const std::uint32_t> sessions_in,
                               std::span<std::uint8_t> worker_of) {
  const std::size_t workers = sessions_on.size();
  // The level that as many new sessions as there are workers would fill the workers to, and
  // each worker's share of them.
  std::vector<double> share(workers, 0.0);
  {
    std::vector<std::size_t> order(workers);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return sessions_on[a] < sessions_on[b]; });
    double level = 0;
    double below = 0;  // sessions of the workers under the level so far
    for (std::size_t k = 0; k < workers; ++k) {
      below += static_cast<double>(sessions_on[order[k]]);
      level = (below + static_cast<double>(workers)) / static_cast<double>(k + 1);
      if (k + 1 == workers || level <= static_cast<double>(sessions_on[order[k + 1]])) break;
    }
    for (std::size_t w = 0; w < workers; ++w) {
      share[w] = std::max(0.0, level - static_cast<double>(sessions_on[w]));
    }
  }
  // How many of the empty buckets each worker should hold: its share, rounded so that they add
  // up (the largest remainders round up).
  std::vector<std::size_t> held(workers, 0);
  std::size_t empty = 0;
  for (std::size_t b = 0; b < worker_of.size(); ++b) {
    if (sessions_in[b] == 0 && worker_of[b] < workers) {
      ++held[worker_of[b]];
      ++empty;
    }
  }
  const double total = std::accumulate(share.begin(), share.end(), 0.0);
  std::vector<std::size_t> target(workers);
  std::vector<std::pair<double, std::size_t>> remainders;
  std::size_t given = 0;
  for (std::size_t w = 0; w < workers; ++w) {
    const double exact = share[w] / total * static_cast<double>(empty);
    target[w] = static_cast<std::size_t>(exact);
    given += target[w];
    remainders.emplace_back(exact - static_cast<double>(target[w]), w);
  }
  std::sort(remainders.begin(), remainders.end(), std::greater<>());
  for (std::size_t i = 0; given < empty; ++i, ++given) ++target[remainders[i].second];
  // Empty buckets of the workers that hold too many go to those that hold too few.
  std::size_t moved = 0;
  std::size_t taker = 0;
  for (std::size_t b = 0; b < worker_of.size(); ++b) {
    if (sessions_in[b] != 0 || worker_of[b] >= workers) continue;
    const std::size_t owner = worker_of[b];
    if (held[owner] <= target[owner]) continue;
    while (held[taker] >= target[taker]) ++taker;
    --held[owner];
    ++held[taker];
    worker_of[b] = static_cast<std::uint8_t>(taker);
    ++moved;
  }
  return moved;
}

ClientSteering::ClientSteering(std::size_t workers, bool connections, std::uint64_t random,
                               const std::atomic<bool>& stopping, SteeringTiming timing)
    : workers_(workers),
      connections_(connections),
      hash_(random),
      stopping_(stopping),
      timing_(timing),
      worker_of_(STEERING_BUCKETS),
      sessions_in_(STEERING_BUCKETS, 0),
      sessions_on_(workers, 0) {
  for (std::size_t b = 0; b < STEERING_BUCKETS; ++b) {
    worker_of_[b] = static_cast<std::uint8_t>(b % workers);
  }
}

ClientSteering::~ClientSteering() {
  for (const int fd : groups_) ::close(fd);
}

std::error_code ClientSteering::steer(int socket) {
  const std::lock_guard lock(mutex_);
  const int kept = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
  if (kept < 0) return os::last_error();
  const auto program = steering_program(hash_, worker_of_, workers_);
  const sock_fprog fprog{static_cast<unsigned short>(program.size()),
                         const_cast<sock_filter*>(program.data())};
  if (::setsockopt(kept, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &fprog, sizeof fprog) != 0) {
    const auto error = os::last_error();
    ::close(kept);
    return error;
  }
  groups_.push_back(kept);
  return {};
}

void ClientSteering::opened(std::size_t table, const ClientKey& key) {
  if (table >= workers_) return;
  const std::lock_guard lock(mutex_);
  const std::size_t b = hash_.bucket(key);
  // The first session of a bucket pins it to the worker that has it, which is where the program
  // sent the client unless the bucket was dealt out meanwhile.
  if (sessions_in_[b]++ == 0 && worker_of_[b] != table) {
    worker_of_[b] = static_cast<std::uint8_t>(table);
    changed_ = true;
  }
  ++sessions_on_[table];
  sessions_moved_ = true;
  last_opened_ = std::chrono::steady_clock::now();
  if (connections_) deal();
  install_if_due();
}

void ClientSteering::closed(std::size_t table, const ClientKey& key) {
  if (table >= workers_) return;
  const std::lock_guard lock(mutex_);
  const std::size_t b = hash_.bucket(key);
  if (sessions_in_[b] > 0) --sessions_in_[b];
  if (sessions_on_[table] > 0) --sessions_on_[table];
  sessions_moved_ = true;
  if (connections_) deal();
  install_if_due();
}

void ClientSteering::swept(std::size_t) {
  const std::lock_guard lock(mutex_);
  if (sessions_moved_ && std::chrono::steady_clock::now() - last_opened_ >= timing_.quiet) {
    deal();
  }
  install_if_due();
}

void ClientSteering::deal() {
  if (stopping_.load(std::memory_order_relaxed)) return;
  if (deal_empty_buckets(sessions_on_, sessions_in_, worker_of_) > 0) changed_ = true;
  sessions_moved_ = false;
}

std::vector<std::size_t> ClientSteering::sessions_per_worker() const {
  const std::lock_guard lock(mutex_);
  return sessions_on_;
}

std::vector<std::uint8_t> ClientSteering::table() const {
  const std::lock_guard lock(mutex_);
  return worker_of_;
}

void ClientSteering::install_if_due() {
  if (!changed_ || failed_ || groups_.empty() || stopping_.load(std::memory_order_relaxed)) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - installed_at_ < timing_.min_interval) return;
  const auto program = steering_program(hash_, worker_of_, workers_);
  const sock_fprog fprog{static_cast<unsigned short>(program.size()),
                         const_cast<sock_filter*>(program.data())};
  for (const int fd : groups_) {
    if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &fprog, sizeof fprog) != 0) {
      // The program in place stays; the table no longer follows the sessions.
      LOG_WARN(LOG_TARGET, "Cannot replace the program that steers new clients: {}",
               os::error_text(os::last_error()));
      failed_ = true;
      return;
    }
  }
  changed_ = false;
  installed_at_ = now;
}

void steer_clients(Shared& shared, const asio::ip::udp::endpoint& bound) {
  static const bool allowed = [] {
    const bool on = net::switch_on(std::getenv("QUILLON_STEER"));
    if (!on) LOG_INFO(LOG_TARGET, "QUILLON_STEER=0: new clients are left to the system's hash");
    return on;
  }();
  const std::size_t workers = shared.config.threads;
  if (!allowed || workers < 2 || workers > STEERING_MAX_WORKERS) return;
  const ServedMethod* served = served_method(shared.config.method);
  if (served == nullptr) return;
  const int type = served->transport.socket_type;
  auto* steering = dynamic_cast<ClientSteering*>(shared.budget.observer());
  if (steering == nullptr) {
    auto made = std::make_unique<ClientSteering>(
        workers, type == SOCK_STREAM, shared.hash_seed ^ 0x5354454552ULL, shared.stopping);
    steering = made.get();
    shared.budget.watch(std::move(made));
  }
  const int socket = find_group_socket(bound, type);
  const std::error_code error = socket < 0
                                    ? std::make_error_code(std::errc::no_such_file_or_directory)
                                    : steering->steer(socket);
  if (error) {
    LOG_INFO(LOG_TARGET, "New clients on {} are spread by the system's hash: {}",
             net::format_endpoint(bound), os::error_text(error));
  }
}

}  // namespace quillon::server
