// Ending a coroutine whose cancellation was asked for (the node shutting down) at once, as its
// next suspension would, instead of handling a failure that only the cancellation caused: a call
// it waited on may have failed for that reason alone, and nothing is logged, retried or stored
// on its account.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace tessaly {

// Throws `operation_aborted` when the calling coroutine is being cancelled.
inline boost::asio::awaitable<void> stop_if_cancelled() {
  namespace asio = boost::asio;
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace tessaly
