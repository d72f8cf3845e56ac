/*
 * Drives one streamed completion as a three-state machine. The first next opens the request, later
 * calls alternate between taking parsed items and reading body pieces, and finish ends it. If the
 * request cannot be opened, it falls back to CloudNode::chat_completion, whose reply becomes the
 * stream's one token.
 */
#include "cloud_node/stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "cloud_node/cloud_node.h"
#include "common/log.h"

namespace tessaly::cloud_node {

namespace asio = boost::asio;

TokenStream::TokenStream(std::shared_ptr<CloudNode> node, std::string endpoint_name,
                         std::string model, std::vector<ChatMessageApi> messages,
                         std::optional<double> temperature)
    : node_(std::move(node)),
      endpoint_name_(std::move(endpoint_name)),
      model_(std::move(model)),
      messages_(std::move(messages)),
      temperature_(temperature) {}

TokenStream::TokenStream(TokenStream&&) noexcept = default;
TokenStream& TokenStream::operator=(TokenStream&&) noexcept = default;
TokenStream::~TokenStream() = default;

// Every ending passes through here, so an ended stream returns none and no longer holds its
// response.
std::optional<StreamItem> TokenStream::finish(StreamItem item) {
  state_ = State::kEnded;
  body_.reset();  // cancels a transfer still running
  return item;
}

std::optional<StreamItem> TokenStream::finish_done() {
  // Some servers send chunks this reader cannot take (no `created`, say): say so rather than
  // end with an empty answer that looks like success.
  if (auto why = parser_.unreadable_only()) {
    return finish(fail(fmt::format("Stream read error: {}", *why)));
  }
  return finish(StreamToken::done());
}

asio::awaitable<std::optional<StreamItem>> TokenStream::next() {
  if (state_ == State::kEnded) co_return std::nullopt;
  if (state_ == State::kCreated) {
    // The item from open is returned and the stream ends. After a fallback token, the next call
    // therefore gives none, with no Done item.
    if (auto last = co_await open()) co_return finish(std::move(*last));
    state_ = State::kStreaming;
  }
  for (;;) {
    // Lines already received are drained before another piece is read, so a reader that stops
    // pulling also stops the reading.
    if (auto item = parser_.next()) {
      if (item->is_done()) co_return finish_done();
      co_return StreamItem(std::move(*item));
    }
    // At this point every complete line has been taken, so the buffered bytes are one unfinished
    // line.
    if (parser_.buffered_bytes() > kMaxLineBytes) {
      co_return finish(
          fail(fmt::format("Stream read error: line longer than {} bytes", kMaxLineBytes)));
    }
    // An error reading the body ends the stream with that error; an empty optional marks the end
    // of the body.
    auto piece = co_await body_->next_piece();
    if (!piece) {
      co_return finish(fail(fmt::format("Stream read error: {}", piece.error().message())));
    }
    if (!*piece) co_return finish_done();  // an unfinished last line is dropped
    parser_.feed(**piece);
  }
}

asio::awaitable<std::optional<StreamItem>> TokenStream::open() {
  auto endpoint = co_await node_->find_endpoint(endpoint_name_);
  if (!endpoint) co_return StreamItem(tl::unexpected(std::move(endpoint).error()));
  // A disabled endpoint fails at once, with no request and no fallback.
  if (!endpoint->enabled) {
    co_return StreamItem(fail(fmt::format("Endpoint '{}' is disabled", endpoint_name_)));
  }
  ChatCompletionRequest request;
  request.model = model_;
  request.messages = messages_;
  request.temperature = temperature_;
  request.stream = true;
  auto http = http_client::Request::post(join_url(endpoint->base_url, "/v1/chat/completions"));
  http.json_body(write_json(request));
  add_bearer(http, *endpoint);
  // Bounds the whole exchange, the streamed body included.
  http.timeout = endpoint->request_timeout();
  http.receive_buffer = kStreamReceiveBuffer;
  auto response = co_await node_->http().send(std::move(http));
  // A failed send and a non-2xx status both fall back to a plain completion. That completion looks
  // the endpoint up again and makes its own retries.
  if (!response) {
    TLOG_WARN(kLogTarget, "Streaming connection failed: {}, falling back to non-streaming",
              response.error().message());
    co_return co_await fallback();
  }
  if (!response->is_success()) {
    // The error body is read only for the log line; if the read fails, empty text is logged.
    auto text = co_await response->text();
    TLOG_WARN(kLogTarget, "Streaming request failed ({}), falling back to non-streaming: {}",
              response->status_text(), text ? *text : std::string());
    co_return co_await fallback();
  }
  // Keeping the response opens the body for next; returning none means there is no item yet.
  body_.emplace(std::move(*response));
  co_return std::nullopt;
}

asio::awaitable<StreamItem> TokenStream::fallback() {
  auto answer =
      co_await fallback_non_stream(*node_, endpoint_name_, model_, messages_, temperature_);
  if (!answer) co_return tl::unexpected(std::move(answer.error()));
  co_return StreamToken::token(std::move(*answer));
}

// Only stores the arguments; no lookup and no I/O happen here.
TokenStream chat_completion_stream(std::shared_ptr<CloudNode> node, std::string endpoint_name,
                                   std::string model, std::vector<ChatMessageApi> messages,
                                   std::optional<double> temperature) {
  return {std::move(node), std::move(endpoint_name), std::move(model), std::move(messages),
          temperature};
}

asio::awaitable<Result<std::string>> fallback_non_stream(
    CloudNode& node, const std::string& endpoint_name, const std::string& model,
    const std::vector<ChatMessageApi>& messages, std::optional<double> temperature) {
  // max_tokens is passed as none, as on the streamed request, which sets no token limit.
  auto reply =
      co_await node.chat_completion(endpoint_name, model, messages, temperature, std::nullopt);
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  if (reply->choices.empty()) co_return std::string();
  co_return std::move(reply->choices.front().message.content);
}

}  // namespace tessaly::cloud_node
