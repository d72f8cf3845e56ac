// One console frame from a state and a screen size drawn from the input. The frame is a well
// formed grid (every wide glyph with its continuation cell, no control character, nothing but
// marks after a cell's first code point), it is the same when drawn over an older frame, and
// it diffs to nothing against itself.
//
// Input: width, height, flags (tab in the low three bits, help in bit 3), scroll offset, gauge
// per cent (two bytes), one eight-byte figure for the economy, then pieces ended by a zero
// byte, each a field selector byte and its text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "check.h"
#include "common/utf8.h"
#include "interface/tui/cells.h"
#include "interface/tui/render.h"

namespace {

using tessaly::tui::Buffer;
using tessaly::tui::ConsoleState;
using tessaly::tui::decode;
using tessaly::tui::glyph_width;

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
};

// The text up to the first `sep` and what follows it.
std::pair<std::string, std::string> split(std::string_view text, char sep) {
  const auto i = text.find(sep);
  if (i == std::string_view::npos) return {std::string(text), {}};
  return {std::string(text.substr(0, i)), std::string(text.substr(i + 1))};
}

// Four fields split at tabs, the last one taking the rest.
std::array<std::string, 4> row_of(std::string_view text) {
  std::array<std::string, 4> row;
  for (std::size_t k = 0; k < row.size(); ++k) {
    const auto i = k + 1 < row.size() ? text.find('\t') : std::string_view::npos;
    row[k] = text.substr(0, i);
    if (i == std::string_view::npos) break;
    text.remove_prefix(i + 1);
  }
  return row;
}

void add_piece(ConsoleState& s, std::uint8_t selector, std::string_view text, double figure) {
  switch (selector % 12) {
    case 0:
      s.chat_lines.push_back({"You", std::string(text)});
      break;
    case 1:
      s.chat_lines.push_back({"Tessaly", std::string(text)});
      break;
    case 2:
      s.chat_lines.push_back({"System", std::string(text)});
      break;
    case 3: {
      auto [sender, line] = split(text, ':');
      s.chat_lines.push_back({std::move(sender), std::move(line)});
      break;
    }
    case 4:
      s.input_line = text;
      break;
    case 5:
      s.status_text = text;
      break;
    case 6:
      s.swarm_cache.swarm_state_text = text;
      break;
    case 7:
      s.mesh_cache.registry_summary = text;
      break;
    case 8:
      s.swarm_cache.peer_rows.push_back(row_of(text));
      break;
    case 9:
      s.mesh_cache.model_rows.push_back(row_of(text));
      break;
    case 10:
      s.econ_cache.allocations.emplace_back(std::string(text), figure);
      break;
    default:
      s.activities.emplace_back(text);
      break;
  }
}

ConsoleState state_of(Reader& in, int& width, int& height) {
  ConsoleState s;
  s.chat_lines.clear();
  width = 1 + in.byte() % 128;
  height = 1 + in.byte() % 64;
  const std::uint8_t flags = in.byte();
  s.selected_tab = flags & 7U;
  s.show_help = (flags & 8U) != 0;
  const std::uint8_t scroll = in.byte();
  s.scroll_offset = scroll == 0xff ? std::numeric_limits<std::uint64_t>::max() : scroll;
  const unsigned high = in.byte();
  s.econ_cache.allocation_percent = static_cast<std::uint16_t>(high << 8U | in.byte());
  std::uint64_t bits = 0;
  for (int k = 0; k < 8; ++k) bits = bits << 8U | in.byte();
  double figure = 0;
  std::memcpy(&figure, &bits, sizeof figure);
  auto& e = s.econ_cache;
  e.credits_generated = e.avg_roi = e.micro_revenue = figure;
  e.credits_spent = e.costs = -figure;
  e.credits_available = e.net = figure * 2;
  e.active_allocations = e.roi_projects = bits >> 48U;
  s.swarm_cache.known_peer_count = bits & 0xffffU;
  s.mesh_cache.model_count = bits;
  while (in.at < in.size) {
    const std::uint8_t selector = in.byte();
    const std::size_t begin = in.at;
    while (in.at < in.size && in.data[in.at] != 0) ++in.at;
    add_piece(s, selector,
              std::string_view(reinterpret_cast<const char*>(in.data) + begin, in.at - begin),
              figure);
    ++in.at;  // the zero byte
  }
  return s;
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp < 0xa0); }

void check_frame(const Buffer& b) {
  for (int y = 0; y < b.height(); ++y) {
    for (int x = 0; x < b.width(); ++x) {
      const std::string& glyph = b.at(x, y).glyph;
      if (glyph.empty()) {
        // The right half of the wide glyph to its left.
        FUZZ_CHECK(x > 0 && !b.at(x - 1, y).glyph.empty());
        FUZZ_CHECK(glyph_width(decode(b.at(x - 1, y).glyph)[0]) == 2);
        continue;
      }
      FUZZ_CHECK(tessaly::utf8::is_valid(glyph));
      const std::u32string cps = decode(glyph);
      FUZZ_CHECK(!is_control(cps[0]));
      const int w = glyph_width(cps[0]);
      FUZZ_CHECK(w == 1 || w == 2);
      for (std::size_t k = 1; k < cps.size(); ++k) FUZZ_CHECK(glyph_width(cps[k]) == 0);
      if (w == 2) FUZZ_CHECK(x + 1 < b.width() && b.at(x + 1, y).glyph.empty());
    }
  }
}

bool same(const Buffer& a, const Buffer& b) {
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      if (a.at(x, y) != b.at(x, y)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  int width = 0;
  int height = 0;
  const ConsoleState state = state_of(in, width, height);

  Buffer fresh(width, height);
  tessaly::tui::render(state, fresh);
  check_frame(fresh);
  FUZZ_CHECK(tessaly::tui::diff(fresh, fresh).empty());

  // The console draws into the older of two kept buffers: whatever that held must not show.
  ConsoleState other;
  other.selected_tab = static_cast<std::uint8_t>((state.selected_tab + 1) % 5);
  other.show_help = !state.show_help;
  other.chat_lines.push_back({"Tessaly", "中文 🔄 and words"});
  Buffer reused(width, height);
  tessaly::tui::render(other, reused);
  tessaly::tui::render(state, reused);
  FUZZ_CHECK(same(reused, fresh));
  return 0;
}
