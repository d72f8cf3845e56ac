// Strict JSON reader: decodes described C++ records straight from bytes in one pass, with no
// intermediate document, and reports the first problem with its member path and position.
//
// A record is described once, next to its struct, by a `json_record` function found by
// argument-dependent lookup; an enumeration of unit variants by a `json_enum` function:
//
//   struct Usage {
//     std::uint32_t prompt_tokens = 0;
//     std::uint32_t completion_tokens = 0;
//     std::optional<std::string> note;  // std::optional members are optional, all others required
//   };
//   constexpr auto json_record(json::Of<Usage>) {
//     return json::record("Usage",  // texts "struct Usage" and "struct Usage with 3 elements"
//                         json::field("prompt_tokens", &Usage::prompt_tokens),
//                         json::field("completion_tokens", &Usage::completion_tokens),
//                         json::field("note", &Usage::note));
//   }
//   enum class Role { kUser, kAssistant };
//   constexpr auto json_enum(json::Of<Role>) {
//     return json::enumeration<Role>("Role",
//                                    {{"user", Role::kUser}, {"assistant", Role::kAssistant}});
//   }
//
// Reading:
//   Result<Usage> usage = json::read<Usage>(bytes);  // stored records, model and plan replies
//   auto body = json::read_detailed<ChatRequest>(bytes, json::kRequestBody);
//   if (!body) body.error().kind ...;  // kData: 422, else 400; text_with_path() for the body
//   Result<nlohmann::json> value = json::parse_value(bytes);  // any value, same rules
//   json::enum_name(Role::kUser) == "user"; json::enum_value<Role>("user") == Role::kUser;
//
// Member types: std::string, bool, std::int8_t..std::int64_t, std::uint8_t..std::uint64_t, float,
// double, Timestamp (RFC 3339 text, any offset), described records and enumerations,
// nlohmann::json (any value), std::optional<T>, std::vector<T>, and std::map / std::unordered_map
// from std::string to T, nested freely.
//
// Reading rules: a record is an object or an array of its values in declared order (only an
// object with `Records::kObjectOnly`); unknown members are skipped (their syntax is still
// checked); a declared member given twice fails with "duplicate field `x`"; the first absent
// required member in declared order with "missing field `x`"; an optional member absent or null
// is unset; integers must be integer literals within the member's width. Messages end in
// " at line L column C" (line from 1, column = bytes consumed on that line).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/time_text.h"

namespace tessaly::json {

// What went wrong: bad syntax, input ending early, or valid JSON of the wrong shape. An HTTP body
// answers 400 for the first two and 422 for the last.
enum class ErrorKind { kSyntax, kEof, kData };

struct ReadError {
  ErrorKind kind = ErrorKind::kSyntax;
  // Member path of the value at fault ("choices[0].message"), empty for the record as a whole.
  std::string path;
  // The message proper, e.g. "missing field `id`".
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // "message at line L column C".
  std::string text() const;
  // "path: message at line L column C", without "path: " when the path is empty.
  std::string text_with_path() const;

  friend bool operator==(const ReadError&, const ReadError&) = default;
};

enum class Trailing { kRefuse, kIgnore };
// Whether a record may also come as the array of its values in declared order.
enum class Records { kObjectOrArray, kObjectOnly };

struct ReadOptions {
  // Bytes after the first complete value (other than whitespace): "trailing characters", or not
  // looked at.
  Trailing trailing = Trailing::kRefuse;
  // Whether `read` messages start with the member path ("message: invalid type: ...").
  bool member_path = false;
  // With kObjectOnly an array where a record belongs, at any depth, is "invalid type: sequence,
  // expected struct X".
  Records records = Records::kObjectOrArray;
};

// Stored records, model replies, plan replies, datagrams.
inline constexpr ReadOptions kStrict{Trailing::kRefuse, false};
// HTTP request bodies: trailing bytes ignored, messages carry the member path.
inline constexpr ReadOptions kRequestBody{Trailing::kIgnore, true};
// Replies whose form is fixed as objects (the local model's task list): strict, no array form.
inline constexpr ReadOptions kStrictObjects{Trailing::kRefuse, false, Records::kObjectOnly};

// Tag type for the `json_record` / `json_enum` lookup.
template <typename T>
struct Of {};

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <typename T, typename M>
struct Field {
  // std::optional members may be absent or null.
  static constexpr bool kOptional = detail::IsOptional<M>::value;
  std::string_view name;
  M T::*member;
};

template <typename T, typename M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
  return {name, member};
}

template <typename T, typename... Fs>
struct Record {
  using Type = T;
  static constexpr std::size_t kSize = sizeof...(Fs);
  std::string_view name;
  std::tuple<Fs...> fields;
};

template <typename T, typename... Ms>
constexpr Record<T, Field<T, Ms>...> record(std::string_view name, Field<T, Ms>... fields) {
  return {name, std::tuple<Field<T, Ms>...>(fields...)};
}

template <typename E>
struct Variant {
  std::string_view name;
  E value;
};

template <typename E, std::size_t N>
struct Enumeration {
  std::string_view name;
  std::array<Variant<E>, N> variants;
};

template <typename E, std::size_t N>
constexpr Enumeration<E, N> enumeration(std::string_view name, const Variant<E> (&variants)[N]) {
  Enumeration<E, N> e{name, {}};
  for (std::size_t i = 0; i < N; ++i) e.variants[i] = variants[i];
  return e;
}

template <typename T>
concept DescribedRecord = requires {
  json_record(Of<T>{});
};
template <typename E>
concept DescribedEnum = std::is_enum_v<E> && requires {
  json_enum(Of<E>{});
};

// JSON text of an enumeration value (its variant name); empty for a value not in the table.
template <DescribedEnum E>
constexpr std::string_view enum_name(E value) {
  constexpr auto kEnum = json_enum(Of<E>{});
  for (const auto& v : kEnum.variants) {
    if (v.value == value) return v.name;
  }
  return {};
}

// The value whose variant name is exactly `name`.
template <DescribedEnum E>
constexpr std::optional<E> enum_value(std::string_view name) {
  constexpr auto kEnum = json_enum(Of<E>{});
  for (const auto& v : kEnum.variants) {
    if (v.name == name) return v.value;
  }
  return std::nullopt;
}

namespace detail {

class ReaderAccess;

// The byte cursor shared by all decoders. Every operation returns false after recording the
// first error; nothing is read after that.
class Reader {
 public:
  enum class Step { kItem, kEnd, kError };
  enum class Null { kNull, kValue, kError };

  explicit Reader(std::string_view input, Records records = Records::kObjectOrArray)
      : input_(input), records_(records) {}

  bool takes_positional_records() const { return records_ == Records::kObjectOrArray; }

  // Next byte after whitespace, or -1 at the end; consumes only the whitespace.
  int peek() {
    while (pos_ < input_.size()) {
      const char c = input_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++pos_;
    }
    return -1;
  }

  // Containers. `open` consumes the bracket after the nesting check; `close` balances it.
  bool open();
  void close() { --depth_; }
  // Before each member: consumes the separator and the key (decoded, valid UTF-8), not the
  // colon. kEnd consumes the closing brace.
  Step next_member(bool& first, std::string_view& key);
  bool colon();
  // Before each element: consumes the separator; kEnd consumes the closing bracket.
  Step next_element(bool& first);
  // After the last positional value of a record: the closing bracket must follow.
  bool end_positional();

  // Primitives; each checks the kind and reports a mismatch against `expected`.
  bool read_string(std::string& out, std::string_view expected);
  // The string stays valid until the next read.
  bool read_string_view(std::string_view& out, std::string_view expected);
  bool read_bool(bool& out);
  bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                   std::string_view expected);
  bool read_double(double& out, std::string_view expected);
  bool read_time(Timestamp& out);
  bool read_any(nlohmann::json& out);
  Null read_null();
  bool skip_value();

  // Errors. `invalid_type` consumes the offending token and names it; the expectation is
  // `expected` followed by `name`.
  bool invalid_type(std::string_view expected, std::string_view name = {});
  bool unknown_variant(std::string_view text, const std::string_view* names, std::size_t count);
  bool duplicate_field(std::string_view name);
  bool missing_field(std::string_view name);
  bool invalid_length(std::size_t found, std::string_view record_name, std::size_t size);
  // After the whole value: only whitespace may follow.
  bool finish();

  // Member paths: a value read between enter() and leave() gets `key` or "[index]" prepended to
  // the path of an error raised inside it.
  void enter() { ++value_depth_; }
  bool leave(bool ok, std::string_view key) {
    if (!ok && error_depth_ >= value_depth_) add_segment(false, key);
    --value_depth_;
    return ok;
  }
  bool leave(bool ok, std::size_t index) {
    if (!ok && error_depth_ >= value_depth_) add_index_segment(index);
    --value_depth_;
    return ok;
  }

  ReadError take_error();

 private:
  friend class ReaderAccess;
  void add_segment(bool index, std::string_view text);
  void add_index_segment(std::size_t index);

  std::string_view input_;
  Records records_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::size_t value_depth_ = 0;
  std::size_t error_depth_ = 0;
  ReadError error_;
  std::vector<std::pair<bool, std::string>> segments_;  // innermost first
  std::string scratch_;
  std::string stack_;
};

template <typename T>
struct Codec;

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& out) { return r.read_string(out, "a string"); }
};

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& out) { return r.read_bool(out); }
};

template <typename T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
         !std::is_same_v<T, char>) struct Codec<T> {
  static bool read(Reader& r, T& out) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t v = 0;
      if (!r.read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                         integer_name<T>())) {
        return false;
      }
      out = static_cast<T>(v);
    } else {
      std::uint64_t v = 0;
      if (!r.read_unsigned(v, std::numeric_limits<T>::max(), integer_name<T>())) return false;
      out = static_cast<T>(v);
    }
    return true;
  }
};

template <>
struct Codec<double> {
  static bool read(Reader& r, double& out) { return r.read_double(out, "f64"); }
};

template <>
struct Codec<float> {
  static bool read(Reader& r, float& out) {
    double v = 0;
    if (!r.read_double(v, "f32")) return false;
    out = static_cast<float>(v);
    return true;
  }
};

template <>
struct Codec<Timestamp> {
  static bool read(Reader& r, Timestamp& out) { return r.read_time(out); }
};

template <>
struct Codec<nlohmann::json> {
  static bool read(Reader& r, nlohmann::json& out) { return r.read_any(out); }
};

template <typename T>
struct Codec<std::optional<T>> {
  static bool read(Reader& r, std::optional<T>& out) {
    switch (r.read_null()) {
      case Reader::Null::kNull:
        out.reset();
        return true;
      case Reader::Null::kError:
        return false;
      case Reader::Null::kValue:
        break;
    }
    return Codec<T>::read(r, out.emplace());
  }
};

template <typename T>
struct Codec<std::vector<T>> {
  static bool read(Reader& r, std::vector<T>& out) {
    if (r.peek() != '[') return r.invalid_type("a sequence");
    if (!r.open()) return false;
    out.clear();
    bool first = true;
    for (std::size_t i = 0;; ++i) {
      switch (r.next_element(first)) {
        case Reader::Step::kError:
          return false;
        case Reader::Step::kEnd:
          r.close();
          return true;
        case Reader::Step::kItem:
          break;
      }
      r.enter();
      if constexpr (std::is_same_v<T, bool>) {  // no references into std::vector<bool>
        bool b = false;
        if (!r.leave(Codec<bool>::read(r, b), i)) return false;
        out.push_back(b);
      } else {
        if (!r.leave(Codec<T>::read(r, out.emplace_back()), i)) return false;
      }
    }
  }
};

template <typename MapT>
struct MapCodec {
  static bool read(Reader& r, MapT& out) {
    if (r.peek() != '{') return r.invalid_type("a map");
    if (!r.open()) return false;
    out.clear();
    bool first = true;
    std::string_view key_view;
    for (;;) {
      switch (r.next_member(first, key_view)) {
        case Reader::Step::kError:
          return false;
        case Reader::Step::kEnd:
          r.close();
          return true;
        case Reader::Step::kItem:
          break;
      }
      std::string key(key_view);
      if (!r.colon()) return false;
      typename MapT::mapped_type value{};
      r.enter();
      if (!r.leave(Codec<typename MapT::mapped_type>::read(r, value), key)) return false;
      out.insert_or_assign(std::move(key), std::move(value));
    }
  }
};

template <typename V>
struct Codec<std::map<std::string, V>> : MapCodec<std::map<std::string, V>> {};
template <typename V>
struct Codec<std::unordered_map<std::string, V>> : MapCodec<std::unordered_map<std::string, V>> {};

template <DescribedEnum E>
struct Codec<E> {
  static constexpr auto kEnum = json_enum(Of<E>{});
  static constexpr auto kNames = [] {
    std::array<std::string_view, kEnum.variants.size()> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = kEnum.variants[i].name;
    return names;
  }();

  static bool read(Reader& r, E& out) {
    if (r.peek() != '"') return r.invalid_type("enum ", kEnum.name);
    std::string_view text;
    if (!r.read_string_view(text, {})) return false;
    for (const auto& v : kEnum.variants) {
      if (v.name == text) {
        out = v.value;
        return true;
      }
    }
    return r.unknown_variant(text, kNames.data(), kNames.size());
  }
};

template <DescribedRecord T>
struct Codec<T> {
  static constexpr auto kRecord = json_record(Of<T>{});
  static constexpr std::size_t kSize = decltype(kRecord)::kSize;
  static_assert(kSize <= 64, "records have at most 64 fields");

  template <std::size_t I>
  static bool read_field(Reader& r, T& out) {
    const auto& f = std::get<I>(kRecord.fields);
    using M = std::remove_cvref_t<decltype(out.*(f.member))>;
    return Codec<M>::read(r, out.*(f.member));
  }

  // Reads field `index` (known to be below kSize).
  template <std::size_t... I>
  static bool read_field_at(Reader& r, T& out, std::size_t index, std::index_sequence<I...>) {
    bool ok = false;
    ((index == I ? void(ok = read_field<I>(r, out)) : void()), ...);
    return ok;
  }

  // Member names in declared order.
  static constexpr auto kNames =
      std::apply([](const auto&... f) { return std::array<std::string_view, kSize>{f.name...}; },
                 kRecord.fields);

  static std::size_t find(std::string_view key) {
    return static_cast<std::size_t>(std::find(kNames.begin(), kNames.end(), key) - kNames.begin());
  }

  using Fields = std::remove_cvref_t<decltype(kRecord.fields)>;

  template <std::size_t... I>
  static constexpr std::uint64_t required_mask(std::index_sequence<I...>) {
    return ((std::tuple_element_t<I, Fields>::kOptional ? 0 : std::uint64_t{1} << I) | ... | 0);
  }
  static constexpr std::uint64_t kRequired = required_mask(std::make_index_sequence<kSize>{});

  // Optional members that did not appear are unset, whatever the struct's defaults.
  template <std::size_t... I>
  static void reset_absent(T& out, std::uint64_t seen, std::index_sequence<I...>) {
    (
        [&] {
          if constexpr (std::tuple_element_t<I, Fields>::kOptional) {
            if (!(seen >> I & 1)) (out.*(std::get<I>(kRecord.fields).member)).reset();
          }
        }(),
        ...);
  }

  static bool read(Reader& r, T& out) {
    constexpr auto kSeq = std::make_index_sequence<kSize>{};
    const int c = r.peek();
    if (c == '{') {
      if (!r.open()) return false;
      std::uint64_t seen = 0;
      bool first = true;
      std::string_view key;
      for (;;) {
        const Reader::Step step = r.next_member(first, key);
        if (step == Reader::Step::kError) return false;
        if (step == Reader::Step::kEnd) break;
        const std::size_t index = find(key);
        if (index == kSize) {
          if (!r.colon()) return false;
          r.enter();
          if (!r.leave(r.skip_value(), key)) return false;
          continue;
        }
        const std::string_view name = kNames[index];
        if (seen >> index & 1) return r.duplicate_field(name);
        seen |= std::uint64_t{1} << index;
        if (!r.colon()) return false;
        r.enter();
        if (!r.leave(read_field_at(r, out, index, kSeq), name)) return false;
      }
      r.close();
      if (const std::uint64_t missing = kRequired & ~seen; missing != 0) {
        return r.missing_field(kNames[static_cast<std::size_t>(std::countr_zero(missing))]);
      }
      reset_absent(out, seen, kSeq);
      return true;
    }
    if (c == '[' && r.takes_positional_records()) {
      if (!r.open()) return false;
      bool first = true;
      for (std::size_t i = 0; i < kSize; ++i) {
        const Reader::Step step = r.next_element(first);
        if (step == Reader::Step::kError) return false;
        if (step == Reader::Step::kEnd) {
          r.close();
          return r.invalid_length(i, kRecord.name, kSize);
        }
        r.enter();
        if (!r.leave(read_field_at(r, out, i, kSeq), i)) return false;
      }
      r.close();
      return r.end_positional();
    }
    return r.invalid_type("struct ", kRecord.name);
  }
};

}  // namespace detail

// Decodes one `T` from `bytes`; the error keeps its kind, path and position apart.
template <typename T>
tl::expected<T, ReadError> read_detailed(std::string_view bytes, ReadOptions options = kStrict) {
  detail::Reader reader(bytes, options.records);
  T value{};
  if (!detail::Codec<T>::read(reader, value) ||
      (options.trailing == Trailing::kRefuse && !reader.finish())) {
    return tl::unexpected(reader.take_error());
  }
  return value;
}

// Decodes one `T` from `bytes`; the error's message is the reader's full text.
template <typename T>
Result<T> read(std::string_view bytes, ReadOptions options = kStrict) {
  auto value = read_detailed<T>(bytes, options);
  if (!value) {
    return fail(options.member_path ? value.error().text_with_path() : value.error().text());
  }
  return std::move(*value);
}

// Any JSON value, with the same syntax rules and messages (nesting limited to 127 levels).
inline Result<nlohmann::json> parse_value(std::string_view bytes, ReadOptions options = kStrict) {
  return read<nlohmann::json>(bytes, options);
}

}  // namespace tessaly::json
