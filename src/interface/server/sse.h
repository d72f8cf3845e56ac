// Server-sent events: the wire form of one event, the keep-alive comment, and the reading side
// of an event stream, which puts a keep-alive comment in when the producer has been quiet.
//
// Thread-safety: `next_event` runs on the executor of the connection that owns the channel.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "interface/server/message.h"

namespace tessaly::interface::server {

// A comment line and the empty line that ends it.
inline constexpr std::string_view kKeepAliveComment = ":\n\n";
inline constexpr std::chrono::seconds kKeepAliveInterval{15};

// "event: {name}\n", one "data: {line}\n" per line of `data`, then an empty line. The data is
// split at CR LF, CR and LF alike, so a carriage return can never end up inside a field line;
// a final line break gives a final empty data line, and empty data one empty data line.
std::string event_text(std::string_view name, std::string_view data);

// The next event of `channel`; the keep-alive comment once `interval` has passed without one
// (measured afresh at every call, so every event and every comment restarts it); none when the
// stream has ended (the empty end event, a closed or cancelled channel, or the caller
// cancelled). `idle` is the caller's timer, reused from call to call.
asio::awaitable<std::optional<std::string>> next_event(
    EventChannel& channel, asio::steady_timer& idle, std::chrono::steady_clock::duration interval);

}  // namespace tessaly::interface::server
