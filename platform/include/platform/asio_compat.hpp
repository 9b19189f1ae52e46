// SPDX-License-Identifier: MIT
// The one place that knows where this Asio keeps as_tuple and deferred (experimental until
// 1.23, moved to asio:: afterwards, experimental aliases removed in 1.33).
#pragma once

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#if ASIO_VERSION < 102300
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#endif

namespace quillon::net {

#if ASIO_VERSION < 102300
using asio::experimental::as_tuple;
using asio::experimental::as_tuple_t;
inline constexpr asio::experimental::deferred_t deferred;
#else
using asio::as_tuple;
using asio::as_tuple_t;
inline constexpr asio::deferred_t deferred;
#endif

// `a || b` and `a && b` on awaitables; still experimental in every Asio release so far.
// Bring them in with `using namespace quillon::net::awaitable_operators;`.
namespace awaitable_operators = asio::experimental::awaitable_operators;

// Completion token for coroutines that take expected network errors as values:
// `auto [ec, n] = co_await socket.async_receive(buffer, use_nothrow);`
inline constexpr auto use_nothrow = as_tuple(asio::use_awaitable);

}  // namespace quillon::net
