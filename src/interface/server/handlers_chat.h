// The chat routes: a chat turn answered whole (POST /chat), a session's messages read back
// (GET /chat/history) and the streamed turn (POST /chat/stream) with its producer task.
//
// Thread-safety: each call works on its own copy of the state; the stores and the router guard
// themselves.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "common/task_group.h"
#include "interface/server/app_state.h"
#include "interface/server/message.h"
#include "interface/server/records.h"

namespace tessaly::interface::server {

// Stores the user's message, routes it (by task type, or to the one named model), stores the
// reply and answers with the session's last 50 messages. Every failure becomes a 200 answer.
asio::awaitable<Response> handle_chat(AppState state, ChatRequest request);

asio::awaitable<Response> handle_chat_history(AppState state, ChatHistoryQuery query);

// Answers at once with an event stream; the producer runs as a child of `producers`, outliving
// the request and its connection.
asio::awaitable<Response> handle_chat_stream(AppState state, ChatStreamRequest request,
                                             TaskGroup& producers);

// The producer of one streamed turn: "session", the user's message stored, then "error" after a
// failed routing, or "meta", one "token" per piece, possibly "error", the assistant's message
// stored and "done"; last the empty end event. A failed token send (the reader is gone) ends
// the token loop; the endpoint transfer is dropped before the answer is stored.
asio::awaitable<void> chat_stream_producer(std::string session_id, std::string message,
                                           std::string task_type,
                                           std::shared_ptr<EventChannel> events,
                                           std::shared_ptr<chat_history::ChatHistory> history,
                                           std::shared_ptr<cognitive_mesh::CognitiveRouter> router);

}  // namespace tessaly::interface::server
