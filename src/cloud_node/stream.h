// The streamed chat completion: one POST with streaming on, its answer handed back item by item
// as the endpoint produces it. The stream is lazy: nothing is looked up or sent before the first
// `next`. When the streaming request cannot be opened (no response, or a status outside 2xx) it
// falls back once to a plain completion whose whole answer is one token.
//
// A stream belongs to one reader at a time; it may be driven from any task. Reading pauses when
// the reader stops pulling (the HTTP client stops the transfer), and dropping the stream cancels
// whatever is in flight. No lock is held while the request runs or the body is read.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud_node/event_stream.h"
#include "cloud_node/wire.h"
#include "common/error.h"
#include "http_client/http_client.h"

namespace tessaly::cloud_node {

class CloudNode;

// Every item is a token, the end marker, or an error.
using StreamItem = Result<StreamToken>;

// Longest unfinished line a stream holds; a body that goes on past it without a line end ends
// the stream with a read error instead of growing memory until the time-out.
inline constexpr std::size_t kMaxLineBytes = std::size_t{16} * 1024 * 1024;
// Bytes read from the endpoint at a time: a streamed answer comes in pieces of a few hundred
// bytes, and the receive buffer is held for as long as the stream is open.
inline constexpr std::size_t kStreamReceiveBuffer = 4096;

class TokenStream {
 public:
  // A stream that has already ended (for containers and results that need a default).
  TokenStream() : state_(State::kEnded) {}
  TokenStream(std::shared_ptr<CloudNode> node, std::string endpoint_name, std::string model,
              std::vector<ChatMessageApi> messages, std::optional<double> temperature);
  TokenStream(TokenStream&&) noexcept;
  TokenStream& operator=(TokenStream&&) noexcept;
  ~TokenStream();

  // The next item; none once the stream has ended.
  boost::asio::awaitable<std::optional<StreamItem>> next();

  // Bytes received but not yet handed out as items (bounded by one body piece plus an
  // unfinished line).
  std::size_t buffered_bytes() const { return parser_.buffered_bytes(); }

 private:
  enum class State : unsigned char { kCreated, kStreaming, kEnded };

  // Lookup and request; either the body is open (none returned) or the stream's one last item.
  boost::asio::awaitable<std::optional<StreamItem>> open();
  boost::asio::awaitable<StreamItem> fallback();
  std::optional<StreamItem> finish(StreamItem item);
  // The end of the answer: Done, or a read error when every chunk was unreadable.
  std::optional<StreamItem> finish_done();

  std::shared_ptr<CloudNode> node_;
  std::string endpoint_name_;
  std::string model_;
  std::vector<ChatMessageApi> messages_;
  std::optional<double> temperature_;
  State state_ = State::kCreated;
  std::optional<http_client::Response> body_;
  EventStreamParser parser_;
};

// Builds the stream; the request starts at its first `next`.
TokenStream chat_completion_stream(std::shared_ptr<CloudNode> node, std::string endpoint_name,
                                   std::string model, std::vector<ChatMessageApi> messages,
                                   std::optional<double> temperature);

// One plain completion with the same arguments and no token limit: the first choice's content,
// the empty text when the reply has none, or the plain request's error unchanged.
boost::asio::awaitable<Result<std::string>> fallback_non_stream(
    CloudNode& node, const std::string& endpoint_name, const std::string& model,
    const std::vector<ChatMessageApi>& messages, std::optional<double> temperature);

}  // namespace tessaly::cloud_node
