/*
 * Checks that every field the config schema describes survives a round trip through the TOML
 * writer and reader. Varier walks Schema<R>::fields() recursively and gives each field a value
 * that differs both from its default and from the other fields. The record is then written with
 * to_toml_pretty, read back with from_toml_str, and compared with the varied one; differences
 * lists the dotted paths of any fields that changed. Finally the record that was read back is
 * written again, and the output must match the first text byte for byte.
 */
#include "config/fields.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "config/config.h"

namespace tessaly::config {
namespace {

using detail::FieldType;
using detail::Record;
using detail::Schema;

std::string join(std::string_view path, std::string_view key) {
  // An empty path gives the bare key: join("", "server") is "server", while join("server", "port")
  // is "server.port".
  return path.empty() ? std::string(key) : std::string(path) + "." + std::string(key);
}

// Gives every field the table describes a value of its own that differs from the built-in
// default, walking the same descriptions as the reader and the writer. Texts cycle through the
// writer's string forms; integers run down from their width's largest value. Distinct values
// catch a field written under another field's key.
class Varier {
 public:
  template <typename R>
  void vary(R& record, const std::string& path) {
    // base keeps the defaults of R, so each varied field can be compared with its own default.
    const R base{};
    for (const auto& f : Schema<R>::fields()) {
      const std::string at = join(path, f.key);
      std::visit(
          [&](auto member) {
            using T = FieldType<R, decltype(member)>;
            // Each member pointer in the field table is applied to the record to reach the field
            // it names.
            T& value = record.*member;
            if constexpr (std::is_same_v<T, std::string> ||
                          std::is_same_v<T, std::optional<std::string>>) {
              value = next_text();
            } else if constexpr (std::is_same_v<T, bool>) {
              // A bool has only two values, so it is simply flipped from its default.
              value = !(base.*member);
            } else if constexpr (std::is_integral_v<T>) {
              // Integers count down from the maximum of the width in the table, so the first
              // integer field gets max, the next max - 1, and so on. This keeps every integer
              // field distinct and within range.
              value = static_cast<T>(f.width.max - next_number());
            } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
              value = {next_text(), next_text(), next_text()};
            } else if constexpr (std::is_same_v<T, std::vector<EndpointConfig>>) {
              // Two endpoints are made, each varied under its own indexed path such as
              // "llm.endpoints[0]".
              value.assign(2, EndpointConfig{});
              for (std::size_t i = 0; i < value.size(); ++i) {
                vary(value[i], at + "[" + std::to_string(i) + "]");
              }
            } else {
              // Any other field type must be a nested record; a new field type that none of the
              // branches handles stops the build here.
              static_assert(Record<T>);
              vary(value, at);
            }
            // A field that still equals its default would let a lost write go unnoticed.
            EXPECT_NE(value, base.*member) << at << " kept its default";
          },
          f.member);
    }
  }

 private:
  std::string next_text() {
    static constexpr std::string_view kForms[] = {
        "plain",          "tab\there",   R"(C:\back\slash)", R"(say "hi")",
        R"(it's "both")", "line\nfeed",  "cr\rhere",         "caf\xC3\xA9 \xF0\x9F\x9C\x9B",
        R"(""" ''' \)",   "ctl\x01\x7F", "lf \"\"\"'''\\\n",
    };
    const std::string_view form = kForms[texts_ % std::size(kForms)];
    // The counter suffix makes each text unique even when a form comes round again, since the
    // twelfth text reuses the first form with 11 appended.
    return std::string(form) + std::to_string(texts_++);
  }
  std::uint64_t next_number() { return numbers_++; }

  int texts_ = 0;
  std::uint64_t numbers_ = 0;
};

// The dotted paths of the fields whose values differ, for a readable failure.
template <typename R>
void differences(const R& a, const R& b, const std::string& path, std::vector<std::string>& out) {
  for (const auto& f : Schema<R>::fields()) {
    const std::string at = join(path, f.key);
    std::visit(
        [&](auto member) {
          using T = FieldType<R, decltype(member)>;
          if constexpr (Record<T>) {
            differences(a.*member, b.*member, at, out);
          } else if constexpr (std::is_same_v<T, std::vector<EndpointConfig>>) {
            const auto& x = a.*member;
            const auto& y = b.*member;
            // Lists of different lengths are reported once, under the list's own path.
            if (x.size() != y.size()) {
              out.push_back(at);
              return;
            }
            for (std::size_t i = 0; i < x.size(); ++i) {
              differences(x[i], y[i], at + "[" + std::to_string(i) + "]", out);
            }
          } else if (a.*member != b.*member) {
            out.push_back(at);
          }
        },
        f.member);
  }
}

TEST(FieldTable, EveryFieldRoundTripsThroughTheWriter) {
  TessalyConfig varied;
  Varier varier;
  varier.vary(varied, "");

  auto text = varied.to_toml_pretty();
  ASSERT_TRUE(text.has_value()) << text.error().message();
  auto back = TessalyConfig::from_toml_str(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message() << "\n" << *text;

  std::vector<std::string> lost;
  differences(*back, varied, "", lost);
  EXPECT_TRUE(lost.empty()) << ::testing::PrintToString(lost) << "\n" << *text;
  EXPECT_EQ(*back, varied);

  auto again = back->to_toml_pretty();
  ASSERT_TRUE(again.has_value());
  // Writing the record that was read back must give the same text, so the writer's output does not
  // drift from one round trip to the next.
  EXPECT_EQ(*again, *text);
}

}  // namespace
}  // namespace tessaly::config
