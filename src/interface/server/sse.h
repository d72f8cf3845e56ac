// Server-sent events: the wire form of one event, the keep-alive comment, and the reading side
// of an event stream, which puts a keep-alive comment in when the producer has been quiet.
//
// Thread-safety: an `EventReader` runs on the executor of the connection that owns the channel.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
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

// The reading side of one event stream: the next event of `channel`; the keep-alive comment once
// `interval` has passed without one (measured afresh at every call, so every event and every
// comment restarts it); none when the stream has ended (the empty end event, a closed or
// cancelled channel, or the caller cancelled).
//
// The idle timer is armed once and only moved on when it fires early, so an event costs no timer
// work: the keep-alive wait ends the pending receive through a cancellation slot of its own.
class EventReader {
 public:
  // `executor` is the reader's own: the timer runs there, beside the receive it may end.
  EventReader(EventChannel& channel, const asio::any_io_executor& executor,
              std::chrono::steady_clock::duration interval);
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  asio::awaitable<std::optional<std::string>> next();

 private:
  struct Idle;

  EventChannel& channel_;
  std::chrono::steady_clock::duration interval_;
  // Shared with the timer's handler, which may run after the reader is gone.
  std::shared_ptr<Idle> idle_;
};

}  // namespace tessaly::interface::server
