// Console costs: render + diff of one frame per tab at 80x24 and 250x70 (25 transcript entries
// of 200 bytes, 1,000 activities, 1,000 peers), each beside a baseline timed in the same run (a
// copy of a buffer of the same size), with the bytes an unchanged frame and a one-cell change
// emit; and the input decoder's throughput beside a plain byte scan of the same input.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>

#include "interface/tui/cells.h"
#include "interface/tui/input.h"
#include "interface/tui/render.h"

namespace {

using namespace tessaly::tui;
using Clock = std::chrono::steady_clock;

ConsoleState loaded_state(std::uint8_t tab) {
  ConsoleState s;
  s.selected_tab = tab;
  for (int i = 0; i < 25; ++i) {
    s.chat_lines.push_back({i % 2 == 0 ? "You" : "Tessaly", std::string(190, 'w') + " end words"});
  }
  for (int i = 0; i < 1000; ++i) {
    s.activities.push_back("🔄 Swarm discovery triggered (Ctrl+D) " + std::to_string(i));
    s.swarm_cache.peer_rows.push_back({"peer-" + std::to_string(i), "Desktop",
                                       i % 3 == 0 ? "Online" : "Offline",
                                       "inference, memory_storage"});
  }
  s.swarm_cache.known_peer_count = 1000;
  for (int i = 0; i < 5; ++i) {
    s.mesh_cache.model_rows.push_back(
        {"Model " + std::to_string(i), "Available", "0 req, 0% fail", "0ms avg"});
  }
  s.econ_cache.allocation_percent = 60;
  return s;
}

void BM_Frame(benchmark::State& st) {
  const auto tab = static_cast<std::uint8_t>(st.range(0));
  const int w = static_cast<int>(st.range(1));
  const int h = static_cast<int>(st.range(2));
  const ConsoleState s = loaded_state(tab);
  Buffer shown(w, h);
  render(s, shown);
  double frame_ns = 0;
  double base_ns = 0;
  std::size_t bytes = 0;
  // The loop keeps two buffers and draws into the older one, as the console does.
  Buffer next(w, h);
  Buffer copy(w, h);
  for (auto _ : st) {
    const auto t0 = Clock::now();
    render(s, next);
    const std::string out = diff(shown, next);
    benchmark::DoNotOptimize(out.data());
    bytes = out.size();
    const auto t1 = Clock::now();
    copy = next;  // baseline: one copy of a frame into a buffer of the same size
    benchmark::DoNotOptimize(copy.at(0, 0));
    const auto t2 = Clock::now();
    frame_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    base_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  Buffer changed = shown;
  changed.put(w / 2, h / 2, U'#', Style{Color::kWhite, Color::kDarkGrey, false}, w);
  const auto n = static_cast<double>(st.iterations());
  st.counters["frame_us"] = frame_ns / n / 1000;
  st.counters["baseline_copy_us"] = base_ns / n / 1000;
  st.counters["ratio"] = base_ns > 0 ? frame_ns / base_ns : 0;
  st.counters["unchanged_bytes"] = static_cast<double>(bytes);
  st.counters["one_cell_bytes"] = static_cast<double>(diff(shown, changed).size());
}
BENCHMARK(BM_Frame)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {80}, {24}})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {250}, {70}})
    ->Unit(benchmark::kMicrosecond);

void BM_Decoder(benchmark::State& st) {
  std::string input;
  while (input.size() < (1 << 20)) {
    input += "hello é 🔄\x1b[A\x1b[1;5D\x1b[<0;10;5M\x1b[15~\r\x7f\x1bOP";
  }
  double decode_ns = 0;
  double base_ns = 0;
  for (auto _ : st) {
    const auto t0 = Clock::now();
    InputDecoder d;
    std::vector<KeyEvent> keys;
    keys.reserve(input.size());
    // Reads of 4 KiB, as the terminal gives them.
    for (std::size_t i = 0; i < input.size(); i += 4096) {
      d.feed(std::string_view(input).substr(i, 4096), keys);
    }
    benchmark::DoNotOptimize(keys.data());
    const auto t1 = Clock::now();
    // baseline: one scan for ESC over the same bytes
    std::size_t escapes = 0;
    for (const char* p = input.data();
         (p = static_cast<const char*>(std::memchr(p, 0x1b, input.size() - (p - input.data())))) !=
         nullptr;
         ++p) {
      ++escapes;
    }
    benchmark::DoNotOptimize(escapes);
    const auto t2 = Clock::now();
    decode_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    base_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  const auto n = static_cast<double>(st.iterations());
  st.counters["decode_MBps"] = static_cast<double>(input.size()) * n / (decode_ns / 1e9) / 1e6;
  st.counters["baseline_scan_MBps"] = static_cast<double>(input.size()) * n / (base_ns / 1e9) / 1e6;
  st.counters["ratio"] = decode_ns > 0 ? base_ns / decode_ns : 0;
  st.SetBytesProcessed(static_cast<std::int64_t>(input.size()) * st.iterations());
}
BENCHMARK(BM_Decoder)->Unit(benchmark::kMillisecond);

}  // namespace
