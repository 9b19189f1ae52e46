// SPDX-License-Identifier: MIT
// The C interface over the factory and the Obfuscator interface. Every function is noexcept:
// failures come back as status codes with their text in the caller's buffer.
#include <fmt/format.h>
#include <quillon/obfuscator.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <utility>

#include "config.hpp"
#include "failure.hpp"
#include "obfuscators/factory.hpp"
#include "sized.hpp"

using quillon::capi::Failure;

// quillon_obfuscator_stop runs in signal handlers: it may do no more than one lock-free store.
static_assert(std::atomic<bool>::is_always_lock_free);

// Puts a relay object behind an opaque C handle and turns its errors into status codes. Creation
// reads the caller's structure by its declared size, converts it, has the factory build the relay,
// and offers the server socket to the callback before the handle is given out. The handle's state
// goes from Created to Running to Finished and never back, which limits it to one run and lets
// destroy refuse during that run. Stopping only sets a flag that the running relay shares; it
// neither waits nor changes the state. Statistics are taken from the relay as a full snapshot and
// then written out to the size the caller declared.
struct quillon_obfuscator {
  enum class State { Created, Running, Finished };

  explicit quillon_obfuscator(std::unique_ptr<quillon::Obfuscator> created)
      : obfuscator(std::move(created)) {}

  std::unique_ptr<quillon::Obfuscator> obfuscator;
  // Has to stay declared above stop_requested: members are initialised in declaration order, and
  // that pointer is taken from this one.
  quillon::StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  // The flag itself, so that stopping reads no shared_ptr.
  std::atomic<bool>* const stop_requested = stop.get();
  std::atomic<State> state{State::Created};
};

namespace quillon::capi {

void copy_message(std::string_view text, char* buffer, std::size_t size) noexcept {
  if (buffer == nullptr || size == 0) return;
  std::size_t length = text.size();
  // Equal lengths are cut too, because the NUL needs a byte. With size 4 and "abé" (bytes 61 62 C3
  // A9), length becomes 3; byte 3 is A9, a continuation byte, so it steps back to 2, where C3
  // starts a character. The buffer then gets "ab" and the NUL.
  if (length >= size) {
    length = size - 1;
    // Back to the start of the character that does not fit whole (UTF-8 continuation bytes are
    // 10xxxxxx).
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  }
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
}

namespace {

// Size of the first layout of quillon_stats, which ends with dropped_send_failure.
constexpr std::size_t STATS_FIRST_LAYOUT_SIZE =
    offsetof(quillon_stats, dropped_send_failure) + sizeof(std::uint64_t);

// An empty optional means that the method keeps no connection, which is reported as
// QUILLON_TCP_NONE.
quillon_tcp_state tcp_state_of(const std::optional<forwarder::ConnectionState>& connection) {
  if (!connection) return QUILLON_TCP_NONE;
  switch (*connection) {
    case forwarder::ConnectionState::WaitingForClient:
      return QUILLON_TCP_WAITING;
    case forwarder::ConnectionState::Connecting:
      return QUILLON_TCP_CONNECTING;
    case forwarder::ConnectionState::Connected:
      return QUILLON_TCP_CONNECTED;
    case forwarder::ConnectionState::Closed:
      return QUILLON_TCP_CLOSED;
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler that
  // warns about unhandled enumerators can point out a newly added state.
  return QUILLON_TCP_NONE;
}

quillon_stats stats_of(const Traffic& traffic) {
  using stats::Drop;
  using stats::Way;
  const auto& counts = traffic.counts;
  quillon_stats out{};
  out.tcp_state = tcp_state_of(traffic.connection);
  out.datagrams_to_server = counts.datagrams_to(Way::ToServer);
  out.bytes_to_server = counts.bytes_to(Way::ToServer);
  out.datagrams_to_client = counts.datagrams_to(Way::ToClient);
  out.bytes_to_client = counts.bytes_to(Way::ToClient);
  out.dropped_no_client = counts.drops_of(Drop::NoClientYet);
  out.dropped_source_check = counts.drops_of(Drop::SourceCheck);
  out.dropped_v2_reject = counts.drops_of(Drop::V2Reject);
  out.dropped_random_source = counts.drops_of(Drop::RandomSource);
  out.dropped_send_failure = counts.drops_of(Drop::SendFailure);
  return out;
}

// The factory's errors: a refused configuration is the caller's to fix, a refused method is not
// built at all, anything else came from the system.
quillon_status status_of(const ObfuscatorError& error, ObfuscationMethod method) {
  // The kind is tested first: a system failure stays a system error whatever the method. Only
  // refused input is then split by whether the method is built.
  if (error.kind() != ObfuscatorError::Kind::InvalidInput) return QUILLON_ERROR_SYSTEM;
  return is_built(method) ? QUILLON_ERROR_INVALID_CONFIG : QUILLON_ERROR_NOT_IMPLEMENTED;
}

// The socket toward the server exists once the obfuscator is created; it has carried nothing
// yet.
std::expected<void, Failure> offer_server_socket(const quillon_config& config,
                                                 const Obfuscator& obfuscator) {
  if (config.socket_callback == nullptr) return {};
  for (const int fd : {obfuscator.server_fd_ipv4(), obfuscator.server_fd_ipv6()}) {
    // A negative descriptor marks the slot of the address family not in use.
    if (fd < 0) continue;
    const int result = config.socket_callback(fd, config.socket_context);
    // The first refusal ends the loop. A callback that returns 5 for descriptor 7 gives a message
    // with both numbers, so the caller can recognise its own error code.
    if (result != 0) {
      return std::unexpected(Failure{
          QUILLON_ERROR_SOCKET_CALLBACK,
          fmt::format("the socket callback refused the socket toward the server (descriptor "
                      "{}): it returned {}",
                      fd, result)});
    }
  }
  return {};
}

std::expected<quillon_obfuscator*, Failure> create(const quillon_config* caller_config) {
  if (caller_config == nullptr) {
    return std::unexpected(Failure{QUILLON_ERROR_INVALID_ARGUMENT, "config is NULL"});
  }
  // The steps below use this result instead of the caller's structure, which may be shorter than
  // the one compiled here if the caller was built against an older header.
  const auto config = read_sized(*caller_config, CONFIG_FIRST_LAYOUT_SIZE, "quillon_config");
  if (!config) return std::unexpected(config.error());
  const auto settings = to_config(*config);
  if (!settings) return std::unexpected(settings.error());

  auto created = create_obfuscator(*settings);
  if (!created) {
    return std::unexpected(
        Failure{status_of(created.error(), settings->method), created.error().display()});
  }
  // Made before the callback runs, so that a refusal closes the sockets on the way out.
  auto handle = std::make_unique<quillon_obfuscator>(std::move(*created));
  if (auto offered = offer_server_socket(*config, *handle->obfuscator); !offered) {
    return std::unexpected(offered.error());
  }
  return handle.release();
}

}  // namespace
}  // namespace quillon::capi

extern "C" {

QUILLON_API quillon_status quillon_obfuscator_create(const quillon_config* config,
                                                     quillon_obfuscator** obfuscator, char* error,
                                                     size_t error_size) noexcept {
  using quillon::capi::copy_message;
  // Checked before anything is built, since a finished handle could not be returned. The pointer
  // is then cleared at once, so every later failure leaves NULL in it.
  if (obfuscator == nullptr) {
    copy_message("the obfuscator out-pointer is NULL", error, error_size);
    return QUILLON_ERROR_INVALID_ARGUMENT;
  }
  *obfuscator = nullptr;
  // An exception that got past these handlers would end the process, because the function is
  // noexcept.
  try {
    auto created = quillon::capi::create(config);
    if (!created) {
      copy_message(created.error().message, error, error_size);
      return created.error().status;
    }
    *obfuscator = *created;
    // Clears whatever text the caller's buffer held before, so that success never leaves an old
    // message there.
    copy_message("", error, error_size);
    return QUILLON_OK;
  } catch (const std::bad_alloc&) {
    // A literal copied into the caller's buffer needs no allocation, so this still works when
    // memory has run out.
    copy_message("out of memory", error, error_size);
    return QUILLON_ERROR_NO_MEMORY;
  } catch (const std::exception& failure) {
    copy_message(failure.what(), error, error_size);
    return QUILLON_ERROR_INTERNAL;
  } catch (...) {
    copy_message("unknown failure", error, error_size);
    return QUILLON_ERROR_INTERNAL;
  }
}

QUILLON_API uint16_t quillon_obfuscator_local_port(const quillon_obfuscator* obfuscator) noexcept {
  return obfuscator != nullptr ? obfuscator->obfuscator->local_udp_port() : 0;
}

QUILLON_API int quillon_obfuscator_server_fd_ipv4(const quillon_obfuscator* obfuscator) noexcept {
  return obfuscator != nullptr ? obfuscator->obfuscator->server_fd_ipv4() : -1;
}

QUILLON_API int quillon_obfuscator_server_fd_ipv6(const quillon_obfuscator* obfuscator) noexcept {
  return obfuscator != nullptr ? obfuscator->obfuscator->server_fd_ipv6() : -1;
}

QUILLON_API quillon_status quillon_obfuscator_run(quillon_obfuscator* obfuscator) noexcept {
  using State = quillon_obfuscator::State;
  if (obfuscator == nullptr) return QUILLON_ERROR_INVALID_ARGUMENT;
  State expected = State::Created;
  // Checks and changes the state in one atomic step: of two threads that call run together, one
  // moves Created to Running and the other gets QUILLON_ERROR_STATE. A finished handle fails the
  // same way, as its state is no longer Created.
  if (!obfuscator->state.compare_exchange_strong(expected, State::Running)) {
    return QUILLON_ERROR_STATE;
  }
  quillon_status status = QUILLON_ERROR_INTERNAL;
  try {
    const auto outcome = obfuscator->obfuscator->run(obfuscator->stop);
    if (outcome == quillon::RunOutcome::FailedToStart) {
      status = QUILLON_ERROR_CONNECT;
    } else {
      // The flag decides, not the relay's outcome: if a stop was requested by the time the relay
      // returned, the result is QUILLON_OK even when the connection ended around the same moment.
      status = obfuscator->stop_requested->load() ? QUILLON_OK : QUILLON_ENDED;
    }
  } catch (const std::bad_alloc&) {
    status = QUILLON_ERROR_NO_MEMORY;
  } catch (...) {
    status = QUILLON_ERROR_INTERNAL;
  }
  // Reached after exceptions as well, otherwise destroy would refuse the handle forever. It must
  // remain the last access to the handle: once Finished is visible, another thread may destroy it,
  // which is why the status is kept in a local variable.
  obfuscator->state.store(State::Finished);
  return status;
}

QUILLON_API quillon_status quillon_obfuscator_stop(quillon_obfuscator* obfuscator) noexcept {
  if (obfuscator == nullptr) return QUILLON_ERROR_INVALID_ARGUMENT;
  // The state is not consulted and the flag is never reset, so a stop that comes before run still
  // counts when run starts.
  obfuscator->stop_requested->store(true);
  return QUILLON_OK;
}

QUILLON_API quillon_status quillon_obfuscator_destroy(quillon_obfuscator* obfuscator) noexcept {
  if (obfuscator == nullptr) return QUILLON_OK;
  // Created and Finished both pass, so a handle that never ran can be released too.
  if (obfuscator->state.load() == quillon_obfuscator::State::Running) return QUILLON_ERROR_STATE;
  delete obfuscator;
  return QUILLON_OK;
}

QUILLON_API quillon_status quillon_obfuscator_stats(const quillon_obfuscator* obfuscator,
                                                    quillon_stats* stats) noexcept {
  if (obfuscator == nullptr || stats == nullptr) return QUILLON_ERROR_INVALID_ARGUMENT;
  // The full snapshot is built first and write_sized fits it to the caller's structure. There is
  // no error buffer here, so only the status of a failure is returned and its message is dropped.
  const auto written =
      quillon::capi::write_sized(*stats, quillon::capi::stats_of(obfuscator->obfuscator->traffic()),
                                 quillon::capi::STATS_FIRST_LAYOUT_SIZE, "quillon_stats");
  return written ? QUILLON_OK : written.error().status;
}

QUILLON_API const char* quillon_version(void) noexcept {
  return QUILLON_VERSION_TEXT;
}

QUILLON_API const char* quillon_status_text(quillon_status status) noexcept {
  // The texts are string literals: they stay valid for as long as the library is loaded, and the
  // caller must not free them.
  switch (status) {
    case QUILLON_OK:
      return "success";
    case QUILLON_ENDED:
      return "the relay ended by itself";
    case QUILLON_ERROR_INVALID_ARGUMENT:
      return "invalid argument";
    case QUILLON_ERROR_SIZE:
      return "structure size not supported";
    case QUILLON_ERROR_INVALID_CONFIG:
      return "invalid configuration";
    case QUILLON_ERROR_NOT_IMPLEMENTED:
      return "obfuscation method not implemented";
    case QUILLON_ERROR_SYSTEM:
      return "system error";
    case QUILLON_ERROR_SOCKET_CALLBACK:
      return "socket refused by the socket callback";
    case QUILLON_ERROR_STATE:
      return "not allowed in the obfuscator's current state";
    case QUILLON_ERROR_CONNECT:
      return "could not connect to the server";
    case QUILLON_ERROR_NO_MEMORY:
      return "out of memory";
    case QUILLON_ERROR_INTERNAL:
      return "internal error";
  }
  // C callers can pass any integer as a status, so values outside the enumeration end up here.
  return "unknown status";
}

}  // extern "C"
