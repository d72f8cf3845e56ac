// Strict decoding of a 2 MiB ChatRequest body, the largest body the server reads, as the chat
// route decodes it (content-type check, then the strict reader into the record). Target: 5 ms.
// Baseline in the same loop: nlohmann::json parsing the same bytes into a generic value and
// taking the message out.
#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "interface/server/decode.h"
#include "interface/server/records.h"

namespace {

namespace server = tessaly::interface::server;
using Clock = std::chrono::steady_clock;

constexpr double kTargetMs = 5.0;

// A message of prose with the escapes a pasted document brings: quotes, line breaks, tabs,
// backslashes and \u escapes, padded to exactly the body limit.
std::string chat_body() {
  const std::string head = R"({"message":")";
  const std::string tail = R"(","session_id":"bench-session","model":null,"task_type":"code"})";
  const std::string piece =
      R"(Line of a pasted file: \"quoted\" text,\ttabs, a path C:\\dir\\file and caf\u00e9.\n)";
  std::string message;
  const std::size_t room = server::kMaxBodyBytes - head.size() - tail.size();
  while (message.size() + piece.size() <= room) message += piece;
  message.append(room - message.size(), 'x');
  return head + message + tail;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_DecodeChatRequest2MiB(benchmark::State& state) {
  server::Request request;
  request.method = "POST";
  request.target = "/chat";
  request.headers = {{"content-type", "application/json"}};
  request.body = chat_body();
  if (request.body.size() != server::kMaxBodyBytes) {
    state.SkipWithError("body is not 2 MiB");
    return;
  }
  Clock::duration in_decode{};
  Clock::duration in_baseline{};
  bool ok = true;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto decoded = server::decode_json<server::ChatRequest>(request);
    const auto t1 = Clock::now();
    ok = ok && decoded.has_value();
    benchmark::DoNotOptimize(decoded);

    const auto t2 = Clock::now();
    auto value = nlohmann::json::parse(request.body);
    auto message = value.at("message").get<std::string>();
    const auto t3 = Clock::now();
    benchmark::DoNotOptimize(message);

    in_decode += t1 - t0;
    in_baseline += t3 - t2;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  if (!ok) state.SkipWithError("the body did not decode");
  const double rounds = static_cast<double>(state.iterations());
  const double decode_ms = ms(in_decode) / rounds;
  const double baseline_ms = ms(in_baseline) / rounds;
  state.counters["decode_ms"] = decode_ms;
  state.counters["target_ms"] = kTargetMs;
  state.counters["of_target"] = decode_ms / kTargetMs;
  state.counters["nlohmann_ms"] = baseline_ms;
  state.counters["over_nlohmann"] = decode_ms / baseline_ms;
}
BENCHMARK(BM_DecodeChatRequest2MiB)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

}  // namespace
