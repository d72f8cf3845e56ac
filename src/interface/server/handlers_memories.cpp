#include <string>
#include <utility>

#include "common/json_text.h"
#include "common/time_text.h"
#include "interface/server/handlers.h"

namespace tessaly::interface::server {

namespace {

// Members in name order, written straight into the text: a listing of thousands of entries
// spent most of its time building and freeing a JSON tree of them.
void append_entry(std::string& out, const memory_store::MemoryEntry& entry) {
  out += R"({"content":)";
  json::append_quoted(out, entry.content);
  out += R"(,"id":)";
  json::append_quoted(out, entry.id);
  out += R"(,"metadata":)";
  json::append_text_object(out, entry.metadata);
  out += R"(,"tags":[)";
  for (const auto& tag : entry.tags) {
    if (&tag != &entry.tags.front()) out += ',';
    json::append_quoted(out, tag);
  }
  out += R"(],"timestamp":)";
  json::append_quoted(out, format_rfc3339(entry.timestamp));
  out += '}';
}

}  // namespace

// All or nothing: one unreadable entry fails the whole listing.
asio::awaitable<Response> handle_memories(AppState state, Request) {
  auto entries = state.memory_store.get_all();
  if (!entries) {
    co_return json_answer({{"message", entries.error().message()}, {"status", "error"}});
  }
  std::string body = R"({"memories":[)";
  for (const auto& entry : *entries) {
    if (&entry != &entries->front()) body += ',';
    append_entry(body, entry);
  }
  body += R"(],"status":"success"})";
  // clang 14's analyzer evaluates a co_return's operand twice and sees a second move.
  // NOLINTNEXTLINE(clang-analyzer-cplusplus.Move)
  co_return json_response(200, std::move(body));
}

}  // namespace tessaly::interface::server
