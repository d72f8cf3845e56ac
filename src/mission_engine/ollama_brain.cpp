#include "mission_engine/ollama_brain.h"

#include <fmt/format.h>

#include <utility>

#include "common/json_reader.h"
#include "common/log.h"
#include "http_client/http_client.h"
#include "mission_engine/ollama_reply.h"
#include "mission_engine/planner.h"

namespace tessaly::mission_engine {

namespace {

constexpr const char* kTarget = "tessaly::mission_engine::ollama_brain";

// The one member of the generate reply that planning needs; the others are skipped.
struct GenerateReply {
  std::string response;
};

constexpr auto json_record(json::Of<GenerateReply>) {
  return json::record("GenerateReply", json::field("response", &GenerateReply::response));
}

// The whole reply body, refused as soon as it passes `kMaxReplyBytes`: the caller holds the
// mission-engine lock, so a runaway server must not grow memory without end. Dropping the
// response on refusal stops the transfer.
boost::asio::awaitable<Result<std::string>> read_bounded(http_client::Response& response) {
  std::string bytes;
  for (;;) {
    auto piece = co_await response.next_piece();
    if (!piece) co_return tl::unexpected(std::move(piece).error());
    if (!*piece) break;
    if ((*piece)->size() > kMaxReplyBytes - bytes.size()) {
      co_return fail(fmt::format("response body larger than {} bytes", kMaxReplyBytes));
    }
    bytes += **piece;
  }
  co_return http_client::decode_text(bytes, response.content_type());
}

// Message and causes on one line: the planner logs only the message.
std::string flatten(const Error& e) {
  std::string text = e.message();
  for (const auto& cause : e.causes()) {
    text += ": ";
    text += cause;
  }
  return text;
}

}  // namespace

OllamaBrain::OllamaBrain(const boost::asio::any_io_executor& executor)
    : OllamaBrain(executor, OllamaOptions{}) {}

OllamaBrain::OllamaBrain(const boost::asio::any_io_executor& executor, OllamaOptions options)
    : client_(http_client::Client::create(executor, {.timeout = options.total_timeout,
                                                     .connect_timeout = options.connect_timeout})),
      url_(fmt::format("http://{}:{}/api/generate", options.host, options.port)),
      model_(kOllamaModel) {}

OllamaBrain::~OllamaBrain() = default;

boost::asio::awaitable<Result<std::string>> OllamaBrain::generate(std::string prompt) const {
  auto failed = [](const std::string& why) {
    return fail(fmt::format("Ollama generation failed: {}", why));
  };
  if (!client_) co_return failed(flatten(client_.error()));
  auto request = http_client::Request::post(url_);
  request.json_body(generate_request_body(model_, prompt));
  auto response = co_await (*client_)->send(std::move(request));
  if (!response) co_return failed(flatten(response.error()));
  auto body = co_await read_bounded(*response);
  if (!body) co_return failed(flatten(body.error()));
  if (!response->is_success()) {
    // The server's own answer says why; an empty one leaves only the status.
    co_return failed(body->empty() ? response->status_text() : *body);
  }
  auto reply = json::read<GenerateReply>(*body, json::kStrictObjects);
  if (!reply) co_return failed(reply.error().message());
  co_return std::move(reply->response);
}

boost::asio::awaitable<Result<std::vector<SubTask>>> OllamaBrain::decompose_mission(
    std::string mission) const {
  TLOG_INFO(kTarget, "OllamaBrain decomposing mission: {}", mission);
  auto answer = co_await generate(decomposition_prompt(mission));
  if (!answer) co_return fail(std::move(answer.error()));
  co_return read_decomposition(*answer, new_task_prefix());
}

boost::asio::awaitable<Result<std::string>> OllamaBrain::think(std::string prompt) const {
  co_return co_await generate(std::move(prompt));
}

}  // namespace tessaly::mission_engine
