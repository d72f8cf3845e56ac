// The protocol-independent request and answer that both transports (HTTP/1.1 and HTTP/2)
// produce and consume. Router, CORS, the API-key check, decoding and handlers see only these.
//
// Thread-safety: plain values; an event stream's channel belongs to the executor of the
// connection that serves it and is used only from there.
#pragma once

#include <boost/asio/experimental/channel.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessaly::interface::server {

namespace asio = boost::asio;

// Header names are lower case, as they arrive from HTTP/2 and as they go out.
struct Header {
  std::string name;
  std::string value;
};

// Largest request body that is read.
inline constexpr std::size_t kMaxBodyBytes = 2'097'152;

// How much of the body the transport has read.
enum class BodyState {
  kComplete,
  kTooLarge,  // declared or received past kMaxBodyBytes; the rest was not read
  kUnread,    // the transport answered before reading (Expect: 100-continue refused)
  kFailed,    // the connection failed mid-body; `body_error` says why
};

struct Request {
  std::string method;  // "GET", "POST", ... as sent
  std::string target;  // path and optional "?query" (origin form)
  std::vector<Header> headers;
  std::string body;
  BodyState body_state = BodyState::kComplete;
  std::string body_error;

  std::string_view path() const;
  // Text after the first "?", empty when there is none.
  std::string_view query() const;
  // First header of that (lower-case) name.
  const std::string* header(std::string_view name) const;
};

// The origin form of an HTTP/1.1 request target: an absolute-form one (scheme "://" authority,
// as proxies send it) without its scheme and authority, and "/" when no path follows them;
// any other target unchanged.
std::string origin_form(std::string_view target);

// Events of a streamed answer, each already in its wire form ("event: token\ndata: ...\n\n").
// Bounded: a producer's send waits while the channel is full, and fails once the transport has
// closed it (the client went away).
using EventChannel = asio::experimental::channel<void(boost::system::error_code, std::string)>;
inline constexpr std::size_t kEventChannelCapacity = 32;

struct EventStream {
  std::shared_ptr<EventChannel> channel;
};

// Ends an event stream from the reading side when its reader is gone. `close` alone completes
// only waiting receivers: a producer blocked on a full channel would wait for ever, so its send
// is cancelled first (in this order: cancelling a closed channel misreads its waiters).
inline void abandon(EventChannel& channel) {
  channel.cancel();
  channel.close();
}

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::variant<std::string, EventStream> body;

  const std::string* header(std::string_view name) const;
  void set_header(std::string name, std::string value);
  bool is_stream() const { return std::holds_alternative<EventStream>(body); }
};

// An answer with a whole body and its content type.
Response text_response(int status, std::string content_type, std::string body);
Response json_response(int status, std::string compact_json);

}  // namespace tessaly::interface::server
