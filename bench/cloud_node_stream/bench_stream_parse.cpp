// Parsing a 10 MB streamed body fed in 1 KB pieces: the figure to compare is bytes/s.
#include <benchmark/benchmark.h>

#include <string>

#include "cloud_node/event_stream.h"

namespace {

using tessaly::cloud_node::EventStreamParser;

// Typical chunks with short multi-byte tokens, as endpoints send them.
std::string make_body(std::size_t size) {
  std::string body;
  std::size_t i = 0;
  // Whole chunks are appended until the size is reached, so the body overshoots it by up to one
  // chunk before the closing `[DONE]` line is added.
  while (body.size() < size) {
    body += R"(data: {"id":"chatcmpl-123","object":"chat.completion.chunk","created":1767225600,)"
            R"("model":"llama3.2:1b","choices":[{"index":0,"delta":{"content":"tok)";
    body += std::to_string(i++);
    // The escaped pair of bytes is one multi-byte character, so token text is not plain ASCII.
    body += " caf\xC3\xA9\"},\"finish_reason\":null}]}\n\n";
  }
  body += "data: [DONE]\n\n";
  return body;
}

void BM_ParseBody(benchmark::State& state) {
  const std::string body = make_body(std::size_t{10} * 1024 * 1024);
  const auto piece = static_cast<std::size_t>(state.range(0));
  std::size_t tokens = 0;
  for (auto _ : state) {
    EventStreamParser parser;
    // The last piece may be shorter, since `substr` clamps at the end; 10 MiB in 1,024-byte pieces
    // is about 10,240 feeds.
    for (std::size_t off = 0; off < body.size() && !parser.ended(); off += piece) {
      parser.feed(std::string_view(body).substr(off, piece));
      // Every item ready after a piece is taken before the next piece is fed.
      while (auto item = parser.next()) {
        benchmark::DoNotOptimize(item->text.data());
        ++tokens;
      }
    }
  }
  // Bytes count the whole body each iteration, even if the parser ended early.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["tokens"] = static_cast<double>(tokens) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ParseBody)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace
