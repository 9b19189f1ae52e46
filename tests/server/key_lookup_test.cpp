// SPDX-License-Identifier: MIT
// LWO v1 with the clients' keys read from the WireGuard interface: the server asks for the peer
// whose endpoint is a session socket's address, holds the first answers meanwhile and sends
// them, disguised with that client's key, once it knows it. First against a control socket
// played by the test, whose answer is written by hand, then against a real wireguard-go in a
// network namespace that the test creates.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "server/wireguard_peers.hpp"
#include "support/fixtures.hpp"
#include "support/server.hpp"

namespace quillon::test::server_side {
namespace {

using test::CLIENT_KEY;
using test::CLIENT_KEY_BASE64;
using test::SERVER_KEY;

std::string endpoint_text(const sockaddr_in& address) {
  char ip[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &address.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(address.sin_port));
}

std::string temporary_directory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quillon-uapi-XXXXXX").string();
  const char* made = ::mkdtemp(pattern.data());
  return made != nullptr ? std::string(made) : std::string();
}

// A WireGuard control socket played by the test: each connection gets the device's peers as
// text, as the userspace implementation answers "get=1".
class FakeControlSocket {
 public:
  FakeControlSocket(const std::string& directory, const std::string& interface)
      : path_(directory + "/" + interface + ".sock") {
    listener_ = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 8) != 0) {
      ADD_FAILURE() << "cannot serve " << path_;
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeControlSocket() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::unlink(path_.c_str());
  }

  void add_peer(const WireGuardKey& key, const std::string& endpoint) {
    std::lock_guard lock(mutex_);
    peers_ +=
        "public_key=" + hex_key(key) + "\nendpoint=" + endpoint + "\nallowed_ip=10.0.0.2/32\n";
  }
  int requests() const { return requests_.load(); }

 private:
  void serve() {
    while (!stop_) {
      if (!wait_readable(listener_.get(), 20ms)) continue;
      Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      std::string request;
      char buffer[256];
      while (request.find("\n\n") == std::string::npos && wait_readable(connection.get(), 1s)) {
        const ssize_t n = ::read(connection.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      if (request != "get=1\n\n") continue;
      ++requests_;
      std::string answer;
      {
        std::lock_guard lock(mutex_);
        answer = "private_key=" + std::string(64, 'a') + "\nlisten_port=51820\n" + peers_ +
                 "errno=0\n\n";
      }
      // A short or failed write shows as a lookup that fails in the test itself.
      [[maybe_unused]] const ssize_t written =
          ::write(connection.get(), answer.data(), answer.size());
    }
  }

  std::string path_;
  Fd listener_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::string peers_;
};

class KeyLookup : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(directory_.empty()); }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  server::ServerConfig config(const std::string& interface) {
    auto c = config_for(ObfuscationMethod::Lwo, local_port(wireguard_.get()));
    c.lwo_version = LwoVersion::V1;
    c.server_public_key = SERVER_KEY;
    c.wireguard_interface = interface;
    c.wireguard_socket_dir = directory_;
    return c;
  }

  // A v1 initiation from `client`, as it reaches WireGuard: the session socket is its sender.
  Received first_contact(InProcessServer& server, int client) {
    send_to_port(client, server.port(), v1_wire(wireguard_message(1, 148), SERVER_KEY, 0x01));
    const auto arrived = receive_with_sender(wireguard_.get(), 2s);
    if (!arrived) {
      ADD_FAILURE() << "nothing reached WireGuard";
      return {};
    }
    EXPECT_EQ(arrived->bytes, wireguard_message(1, 148));
    return *arrived;
  }

  std::string directory_ = temporary_directory();
  Fd wireguard_ = udp_socket();
};

TEST_F(KeyLookup, FindsTheClientsKeyByItsSessionAddressAndSendsTheAnswersItHeld) {
  FakeControlSocket control(directory_, "wgtest0");
  InProcessServer server(config("wgtest0"));
  ASSERT_TRUE(server);
  Fd client = udp_socket();
  const auto arrived = first_contact(server, client.get());

  // WireGuard recorded the session socket as this peer's endpoint when it took the handshake.
  control.add_peer(test::key_from(0x90), "127.0.0.1:1");
  control.add_peer(CLIENT_KEY, endpoint_text(arrived.from));
  const int asked_at_start = control.requests();
  const Bytes response = wireguard_message(2, 92, 0x30);
  const Bytes keepalive = wireguard_message(4, 32, 0x40);
  send_to_address(wireguard_.get(), arrived.from, response);
  send_to_address(wireguard_.get(), arrived.from, keepalive);
  EXPECT_EQ(receive_datagram(client.get(), 2s), v1_wire(response, CLIENT_KEY, RANDOM_BYTE));
  EXPECT_EQ(receive_datagram(client.get(), 2s), v1_wire(keepalive, CLIENT_KEY, RANDOM_BYTE));

  // Known from now on: the next answer goes at once, without asking again.
  send_to_address(wireguard_.get(), arrived.from, keepalive);
  EXPECT_EQ(receive_datagram(client.get(), 2s), v1_wire(keepalive, CLIENT_KEY, RANDOM_BYTE));
  EXPECT_EQ(control.requests(), asked_at_start + 1);
}

TEST_F(KeyLookup, DropsTheAnswersOfAClientWithoutAPeerAndSaysSoOnce) {
  auto& log = capture_log(log::Level::Info);
  FakeControlSocket control(directory_, "wgtest1");
  InProcessServer server(config("wgtest1"));
  ASSERT_TRUE(server);
  Fd client = udp_socket();
  const auto arrived = first_contact(server, client.get());
  for (int i = 0; i < 3; ++i)
    send_to_address(wireguard_.get(), arrived.from, wireguard_message(2, 92));
  EXPECT_FALSE(receive_datagram(client.get(), 300ms).has_value());
  send_to_address(wireguard_.get(), arrived.from, wireguard_message(2, 92));
  EXPECT_FALSE(receive_datagram(client.get(), 100ms).has_value());
  EXPECT_TRUE(eventually([&] { return server->traffic().drops_of(stats::Drop::KeyLookup) == 4; }));

  std::vector<std::string> warnings;
  for (const auto& line : log.messages(log::Level::Warn)) {
    if (line.starts_with("Cannot find the public key")) warnings.push_back(line);
  }
  ASSERT_EQ(warnings.size(), 1u);
  const sockaddr_in client_address = loopback(local_port(client.get()));
  EXPECT_EQ(warnings[0], "Cannot find the public key of the client at " +
                             endpoint_text(client_address) +
                             "/UDP on WireGuard interface wgtest1: no peer has the endpoint " +
                             endpoint_text(arrived.from) + "; its answers are dropped");
}

// A miss can be momentary (a roaming client's endpoint read in the instant a datagram of its old
// session moved it back): the next answer a little later is looked up again and goes out.
TEST_F(KeyLookup, LooksAgainSoonAfterAMissAndServesTheClientOnceItsPeerIsThere) {
  auto& log = capture_log(log::Level::Info);
  FakeControlSocket control(directory_, "wgtest2");
  InProcessServer server(config("wgtest2"));
  ASSERT_TRUE(server);
  Fd client = udp_socket();
  const auto arrived = first_contact(server, client.get());
  send_to_address(wireguard_.get(), arrived.from, wireguard_message(4, 32, 0x41));
  ASSERT_TRUE(eventually([&] { return server->traffic().drops_of(stats::Drop::KeyLookup) == 1; }));

  control.add_peer(CLIENT_KEY, endpoint_text(arrived.from));
  std::this_thread::sleep_for(300ms);
  const Bytes keepalive = wireguard_message(4, 32, 0x42);
  send_to_address(wireguard_.get(), arrived.from, keepalive);
  EXPECT_EQ(receive_datagram(client.get(), 2s), v1_wire(keepalive, CLIENT_KEY, RANDOM_BYTE));
  EXPECT_EQ(server->traffic().drops_of(stats::Drop::KeyLookup), 1u);

  // A miss that the next lookup mends is told, not warned about.
  const std::string client_text = endpoint_text(loopback(local_port(client.get())));
  const auto info = log.messages(log::Level::Info);
  const std::string interface = " on WireGuard interface wgtest2";
  EXPECT_NE(std::ranges::find(info, "Cannot find the public key of the client at " + client_text +
                                        "/UDP" + interface + " yet: no peer has the endpoint " +
                                        endpoint_text(arrived.from) + "; looking again"),
            info.end());
  EXPECT_NE(
      std::ranges::find(info, "Found the public key of the client at " + client_text + "/UDP" +
                                  interface + " after 1 failed lookup; its answers go out again"),
      info.end());
  EXPECT_TRUE(log.messages(log::Level::Warn).empty());
}

// While a client's peer stays missing, its answers keep coming, but the interface is read less
// and less often: not once per answer.
TEST_F(KeyLookup, ReadsTheInterfaceLessAndLessOftenWhileAPeerStaysMissing) {
  FakeControlSocket control(directory_, "wgtest3");
  InProcessServer server(config("wgtest3"));
  ASSERT_TRUE(server);
  Fd client = udp_socket();
  const auto arrived = first_contact(server, client.get());
  const int asked_at_start = control.requests();
  const auto until = std::chrono::steady_clock::now() + 1200ms;
  int answers = 0;
  while (std::chrono::steady_clock::now() < until) {
    send_to_address(wireguard_.get(), arrived.from, wireguard_message(4, 32));
    ++answers;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(receive_datagram(client.get(), 100ms).has_value());
  EXPECT_TRUE(eventually([&] {
    return server->traffic().drops_of(stats::Drop::KeyLookup) ==
           static_cast<std::uint64_t>(answers);
  }));
  // Waits of 100, 200, 400 and 800 ms after the misses: about four readings in 1.2 s.
  const int asked = control.requests() - asked_at_start;
  EXPECT_GE(asked, 3);
  EXPECT_LE(asked, 6);
}

TEST_F(KeyLookup, RefusesToStartWhenTheInterfaceCannotBeRead) {
  auto created = server::Server::create(config("wgnothere"));
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(
      created.error().starts_with("cannot read WireGuard interface wgnothere: no control "
                                  "socket " +
                                  directory_ + "/wgnothere.sock"))
      << created.error();
}

// --- A real wireguard-go ----------------------------------------------------------------------

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const auto end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? end : end - start);
    const std::string candidate = dir + "/" + name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

// wireguard-go in a network namespace of its own (its TUN device lives there); its control
// socket is in /var/run/wireguard like any other.
class WireguardGo {
 public:
  WireguardGo() {
    if (::geteuid() != 0) {
      skip_ = "needs root to create a network namespace";
      return;
    }
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
      skip_ = "no /dev/net/tun";
      return;
    }
    ip_ = find_program("ip");
    wg_ = find_program("wg");
    const std::string wireguard_go = find_program("wireguard-go");
    const std::string env = find_program("env");
    if (ip_.empty() || wg_.empty() || wireguard_go.empty() || env.empty()) {
      skip_ = "needs ip, wg and wireguard-go";
      return;
    }
    const std::string id = std::to_string(::getpid());
    namespace_ = "qo-srvt-" + id;
    interface_ = "qosrv" + id;
    const auto made = run_to_end({ip_, "netns", "add", namespace_}, 10s);
    if (made.status.code != 0) {
      skip_ = "network namespaces refused: " + made.err;
      namespace_.clear();
      return;
    }
    daemon_.emplace(std::vector<std::string>{ip_, "netns", "exec", namespace_, env,
                                             "WG_PROCESS_FOREGROUND=1", wireguard_go, "-f",
                                             interface_});
    for (int i = 0; i < 100 && !std::filesystem::exists(socket_path()); ++i) {
      if (daemon_->wait(50ms)) {
        skip_ = "wireguard-go did not start: " + daemon_->all_stderr();
        return;
      }
    }
    if (!std::filesystem::exists(socket_path())) skip_ = "wireguard-go made no control socket";
  }
  ~WireguardGo() {
    if (daemon_) daemon_->stop(SIGTERM);
    if (!namespace_.empty()) run_to_end({ip_, "netns", "del", namespace_}, 10s);
    if (!interface_.empty()) ::unlink(socket_path().c_str());
  }

  const std::string& skip_reason() const { return skip_; }
  const std::string& interface() const { return interface_; }
  std::string socket_path() const { return "/var/run/wireguard/" + interface_ + ".sock"; }

  // `wg set <interface> <args...>`; its standard error, empty on success.
  std::string set(std::vector<std::string> args) {
    args.insert(args.begin(), {wg_, "set", interface_});
    const auto result = run_to_end(std::move(args), 10s);
    return result.status.code == 0 ? "" : "wg set failed: " + result.err;
  }

 private:
  std::string skip_;
  std::string ip_;
  std::string wg_;
  std::string namespace_;
  std::string interface_;
  std::optional<Process> daemon_;
};

TEST(KeyLookupWireguardGo, ReadsThePeersAndServesAClientWhosePeerItFinds) {
  WireguardGo wireguard_go;
  if (!wireguard_go.skip_reason().empty()) GTEST_SKIP() << wireguard_go.skip_reason();
  const std::string key_file = temporary_directory() + "/private";
  std::ofstream(key_file) << "wM6ZrWkmOCWkzFkUSBdYYa6ShOd4BvC7yIDFMvf8QVI=\n";
  ASSERT_EQ(wireguard_go.set({"private-key", key_file, "listen-port", "0", "peer",
                              "YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXoxMjM0NTY=", "endpoint",
                              "[::1]:41001", "allowed-ips", "10.9.0.3/32"}),
            "");
  std::filesystem::remove_all(std::filesystem::path(key_file).parent_path());

  const auto peers = server::wg::read_peers_now("/var/run/wireguard", wireguard_go.interface(), 3s);
  ASSERT_TRUE(peers.has_value()) << peers.error();
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ((*peers)[0].endpoint, udp::endpoint(asio::ip::make_address("::1"), 41001));

  // The server asks the same interface; the peer's endpoint is set, as WireGuard sets it when
  // the client's handshake arrives, to the session socket that WireGuard heard.
  Fd wireguard = udp_socket();
  auto c = config_for(ObfuscationMethod::Lwo, local_port(wireguard.get()));
  c.lwo_version = LwoVersion::V1;
  c.server_public_key = SERVER_KEY;
  c.wireguard_interface = wireguard_go.interface();
  InProcessServer server(c);
  ASSERT_TRUE(server);
  Fd client = udp_socket();
  send_to_port(client.get(), server.port(), v1_wire(wireguard_message(1, 148), SERVER_KEY, 0x01));
  const auto arrived = receive_with_sender(wireguard.get(), 2s);
  ASSERT_TRUE(arrived.has_value());
  ASSERT_EQ(wireguard_go.set({"peer", CLIENT_KEY_BASE64, "endpoint", endpoint_text(arrived->from),
                              "allowed-ips", "10.9.0.2/32"}),
            "");
  const Bytes response = wireguard_message(2, 92, 0x30);
  send_to_address(wireguard.get(), arrived->from, response);
  EXPECT_EQ(receive_datagram(client.get(), 3s), v1_wire(response, CLIENT_KEY, RANDOM_BYTE));
}

}  // namespace
}  // namespace quillon::test::server_side
