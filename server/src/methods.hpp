// SPDX-License-Identifier: MIT
// The methods this server serves, one descriptor each: everything in which the methods differ
// while the server is set up. A method without a descriptor is not served.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "server/config.hpp"
#include "worker.hpp"

namespace quillon::server {

// What the listening sockets are.
struct Transport {
  std::string_view name;  // as the listening lines write it
  int socket_type;
};

inline constexpr Transport UDP{"udp", SOCK_DGRAM};
inline constexpr Transport TCP{"tcp", SOCK_STREAM};

using Check = std::expected<void, std::string> (*)(const ServerConfig& config);

struct ServedMethod {
  ObfuscationMethod method;
  Transport transport;
  // Descriptors that one session holds, which bound the sessions the descriptor limit allows.
  std::size_t descriptors_per_session;
  std::unique_ptr<Worker> (*make_worker)(std::size_t index, Shared& shared);
  // The method's own settings, checked with the rest of the configuration (validate); the error
  // is the message to show. Null: nothing to check.
  Check check;
  // What the method needs of the system before a socket is bound. Null: nothing.
  Check check_system;
  // The method with its settings as the "Serving ..." line names it. Null: the method's name.
  std::string (*title)(const ServerConfig& config);
};

// The descriptor of `method`, or null when this server does not serve it.
const ServedMethod* served_method(ObfuscationMethod method);

}  // namespace quillon::server
