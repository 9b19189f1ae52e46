// SPDX-License-Identifier: MIT
// What a forged-session flood costs the server before any socket: the MAC1 check of an
// initiation (valid, and forged: the same work), and a session table's bookkeeping for a
// newcomer that evicts the oldest unconfirmed session at the cap (the table full of unanswered
// sessions, as under a flood). The socket, bind and connect of a real session come on top.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "server/session_table.hpp"
#include "server/wireguard_mac.hpp"

namespace {

namespace srv = quillon::server;

void mac1_check(benchmark::State& state) {
  quillon::WireGuardKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  const srv::Mac1Check check(key);
  std::vector<std::uint8_t> initiation(148, 0x5A);
  initiation[0] = 1;
  initiation[1] = initiation[2] = initiation[3] = 0;
  const auto mac = check.compute(initiation);
  if (state.range(0) == 1) std::copy(mac->begin(), mac->end(), initiation.begin() + 116);
  for (auto _ : state) benchmark::DoNotOptimize(check.valid(initiation));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(mac1_check)->Arg(0)->Arg(1)->ArgName("valid");

struct Session : srv::SessionEntry {
  srv::Clock::time_point last_active;
};

void evicting_open_at_the_cap(benchmark::State& state) {
  const auto cap = static_cast<std::size_t>(state.range(0));
  srv::SessionBudget budget(cap, srv::NO_PREFIX_CAP, 7);
  const srv::SessionLimits limits{.idle_timeout = std::chrono::seconds(180),
                                  .new_sessions = {1e12, 1e12},
                                  .prefix_sessions = {1e12, 1e12}};
  srv::SessionTable<Session> table(budget, limits, 7);
  const auto now = srv::Clock::now();
  std::uint32_t next = 0;
  const auto open_next = [&] {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x0A000000u + next++);
    address.sin_port = htons(1);
    return table.open(
        srv::key_of(reinterpret_cast<const sockaddr*>(&address)), now, srv::Opening::Evicting,
        [] { return std::make_shared<Session>(); }, [](Session&) {});
  };
  for (std::size_t i = 0; i < cap; ++i) open_next();
  for (auto _ : state) benchmark::DoNotOptimize(open_next());
  state.SetItemsProcessed(state.iterations());
  state.counters["evicted"] = static_cast<double>(budget.evicted());
}
BENCHMARK(evicting_open_at_the_cap)->Arg(1024)->Arg(65536)->ArgName("cap");

}  // namespace
