// Reader throughput on 1 MiB bodies: a model reply with many records, a request whose one text
// member is the whole body, stored chat messages with times and metadata, and a generic value.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json_reader.h"

namespace bench_records {

namespace json = tessaly::json;

struct ChatMessageApi {
  std::string role;
  std::string content;
};
// The json::Of<ChatMessageApi> tag argument selects this overload for the reader; each json::field
// pairs a member name in the body with the member pointer it fills.
constexpr auto json_record(json::Of<ChatMessageApi>) {
  return json::record("ChatMessageApi", json::field("role", &ChatMessageApi::role),
                      json::field("content", &ChatMessageApi::content));
}

struct Choice {
  std::uint32_t index = 0;
  ChatMessageApi message;
  std::optional<std::string> finish_reason;
};
constexpr auto json_record(json::Of<Choice>) {
  return json::record("Choice", json::field("index", &Choice::index),
                      json::field("message", &Choice::message),
                      json::field("finish_reason", &Choice::finish_reason));
}

// The reply body also carries an "object" member, and each choice a "logprobs" member, with no
// field here, so every record makes the reader skip members it does not know.
struct Reply {
  std::string id;
  std::uint64_t created = 0;
  std::vector<Choice> choices;
};
constexpr auto json_record(json::Of<Reply>) {
  return json::record("Reply", json::field("id", &Reply::id),
                      json::field("created", &Reply::created),
                      json::field("choices", &Reply::choices));
}

// request_body gives session_id a value, while the body in BM_SkippedMembers omits it, so the same
// type is read with the optional member both present and absent.
struct ChatRequest {
  std::string message;
  std::optional<std::string> session_id;
};
constexpr auto json_record(json::Of<ChatRequest>) {
  return json::record("ChatRequest", json::field("message", &ChatRequest::message),
                      json::field("session_id", &ChatRequest::session_id));
}

enum class Role { kUser, kAssistant };
// Maps the body's strings onto Role; stored_messages_body alternates them by record index (i = 0
// gives "user", i = 1 "assistant").
constexpr auto json_enum(json::Of<Role>) {
  return json::enumeration<Role>("MessageRole",
                                 {{"user", Role::kUser}, {"assistant", Role::kAssistant}});
}

// Each stored record has a time read from a string, a tool_name of null for the optional, and
// metadata read as an object of three string members into the map.
struct StoredMessage {
  std::string id;
  std::string session_id;
  Role role = Role::kUser;
  std::string content;
  tessaly::Timestamp timestamp;
  std::optional<std::string> tool_name;
  std::map<std::string, std::string> metadata;
};
constexpr auto json_record(json::Of<StoredMessage>) {
  return json::record("StoredMessage", json::field("id", &StoredMessage::id),
                      json::field("session_id", &StoredMessage::session_id),
                      json::field("role", &StoredMessage::role),
                      json::field("content", &StoredMessage::content),
                      json::field("timestamp", &StoredMessage::timestamp),
                      json::field("tool_name", &StoredMessage::tool_name),
                      json::field("metadata", &StoredMessage::metadata));
}

}  // namespace bench_records

namespace {

using namespace bench_records;
// 1 << 20 = 1,048,576 bytes, the size every generated body aims for.
constexpr std::size_t kBody = 1 << 20;

std::string reply_body() {
  std::string body =
      R"({"id":"chatcmpl-1","object":"chat.completion","created":1735689600,"choices":[)";
  // The size is checked before a record is appended, so the body ends somewhat past kBody - 200
  // rather than at exactly 1 MiB.
  for (int i = 0; body.size() < kBody - 200; ++i) {
    if (i > 0) body += ',';
    // Doubled braces are fmt's literal braces; the \" inside the raw string reaches the reader as
    // a JSON escape it must unescape.
    body += fmt::format(
        R"({{"index":{},"message":{{"role":"assistant","content":"Answer number {} with some )"
        R"(ordinary text, a \"quote\" and caf\u00e9."}},"finish_reason":"stop","logprobs":null}})",
        i, i);
  }
  return body + "]}";
}

std::string request_body() {
  // Repeats the sentence until within 100 bytes of kBody; "\\n" puts a backslash and n in the
  // body, an escape the reader decodes.
  std::string text;
  while (text.size() < kBody - 100) text += "Plain words, then caf\xC3\xA9 and a line\\n. ";
  return R"({"message":")" + text + R"(","session_id":"s-1"})";
}

std::string stored_messages_body() {
  std::string body = "[";
  for (int i = 0; body.size() < kBody - 400; ++i) {
    if (i > 0) body += ',';
    // {:012} zero-pads the index to twelve digits (i = 7 gives 000000000007), so every id has the
    // same length.
    body += fmt::format(
        R"({{"id":"5f0c6a8e-3b1d-4c2a-9e7f-{:012}","session_id":"session-42","role":"{}",)"
        R"("content":"Message {} of a long conversation.","timestamp":"2026-01-05T09:30:00.123456789Z",)"
        R"("tool_name":null,"metadata":{{"model":"local","fallback":"false","task_type":"general"}}}})",
        i, i % 2 ? "assistant" : "user", i);
  }
  return body + "]";
}

// The body is built by the caller before the loop, so only reading is timed; SetBytesProcessed
// turns iterations times body size into a bytes-per-second rate.
template <typename T>
void run(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    auto value = tessaly::json::read<T>(body);
    if (!value) state.SkipWithError(value.error().message().c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_ReplyRecords(benchmark::State& state) { run<Reply>(state, reply_body()); }
BENCHMARK(BM_ReplyRecords)->Unit(benchmark::kMillisecond);

void BM_RequestOneLongText(benchmark::State& state) { run<ChatRequest>(state, request_body()); }
BENCHMARK(BM_RequestOneLongText)->Unit(benchmark::kMillisecond);

void BM_StoredMessages(benchmark::State& state) {
  run<std::vector<StoredMessage>>(state, stored_messages_body());
}
BENCHMARK(BM_StoredMessages)->Unit(benchmark::kMillisecond);

// The same reply body read into a generic nlohmann::json value, to compare with the typed Reply
// read.
void BM_GenericValue(benchmark::State& state) { run<nlohmann::json>(state, reply_body()); }
BENCHMARK(BM_GenericValue)->Unit(benchmark::kMillisecond);

// Unknown members cost only a syntax check.
void BM_SkippedMembers(benchmark::State& state) {
  // The whole reply body becomes the value of an unknown member, so nearly all of the input is
  // skipped.
  run<ChatRequest>(state, R"({"message":"hi","ignored":)" + reply_body() + "}");
}
BENCHMARK(BM_SkippedMembers)->Unit(benchmark::kMillisecond);

}  // namespace
