// SPDX-License-Identifier: MIT
#include "server/config.hpp"

#include <fmt/format.h>

#include "methods.hpp"

namespace quillon::server {

// Applies the rules common to all methods first and returns the first failure as text; a method's
// own check runs last, so it can count on a listen address and a nonzero session cap.
std::expected<void, std::string> validate(const ServerConfig& config) {
  const ServedMethod* served = served_method(config.method);
  if (served == nullptr) {
    return std::unexpected(fmt::format("the server does not serve {}", method_name(config.method)));
  }
  if (config.listen.empty()) return std::unexpected(std::string("no address to listen on"));
  if (config.max_sessions == 0) return std::unexpected(std::string("a session cap of 0"));
  if (served->check != nullptr) return served->check(config);
  return {};
}

}  // namespace quillon::server
