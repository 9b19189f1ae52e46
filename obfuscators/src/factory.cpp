// SPDX-License-Identifier: MIT
#include "obfuscators/factory.hpp"

#include <fmt/format.h>

#include <exception>

#include "obfuscators/lwo.hpp"
#include "obfuscators/udp_over_tcp.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"

namespace quillon {
namespace {

using Builder = std::expected<std::unique_ptr<Obfuscator>, ObfuscatorError> (*)(const Config&);

// Every method that can be built, with the function that builds it from a configuration.
struct MethodBuilder {
  ObfuscationMethod method;
  Builder build;
};

constexpr MethodBuilder BUILDERS[] = {
    {ObfuscationMethod::Lwo, lwo::create_lwo_obfuscator},
    {ObfuscationMethod::UdpOverTcp, create_udp_over_tcp_obfuscator},
};

const MethodBuilder* builder_of(ObfuscationMethod method) {
  for (const auto& builder : BUILDERS) {
    if (builder.method == method) return &builder;
  }
  return nullptr;
}

}  // namespace

bool is_built(ObfuscationMethod method) {
  return builder_of(method) != nullptr;
}

std::expected<std::unique_ptr<Obfuscator>, ObfuscatorError> create_obfuscator(
    const Config& config) {
  // No exception leaves creation: one that a runtime, a socket or an allocation throws becomes
  // the creation error.
  try {
    LOG_INFO("obfuscators::factory", "Creating obfuscator for config: {}", debug_string(config));
    if (const auto* builder = builder_of(config.method)) return builder->build(config);
    return std::unexpected(ObfuscatorError::invalid_input(
        fmt::format("obfuscation method not implemented: {}", to_string(config.method))));
  } catch (...) {
    const auto failure = std::current_exception();
    if (const auto error = os::exception_error(failure)) {
      return std::unexpected(ObfuscatorError::os(*error));
    }
    return std::unexpected(ObfuscatorError::other(os::exception_text(failure)));
  }
}

}  // namespace quillon
