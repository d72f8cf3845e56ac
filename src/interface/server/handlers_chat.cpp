/*
 * Serves the chat routes: a whole turn, a history read and a streamed turn. The whole turn stores
 * the user's message, routes it, stores the reply with model metadata and answers with the
 * session's recent history, written straight into JSON text. The streamed turn answers at once
 * with an event stream and spawns a producer that writes named events into a bounded channel the
 * response shares. The StreamEnd guard ensures the reader sees either the empty end event or an
 * abandoned channel. A failed send tells the producer the reader is gone.
 */
#include "interface/server/handlers_chat.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "common/json_text.h"
#include "common/log.h"
#include "common/uuid.h"
#include "interface/server/handlers.h"
#include "interface/server/sse.h"

namespace tessaly::interface::server {

namespace {

constexpr std::string_view kTarget = "tessaly::interface::server";
constexpr std::string_view kDefaultTaskType = "general";
// Used as the message limit for the history read after each whole turn.
constexpr std::uint64_t kChatHistoryWindow = 50;

using chat_history::MessageRole;

Response error_answer(std::string message) {
  return json_answer({{"message", std::move(message)}, {"status", "error"}});
}

// False once the reader is gone.
asio::awaitable<bool> send(EventChannel& events, std::string event) {
  // Room in the channel (or a reader waiting): no suspension. `try_send` takes the event only
  // when it succeeds.
  if (events.try_send(boost::system::error_code{}, std::move(event))) co_return true;
  // Full (the reader is behind) or closed (the reader is gone): wait, or learn which.
  // NOLINTNEXTLINE(bugprone-use-after-move): a failed `try_send` left the event whole.
  auto [ec] = co_await events.async_send(boost::system::error_code{}, std::move(event),
                                         asio::as_tuple(asio::use_awaitable));
  // An error from the waiting send means the channel was closed, so the reader is gone.
  co_return !ec;
}

asio::awaitable<bool> send_event(EventChannel& events, std::string_view name,
                                 std::string_view data) {
  // Formats the event with event_text and passes on the same reader-gone result as send.
  co_return co_await send(events, event_text(name, data));
}

// Ends the stream for its reader however the producer ends: the empty end event when the
// producer got that far, else (an exception, cancellation) the channel is given up.
class StreamEnd {
 public:
  explicit StreamEnd(std::shared_ptr<EventChannel> events) : events_(std::move(events)) {}
  // Runs on normal return, exception and cancellation alike; the channel is abandoned only when
  // end() never reached its last step.
  ~StreamEnd() {
    if (!ended_) abandon(*events_);
  }
  StreamEnd(const StreamEnd&) = delete;
  StreamEnd& operator=(const StreamEnd&) = delete;

  // The empty event marks the end; its send result is ignored, so ended_ is set even when the
  // reader has already gone.
  asio::awaitable<void> end() {
    (void)co_await send(*events_, std::string());
    ended_ = true;
  }

 private:
  std::shared_ptr<EventChannel> events_;
  bool ended_ = false;
};

}  // namespace

asio::awaitable<Response> handle_chat(AppState state, ChatRequest request) {
  TLOG_INFO(kTarget, "Chat request: session={}, task_type={}", debug_option(request.session_id),
            debug_option(request.task_type));
  // The resolved id keys the user's message, the assistant's message and the history read below.
  auto session = co_await state.chat_history->ensure_session(request.session_id);
  if (!session) {
    co_return error_answer(
        fmt::format("Failed to create/resolve session: {}", session.error().message()));
  }
  const std::string session_id = std::move(*session);
  auto user =
      co_await state.chat_history->add_message(session_id, MessageRole::User, request.message);
  if (!user) {
    co_return error_answer(fmt::format("Failed to store user message: {}", user.error().message()));
  }
  // The same default is stored in the metadata and returned in the answer.
  const std::string task_type = request.task_type.value_or(std::string(kDefaultTaskType));

  // Starts as a failure with an empty message; both branches below replace it.
  Result<cognitive_mesh::RoutingResult> routed = fail("");
  // A named model bypasses task-type routing; task_type is then only recorded.
  if (request.model) {
    routed = co_await state.cognitive_router->route_to_model(*request.model, request.message);
  } else {
    routed = co_await state.cognitive_router->route(request.message, task_type);
  }
  std::string reply;
  std::string model;
  // Stays true when routing fails, so a failed turn is stored and answered as a fallback with
  // model none.
  bool fallback = true;
  if (routed) {
    model = routed->model_id;
    fallback = routed->fallback_used;
    // A routed result without content stores and answers this placeholder text.
    reply = routed->response.value_or("[No response content]");
  } else {
    const std::string& error = routed.error().message();
    TLOG_WARN(kTarget, "Cognitive routing failed: {} — using fallback response", error);
    reply = fmt::format("I received your message but couldn't route to a model: {}", error);
    model = "none";
  }

  std::map<std::string, std::string> metadata{
      {"model", model}, {"fallback", fallback ? "true" : "false"}, {"task_type", task_type}};
  auto assistant = co_await state.chat_history->add_message(
      session_id, MessageRole::Assistant, std::move(reply), std::nullopt, std::move(metadata));
  // A failed assistant store is only logged; the answer still reports success.
  if (!assistant) {
    TLOG_INFO(kTarget, "Warning: failed to store assistant message: {}",
              assistant.error().message());
  }

  auto history = co_await state.chat_history->get_history_json(session_id, kChatHistoryWindow);
  // A failed history read becomes zero messages and an empty array rather than an error answer.
  if (!history) history = chat_history::ChatHistory::HistoryText{0, "[]"};
  // Members in name order, as every other answer has them.
  std::string body = fallback ? R"({"fallback":true)" : R"({"fallback":false)";
  body += R"(,"message_count":)";
  body += std::to_string(history->count);
  body += R"(,"messages":)";
  // This is already JSON text and is inserted unchanged.
  body += history->json;
  body += R"(,"model":)";
  json::append_quoted(body, model);
  body += R"(,"session_id":)";
  json::append_quoted(body, session_id);
  body += R"(,"status":"success","task_type":)";
  json::append_quoted(body, task_type);
  body += '}';
  co_return json_response(200, std::move(body));
}

asio::awaitable<Response> handle_chat_history(AppState state, ChatHistoryQuery query) {
  TLOG_INFO(kTarget, "Chat history request: session={}", query.session_id);
  // The query's limit is passed straight through; a failure becomes a 200 error answer.
  auto history = co_await state.chat_history->get_history_json(query.session_id, query.limit);
  if (!history) {
    co_return error_answer(
        fmt::format("Failed to get chat history: {}", history.error().message()));
  }
  std::string body = R"({"count":)";
  body += std::to_string(history->count);
  body += R"(,"messages":)";
  body += history->json;
  body += R"(,"session_id":)";
  json::append_quoted(body, query.session_id);
  body += R"(,"status":"success"})";
  co_return json_response(200, std::move(body));
}

asio::awaitable<Response> handle_chat_stream(AppState state, ChatStreamRequest request,
                                             TaskGroup& producers) {
  TLOG_INFO(kTarget, "Chat stream request: session={}", debug_option(request.session_id));
  // Without a session id a fresh UUID is used; unlike handle_chat, no session is resolved or
  // created first.
  std::string session_id = request.session_id ? std::move(*request.session_id) : new_uuid_v4();
  std::string task_type = request.task_type.value_or(std::string(kDefaultTaskType));
  // The producer runs on this connection's worker, beside the transport that reads the channel.
  const auto executor = co_await asio::this_coro::executor;
  // Holds at most kEventChannelCapacity events; once it is full, send waits for the reader.
  auto events = std::make_shared<EventChannel>(executor, kEventChannelCapacity);
  // The producer holds shared pointers to the channel, history and router, so they stay alive
  // after this handler returns.
  producers.spawn(
      executor, std::string(kTarget),
      chat_stream_producer(std::move(session_id), std::move(request.message), std::move(task_type),
                           events, state.chat_history, state.cognitive_router));
  Response response;
  response.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
  response.body = EventStream{std::move(events)};
  co_return response;
}

asio::awaitable<void> chat_stream_producer(
    std::string session_id, std::string message, std::string task_type,
    std::shared_ptr<EventChannel> events, std::shared_ptr<chat_history::ChatHistory> history,
    std::shared_ptr<cognitive_mesh::CognitiveRouter> router) {
  // Constructed first so that every exit below, including an exception from a store or the router,
  // ends the stream.
  StreamEnd end(events);
  (void)co_await send_event(*events, "session", session_id);
  (void)co_await history->add_message(session_id, MessageRole::User, message);
  auto routed = co_await router->route_stream(message, task_type);
  // After a routing failure no assistant message is stored and no done event is sent.
  if (!routed) {
    (void)co_await send_event(*events, "error",
                              fmt::format("Routing error: {}", routed.error().message()));
    co_await end.end();
    co_return;
  }
  const std::string model_id = routed->model_id;
  const nlohmann::json meta = {
      {"fallback", routed->fallback_used}, {"model", model_id}, {"task_type", task_type}};
  (void)co_await send_event(*events, "meta",
                            meta.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  std::string answer;
  {
    // Leaving this scope drops the stream, and with it the endpoint transfer.
    cloud_node::TokenStream stream = std::move(routed->stream);
    for (;;) {
      // An empty item ends the stream; a present item holds either an error or a piece.
      auto item = co_await stream.next();
      if (!item) break;
      if (!*item) {
        (void)co_await send_event(*events, "error",
                                  fmt::format("Stream error: {}", item->error().message()));
        // After a stream error, the pieces received so far are still stored as the answer.
        break;
      }
      if ((*item)->is_done()) break;
      answer += (*item)->text;
      // The piece is appended before it is sent, so text the reader never got is still stored.
      if (!co_await send_event(*events, "token", (*item)->text)) break;
    }
  }
  std::map<std::string, std::string> metadata{{"model", model_id}, {"task_type", task_type}};
  (void)co_await history->add_message(session_id, MessageRole::Assistant, std::move(answer),
                                      std::nullopt, std::move(metadata));
  (void)co_await send_event(*events, "done", "[DONE]");
  co_await end.end();
}

}  // namespace tessaly::interface::server
