// Writing JSON text: invalid UTF-8 in a string becomes U+FFFD instead of an exception, so a
// record with odd bytes is still written whole.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/utf8.h"

namespace tessaly::json {

template <typename Json>
std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <typename Json>
std::string pretty(const Json& value, int indent = 2) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// Appends `text` as a JSON string literal, byte for byte what `compact` writes for it, without
// building a value: for answers written straight into their body.
inline void append_quoted(std::string& out, std::string_view text) {
  if (!utf8::is_valid(text)) {
    out += compact(nlohmann::json(std::string(text)));
    return;
  }
  constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    if (const std::string_view escape = utf8::short_escape(c); !escape.empty()) {
      out += escape;
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

// Appends a map of texts as a JSON object, members in the map's order (a std::map's is the
// order `compact` sorts them in).
template <typename Map>
void append_text_object(std::string& out, const Map& members) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out += ',';
    first = false;
    append_quoted(out, key);
    out += ':';
    append_quoted(out, value);
  }
  out += '}';
}

}  // namespace tessaly::json
