/*
 * Tests the json reader against records described through json_record and json_enum overloads.
 * Each table case decodes its input with both read and read_detailed, requires the two to agree,
 * and reduces the result to one string: either the decoded value rendered back as ordered JSON, or
 * the error kind followed by read's message. value_of does that rendering by dispatching on
 * record, enumeration, time, generic value, optional, list and map, so expected strings show every
 * declared member, with unset optionals as null. Further tests check the structured error,
 * enumeration lookups and a large body.
 */
#include "common/json_reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tessaly::test_records {

// Records shaped like the system's own: a request body, a model reply, a stored message.
struct ChatRequest {
  // Required: an absent, null or non-string value is a data error, and it is the only member whose
  // absence fails a ChatRequest.
  std::string message;
  std::optional<std::string> session_id;
  std::optional<std::string> model;
  std::optional<std::string> task_type;
};
// Found by argument-dependent lookup on the Of tag, since test_records is an associated namespace
// of its argument. Fields are listed in declaration order, which sets the positions of the array
// form (["hi","s","m","t"] fills message, session_id, model, task_type in turn) and decides which
// missing member is named first.
constexpr auto json_record(json::Of<ChatRequest>) {
  return json::record("ChatRequest", json::field("message", &ChatRequest::message),
                      json::field("session_id", &ChatRequest::session_id),
                      json::field("model", &ChatRequest::model),
                      json::field("task_type", &ChatRequest::task_type));
}

// Both members are required strings; in array form the record is [role, content], for example
// ["user","hi"].
struct ChatMessageApi {
  std::string role;
  std::string content;
};
constexpr auto json_record(json::Of<ChatMessageApi>) {
  return json::record("ChatMessageApi", json::field("role", &ChatMessageApi::role),
                      json::field("content", &ChatMessageApi::content));
}

struct Choice {
  // Unsigned 32-bit, so a negative index such as -3 is reported as an invalid value, not wrapped
  // around.
  std::uint32_t index = 0;
  // A nested record, which may itself arrive in object or array form unless kStrictObjects is
  // used.
  ChatMessageApi message;
  std::optional<std::string> finish_reason;
};
constexpr auto json_record(json::Of<Choice>) {
  return json::record("Choice", json::field("index", &Choice::index),
                      json::field("message", &Choice::message),
                      json::field("finish_reason", &Choice::finish_reason));
}

// All three counts are required, so an empty usage object fails with missing field
// `prompt_tokens`; in array form [1,2,3] fills them in declared order.
struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
};
constexpr auto json_record(json::Of<Usage>) {
  return json::record("Usage", json::field("prompt_tokens", &Usage::prompt_tokens),
                      json::field("completion_tokens", &Usage::completion_tokens),
                      json::field("total_tokens", &Usage::total_tokens));
}

struct Reply {
  std::string id;
  std::uint64_t created = 0;
  // Each element decodes as a Choice, and errors inside one carry paths such as
  // choices[0].message.content.
  std::vector<Choice> choices;
  // Both null and an absent member leave usage unset, but an empty object is an error because
  // Usage requires all of its counts.
  std::optional<Usage> usage;
};
constexpr auto json_record(json::Of<Reply>) {
  return json::record("Reply", json::field("id", &Reply::id),
                      json::field("created", &Reply::created),
                      json::field("choices", &Reply::choices), json::field("usage", &Reply::usage));
}

// Variant texts are matched exactly: the display-style "User" is rejected, and a non-string value
// reports expected enum MessageRole.
enum class MessageRole { kUser, kAssistant, kSystem, kToolCall, kToolResult };
constexpr auto json_enum(json::Of<MessageRole>) {
  return json::enumeration<MessageRole>("MessageRole", {{"user", MessageRole::kUser},
                                                        {"assistant", MessageRole::kAssistant},
                                                        {"system", MessageRole::kSystem},
                                                        {"tool_call", MessageRole::kToolCall},
                                                        {"tool_result", MessageRole::kToolResult}});
}

// With only two variants, the unknown-variant message reads `expected A or B` rather than
// `expected one of`. The texts are capitalised, so "personal" fails.
enum class Tier { kPersonal, kProfessional };
constexpr auto json_enum(json::Of<Tier>) {
  return json::enumeration<Tier>(
      "Tier", {{"Personal", Tier::kPersonal}, {"Professional", Tier::kProfessional}});
}

// One member of any kind, for the per-kind cases.
template <typename V>
struct One {
  // Value-initialised so every V starts from a defined value. One<V> has a single member, so its
  // array form is a one-element list such as [-128], and [] reports `with 1 element`.
  V v{};
};
template <typename V>
constexpr auto json_record(json::Of<One<V>>) {
  // The record name "One" is reported for every V, as in `expected struct One with 1 element`.
  return json::record("One", json::field("v", &One<V>::v));
}

// An optional member with a default of its own.
struct Defaults {
  std::string name;
  // The initialiser of 3 does not survive decoding: an absent level is left unset and prints as
  // null, while a given 7 is read as is.
  std::optional<std::uint8_t> level = 3;
};
constexpr auto json_record(json::Of<Defaults>) {
  return json::record("Defaults", json::field("name", &Defaults::name),
                      json::field("level", &Defaults::level));
}

// A record whose member is a record, for paths through several levels.
struct Outer {
  // Paths through this member read inner.v[0] in object form and inner[0][0] when the One is given
  // as an array, since array elements are named by position.
  One<std::vector<Usage>> inner;
};
constexpr auto json_record(json::Of<Outer>) {
  return json::record("Outer", json::field("inner", &Outer::inner));
}

}  // namespace tessaly::test_records

namespace tessaly {
namespace {

using namespace test_records;
using nlohmann::ordered_json;

// A decoded value as JSON text in declared member order, so a case states what was read.
template <typename T>
ordered_json value_of(const T& v);

// Renders every type that is not an optional, list or map, because ValueOf strips those layers
// first. Records become objects in declared field order, enumerations become their variant text,
// and Timestamp becomes format_rfc3339 text, so 09:30:00.5Z prints as 09:30:00.500Z. A generic
// json value is converted to ordered_json, float is widened to double, and other scalars convert
// directly.
template <typename T>
ordered_json value_of_impl(const T& v) {
  // if constexpr picks one branch at compile time, so only that branch has to be valid for T; the
  // record branch is the only one that recurses.
  if constexpr (json::DescribedRecord<T>) {
    ordered_json out = ordered_json::object();
    constexpr auto kRecord = json_record(json::Of<T>{});
    // A comma fold over the fields tuple visits each descriptor in order. v.*(f.member) reads the
    // member through its pointer-to-member, and the call back into value_of lets optional, list
    // and map members reach their ValueOf specialisations.
    std::apply(
        [&](const auto&... f) { ((out[std::string(f.name)] = value_of(v.*(f.member))), ...); },
        kRecord.fields);
    return out;
  } else if constexpr (json::DescribedEnum<T>) {
    return std::string(json::enum_name(v));
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    return format_rfc3339(v);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    // Dumping and re-parsing converts between the two json types. nlohmann::json keeps object keys
    // sorted, so input keys z, a, n come back in the order a, n, z.
    return ordered_json::parse(v.dump());
  } else if constexpr (std::is_same_v<T, float>) {
    return static_cast<double>(v);
  } else {
    // Integers keep their width through ordered_json's integer types, so 18446744073709551615 and
    // -9223372036854775808 print exactly.
    return v;
  }
}

// A class template rather than function overloads, because function templates cannot be partially
// specialised. The primary template sends T to value_of_impl, and each specialisation unwraps one
// container layer.
template <typename T>
struct ValueOf {
  static ordered_json get(const T& v) { return value_of_impl(v); }
};
template <typename T>
struct ValueOf<std::optional<T>> {
  // An unset optional prints as null, which is why absent and null members look the same in
  // expected text.
  static ordered_json get(const std::optional<T>& v) { return v ? value_of(*v) : ordered_json(); }
};
template <typename T>
struct ValueOf<std::vector<T>> {
  static ordered_json get(const std::vector<T>& v) {
    ordered_json out = ordered_json::array();
    // Element order is kept, so a list prints exactly in the order it was read.
    for (const auto& e : v) out.push_back(value_of(e));
    return out;
  }
};
template <typename V>
struct ValueOf<std::map<std::string, V>> {
  static ordered_json get(const std::map<std::string, V>& v) {
    ordered_json out = ordered_json::object();
    // std::map iterates in key order, so the input {"b":"2","a":"1"} prints as {"a":"1","b":"2"}.
    for (const auto& [k, e] : v) out[k] = value_of(e);
    return out;
  }
};
template <typename V>
struct ValueOf<std::unordered_map<std::string, V>> {
  static ordered_json get(const std::unordered_map<std::string, V>& v) {
    // Copied into a std::map so the output is sorted and stable rather than following hash order.
    return ValueOf<std::map<std::string, V>>::get({v.begin(), v.end()});
  }
};

// Declared near the top so value_of_impl can recurse into members; the real work happens in the
// ValueOf specialisations.
template <typename T>
ordered_json value_of(const T& v) {
  return ValueOf<T>::get(v);
}

// Supplies the prefix of each failed outcome. The kind comes from read_detailed's error, since
// only message() is used from read's.
std::string_view kind_text(json::ErrorKind kind) {
  switch (kind) {
    case json::ErrorKind::kSyntax:
      return "syntax";
    case json::ErrorKind::kEof:
      return "eof";
    case json::ErrorKind::kData:
      return "data";
  }
  // Reached only for a value outside the three enumerators, which then gets an empty prefix.
  return "";
}

// "ok <value>" or "<kind>: <message as `read` gives it>".
template <typename T>
std::string outcome(std::string_view input, json::ReadOptions options) {
  // Both entry points decode the same input with the same options. Agreement on success or failure
  // is checked first, and on success their rendered values must also match.
  const auto detailed = json::read_detailed<T>(input, options);
  const auto plain = json::read<T>(input, options);
  // Returned as the outcome, so a mismatch fails the case's comparison with readable text instead
  // of touching a missing value.
  if (detailed.has_value() != plain.has_value()) return "read and read_detailed disagree";
  if (plain) {
    // Compared as dumped text, the same form as the expected string, so any divergence between the
    // two readers shows as a concrete JSON difference.
    EXPECT_EQ(value_of(*detailed).dump(), value_of(*plain).dump());
    return "ok " + value_of(*plain).dump();
  }
  // The text is read's message(), which carries the member path only when the options ask for it.
  // For {"message":5}, kBody gives "message: invalid type..." while kStrict gives "invalid
  // type..." alone.
  return fmt::format("{}: {}", kind_text(detailed.error().kind), plain.error().message());
}

using Decode = std::string (*)(std::string_view, json::ReadOptions);

struct Case {
  const char* name;
  std::string input;
  Decode decode;
  std::string expected;
  // Cases default to kStrict, which leaves paths out and refuses bytes after the value. kBody adds
  // paths and, as the trailing-bytes cases show, accepts bytes after the value. kStrictObjects
  // refuses records in array form.
  json::ReadOptions options = json::kStrict;
};

// Each Decode instantiates outcome for one target type, letting a single table mix cases for many
// types through a plain function pointer.
constexpr Decode kRequest = &outcome<ChatRequest>;
constexpr Decode kChoice = &outcome<Choice>;
constexpr Decode kReply = &outcome<Reply>;
constexpr Decode kOuter = &outcome<Outer>;
constexpr Decode kValue = &outcome<nlohmann::json>;
constexpr Decode kDefaults = &outcome<Defaults>;
// A variable template doing the same for One<V>, for example kOne<std::uint8_t> for the
// width-limit cases.
template <typename V>
constexpr Decode kOne = &outcome<One<V>>;

// A short name for the request-body options, so the table rows stay readable.
constexpr auto kBody = json::kRequestBody;

// Writes depth opening brackets followed by depth closing ones, so nested(3) is [[[]]]. Used at
// 127 and 128 to probe the generic value's depth limit, and at 5000 inside a skipped member.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReader, Cases) {
  // The three optional ChatRequest members as they print when unset, appended to expected objects
  // whose only given member is message.
  const std::string kNone = R"("session_id":null,"model":null,"task_type":null)";
  // Rules the rows pin down: keys match case-sensitively. A repeated known member fails even when
  // both values are null, while a repeated unknown one is skipped. A record's array form needs
  // exactly one element per member: too few is a data error, and too many is a trailing-characters
  // syntax error. kStrictObjects refuses that form at every depth but still reads ordinary lists.
  // Unknown members are checked for syntax but not for UTF-8. Generic values nest at most 127
  // deep, while a skipped member 5000 deep passes. Integers beyond u64 or below i64 are reported
  // as floating point.
  const Case cases[] = {
      // Object form.
      {"object", R"({"message":"hi"})", kRequest, R"(ok {"message":"hi",)" + kNone + "}", kBody},
      {"all members, any order", R"({"task_type":"t","model":"m","message":"hi","session_id":"s"})",
       kRequest, R"(ok {"message":"hi","session_id":"s","model":"m","task_type":"t"})"},
      {"optional null", R"({"message":"hi","model":null})", kRequest,
       R"(ok {"message":"hi",)" + kNone + "}"},
      {"absent optional is unset despite a default", R"({"name":"a"})", kDefaults,
       R"(ok {"name":"a","level":null})"},
      {"present optional", R"({"name":"a","level":7})", kDefaults, R"(ok {"name":"a","level":7})"},
      {"unknown members of every kind skipped",
       R"({"a":null,"b":true,"c":false,"d":-1.5e-3,"e":"s\"\u0041","f":[],"g":{},)"
       R"("h":[{"x":[[]],"y":{"z":[1,{"w":2}]}}],"message":"hi","i":1e999,"i":0})",
       kRequest, R"(ok {"message":"hi",)" + kNone + "}"},
      {"whitespace between tokens", " \t\r\n{ \"message\" :\n\"hi\" , \"model\" : null }\n ",
       kRequest, R"(ok {"message":"hi",)" + kNone + "}"},
      {"key with escapes", R"({"mess\u0061ge":"hi"})", kRequest,
       R"(ok {"message":"hi",)" + kNone + "}"},
      {"key match is case-sensitive", R"({"Message":"hi"})", kRequest,
       "data: missing field `message` at line 1 column 16"},
      {"empty object", "{}", kRequest, "data: missing field `message` at line 1 column 2", kBody},
      {"only optional members", R"({"session_id":"s"})", kRequest,
       "data: missing field `message` at line 1 column 18", kBody},
      {"first missing in declared order", R"({"finish_reason":null})", kChoice,
       "data: missing field `index` at line 1 column 22"},
      {"second missing", R"({"index":0})", kChoice,
       "data: missing field `message` at line 1 column 11"},
      {"wrong member type", R"({"message":5})", kRequest,
       "data: message: invalid type: integer `5`, expected a string at line 1 column 12", kBody},
      {"path only when asked", R"({"message":5})", kRequest,
       "data: invalid type: integer `5`, expected a string at line 1 column 12"},
      {"null for a required string", R"({"message":null})", kRequest,
       "data: message: invalid type: null, expected a string at line 1 column 15", kBody},
      {"map for a string", R"({"message":{"a":1}})", kRequest,
       "data: message: invalid type: map, expected a string at line 1 column 11", kBody},
      {"optional of wrong type", R"({"message":"hi","model":7})", kRequest,
       "data: model: invalid type: integer `7`, expected a string at line 1 column 25", kBody},
      {"duplicate", R"({"message":"a","message":"b"})", kRequest,
       "data: duplicate field `message` at line 1 column 24", kBody},
      {"duplicate optional, even null", R"({"message":"a","model":null,"model":null})", kRequest,
       "data: duplicate field `model` at line 1 column 35"},
      {"duplicate position after blanks", R"({"message":"a","message"  :"b"})", kRequest,
       "data: duplicate field `message` at line 1 column 26"},
      {"duplicate of an unknown member is fine", R"({"x":1,"x":2,"message":"a"})", kRequest,
       R"(ok {"message":"a",)" + kNone + "}"},

      // Array form.
      {"array form", R"(["hi",null,null,null])", kRequest, R"(ok {"message":"hi",)" + kNone + "}",
       kBody},
      {"array form with values", R"(["hi","s","m","t"])", kRequest,
       R"(ok {"message":"hi","session_id":"s","model":"m","task_type":"t"})"},
      {"array too short", R"(["hi"])", kRequest,
       "data: invalid length 1, expected struct ChatRequest with 4 elements at line 1 column 6",
       kBody},
      {"empty array", "[]", kRequest,
       "data: invalid length 0, expected struct ChatRequest with 4 elements at line 1 column 2"},
      {"one element record", "[]", kOne<std::string>,
       "data: invalid length 0, expected struct One with 1 element at line 1 column 2"},
      {"array too long", R"(["hi",null,null,null,1])", kRequest,
       "syntax: trailing characters at line 1 column 22", kBody},
      {"array with trailing comma", R"(["hi",null,null,null,])", kRequest,
       "syntax: trailing comma at line 1 column 22"},
      {"array not closed", R"(["hi",null,null,null)", kRequest,
       "eof: EOF while parsing a list at line 1 column 20"},
      {"array element of wrong type", "[5]", kRequest,
       "data: [0]: invalid type: integer `5`, expected a string at line 1 column 2", kBody},
      {"nested record as array", R"({"index":0,"message":["user","hi"]})", kChoice,
       R"(ok {"index":0,"message":{"role":"user","content":"hi"},"finish_reason":null})"},
      {"whole reply as arrays", R"(["r",1,[[0,["assistant","hi"],"stop"]],[1,2,3]])", kReply,
       R"(ok {"id":"r","created":1,"choices":[{"index":0,"message":{"role":"assistant",)"
       R"("content":"hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,)"
       R"("completion_tokens":2,"total_tokens":3}})"},

      // Objects only: no array form at any depth; other arrays read as before.
      {"objects only: whole reply as arrays", R"(["r",1,[],null])", kReply,
       "data: invalid type: sequence, expected struct Reply at line 1 column 0",
       json::kStrictObjects},
      {"objects only: nested record as array", R"({"index":0,"message":["user","hi"]})", kChoice,
       "data: invalid type: sequence, expected struct ChatMessageApi at line 1 column 21",
       json::kStrictObjects},
      {"objects only: lists of records", R"({"id":"r","created":1,"choices":[]})", kReply,
       R"(ok {"id":"r","created":1,"choices":[],"usage":null})", json::kStrictObjects},

      // Wrong top-level type.
      {"string for a record", R"("hi")", kRequest,
       R"(data: invalid type: string "hi", expected struct ChatRequest at line 1 column 4)", kBody},
      {"integer for a record", "5", kRequest,
       "data: invalid type: integer `5`, expected struct ChatRequest at line 1 column 1"},
      {"null for a record", "null", kRequest,
       "data: invalid type: null, expected struct ChatRequest at line 1 column 4"},
      {"boolean for a record", " false", kRequest,
       "data: invalid type: boolean `false`, expected struct ChatRequest at line 1 column 6"},
      {"float for a record", "-2.5", kRequest,
       "data: invalid type: floating point `-2.5`, expected struct ChatRequest at line 1 column 4"},
      {"string shown escaped", R"("a\"b\n")", kRequest,
       R"(data: invalid type: string "a\"b\n", expected struct ChatRequest at line 1 column 8)"},

      // Nested records and their paths.
      {"string for a nested record", R"({"index":0,"message":"x"})", kChoice,
       R"(data: message: invalid type: string "x", expected struct ChatMessageApi at line 1 column 24)",
       kBody},
      {"deep path",
       R"({"id":"r","created":1,"choices":[{"index":0,"message":{"role":"a","content":5}}]})",
       kReply,
       "data: choices[0].message.content: invalid type: integer `5`, expected a string at line 1 "
       "column 77",
       kBody},
      {"missing field of a nested record", R"({"id":"r","created":1,"choices":[],"usage":{}})",
       kReply, "data: usage: missing field `prompt_tokens` at line 1 column 45", kBody},
      {"nested null optional record", R"({"id":"r","created":1,"choices":[],"usage":null})", kReply,
       R"(ok {"id":"r","created":1,"choices":[],"usage":null})"},
      {"nested absent optional record", R"({"id":"r","created":1,"choices":[]})", kReply,
       R"(ok {"id":"r","created":1,"choices":[],"usage":null})"},
      {"path through a positional record", R"({"inner":[[{},[1]]]})", kOuter,
       "data: inner[0][0]: missing field `prompt_tokens` at line 1 column 13", kBody},
      {"structural error path is the container's", R"({"inner":{"v":[[1,2,3] [1,2,3]]}})", kOuter,
       "syntax: inner.v: expected `,` or `]` at line 1 column 24", kBody},
      {"too long positional nested record", R"({"inner":{"v":[[1,2,3,4]]}})", kOuter,
       "syntax: inner.v[0]: trailing characters at line 1 column 23", kBody},

      // Syntax.
      {"empty input", "", kRequest, "eof: EOF while parsing a value at line 1 column 0", kBody},
      {"blank input", " \n ", kRequest, "eof: EOF while parsing a value at line 2 column 1"},
      {"object not closed", R"({"message":"hi")", kRequest,
       "eof: EOF while parsing an object at line 1 column 15"},
      {"object not closed on a new line", "{\"message\":\"hi\"\n", kRequest,
       "eof: EOF while parsing an object at line 2 column 0"},
      {"string not closed", R"({"message":"hi)", kRequest,
       "eof: message: EOF while parsing a string at line 1 column 14", kBody},
      {"value missing at the end", R"({"message":)", kRequest,
       "eof: message: EOF while parsing a value at line 1 column 11", kBody},
      {"colon missing", R"({"message" "hi"})", kRequest,
       "syntax: expected `:` at line 1 column 12"},
      {"comma missing", R"({"message":"hi" "x":1})", kRequest,
       "syntax: expected `,` or `}` at line 1 column 17", kBody},
      {"trailing comma in object", R"({"message":"hi",})", kRequest,
       "syntax: trailing comma at line 1 column 17"},
      {"leading comma", R"({,"message":"hi"})", kRequest,
       "syntax: key must be a string at line 1 column 2"},
      {"number as key", R"({"message":"hi",5:1})", kRequest,
       "syntax: key must be a string at line 1 column 17"},
      {"bad literal", R"({"message":tru})", kRequest,
       "syntax: message: expected ident at line 1 column 15", kBody},
      {"cut literal", R"({"message":nu)", kRequest,
       "eof: EOF while parsing a value at line 1 column 13"},
      {"stray character", R"({"message":@})", kRequest,
       "syntax: message: expected value at line 1 column 12", kBody},
      {"leading zero", R"({"message":01})", kRequest,
       "syntax: message: invalid number at line 1 column 13", kBody},
      {"line and column", "{\n  \"message\": 5\n}", kRequest,
       "data: message: invalid type: integer `5`, expected a string at line 2 column 14", kBody},
      {"byte order mark", "\xEF\xBB\xBF{\"message\":\"hi\"}", kRequest,
       "syntax: expected value at line 1 column 1", kBody},
      {"bad value inside an unknown member", R"({"message":"hi","x":[1 2]})", kRequest,
       "syntax: x: expected `,` or `]` at line 1 column 24", kBody},
      {"trailing comma inside an unknown member", R"({"x":[1,],"message":"a"})", kRequest,
       "syntax: x: expected value at line 1 column 9", kBody},
      {"object trailing comma inside an unknown member", R"({"x":{"a":1,},"message":"a"})",
       kRequest, "syntax: x: key must be a string at line 1 column 13", kBody},
      {"bad escape inside an unknown member", R"({"x":"\q","message":"a"})", kRequest,
       "syntax: x: invalid escape at line 1 column 8", kBody},
      {"colon missing inside an unknown member", R"({"x":{"a" 1},"message":"a"})", kRequest,
       "syntax: x: expected `:` at line 1 column 11", kBody},
      {"unknown member not closed", R"({"x":[{"a":[)", kRequest,
       "eof: x: EOF while parsing a list at line 1 column 12", kBody},

      // Trailing bytes.
      {"trailing bytes refused", R"({"message":"hi"} x)", kRequest,
       "syntax: trailing characters at line 1 column 18"},
      {"trailing bytes ignored", R"({"message":"hi"} x)", kRequest,
       R"(ok {"message":"hi",)" + kNone + "}", kBody},
      {"second value refused", R"({"message":"hi"}{})", kRequest,
       "syntax: trailing characters at line 1 column 17"},
      {"trailing whitespace", "{\"message\":\"hi\"} \n\t\r", kRequest,
       R"(ok {"message":"hi",)" + kNone + "}"},

      // Strings, escapes, surrogates, UTF-8.
      {"simple escapes", R"({"v":"a\"b\\c\/d\b\f\n\r\t"})", kOne<std::string>,
       R"(ok {"v":"a\"b\\c/d\b\f\n\r\t"})"},
      {"unicode escapes", R"({"v":"\u00e9\u20AC\u0000"})", kOne<std::string>,
       R"(ok {"v":"é€\u0000"})"},
      {"surrogate pair", R"({"v":"\ud83d\ude00\uD83D\uDE01"})", kOne<std::string>,
       R"(ok {"v":"😀😁"})"},
      {"raw multi-byte text", "{\"v\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"}",
       kOne<std::string>, "ok {\"v\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"}"},
      {"long text with escape and multi-byte characters",
       R"({"v":")" + std::string(37, 'a') + R"(\n)" + std::string(30, 'b') + "\xC3\xA9" +
           std::string(20, 'c') + R"("})",
       kOne<std::string>,
       R"(ok {"v":")" + std::string(37, 'a') + R"(\n)" + std::string(30, 'b') + "\xC3\xA9" +
           std::string(20, 'c') + R"("})"},
      {"lone trailing surrogate", R"({"v":"\ude00"})", kOne<std::string>,
       "syntax: v: lone leading surrogate in hex escape at line 1 column 12", kBody},
      {"leading surrogate then other escape", R"({"v":"\ud83d\u0041"})", kOne<std::string>,
       "syntax: lone leading surrogate in hex escape at line 1 column 18"},
      {"leading surrogate then text", R"({"v":"\ud83dx"})", kOne<std::string>,
       "syntax: unexpected end of hex escape at line 1 column 13"},
      {"leading surrogate at the end", R"({"v":"\ud83d"})", kOne<std::string>,
       "syntax: unexpected end of hex escape at line 1 column 13"},
      {"unknown escape", R"({"v":"\x"})", kOne<std::string>,
       "syntax: invalid escape at line 1 column 8"},
      {"bad hex digit", R"({"v":"\u12G4"})", kOne<std::string>,
       "syntax: invalid escape at line 1 column 12"},
      {"hex escape cut off", R"({"v":"\u12)", kOne<std::string>,
       "eof: EOF while parsing a string at line 1 column 10"},
      {"raw control character", "{\"v\":\"a\x01z\"}", kOne<std::string>,
       "syntax: control character (\\u0000-\\u001F) found while parsing a string at line 1 column "
       "8"},
      {"raw line feed", "{\"v\":\"a\nz\"}", kOne<std::string>,
       "syntax: control character (\\u0000-\\u001F) found while parsing a string at line 2 column "
       "0"},
      {"truncated sequence", "{\"v\":\"\xC3(\"}", kOne<std::string>,
       "syntax: v: invalid unicode code point at line 1 column 9", kBody},
      {"overlong sequence", "{\"v\":\"\xC0\xAF\"}", kOne<std::string>,
       "syntax: invalid unicode code point at line 1 column 9"},
      {"encoded surrogate", "{\"v\":\"\xED\xA0\x80\"}", kOne<std::string>,
       "syntax: invalid unicode code point at line 1 column 10"},
      {"beyond U+10FFFF", "{\"v\":\"\xF4\x90\x80\x80\"}", kOne<std::string>,
       "syntax: invalid unicode code point at line 1 column 11"},
      {"sequence cut by the quote", "{\"v\":\"ab\xE2\x82\"}", kOne<std::string>,
       "syntax: invalid unicode code point at line 1 column 11"},
      {"invalid UTF-8 in a key", "{\"\xFF\":1,\"v\":\"a\"}", kOne<std::string>,
       "syntax: invalid unicode code point at line 1 column 4"},
      {"invalid UTF-8 in an unknown member's value is not examined", "{\"x\":\"\xFF\",\"v\":\"a\"}",
       kOne<std::string>, R"(ok {"v":"a"})"},

      // Integers at and beyond their widths.
      {"u8 max", R"({"v":255})", kOne<std::uint8_t>, R"(ok {"v":255})"},
      {"u8 beyond", R"({"v":256})", kOne<std::uint8_t>,
       "data: v: invalid value: integer `256`, expected u8 at line 1 column 8", kBody},
      {"u8 negative", R"({"v":-1})", kOne<std::uint8_t>,
       "data: invalid value: integer `-1`, expected u8 at line 1 column 7"},
      {"u16 max", R"({"v":65535})", kOne<std::uint16_t>, R"(ok {"v":65535})"},
      {"u16 beyond", R"({"v":65536})", kOne<std::uint16_t>,
       "data: invalid value: integer `65536`, expected u16 at line 1 column 10"},
      {"u16 from a string", R"({"v":"abc"})", kOne<std::uint16_t>,
       R"(data: v: invalid type: string "abc", expected u16 at line 1 column 10)", kBody},
      {"u32 max", R"({"v":4294967295})", kOne<std::uint32_t>, R"(ok {"v":4294967295})"},
      {"u32 beyond", R"({"v":4294967296})", kOne<std::uint32_t>,
       "data: invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {"u64 max", R"({"v":18446744073709551615})", kOne<std::uint64_t>,
       R"(ok {"v":18446744073709551615})"},
      {"u64 beyond", R"({"v":18446744073709551616})", kOne<std::uint64_t>,
       "data: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column "
       "25"},
      {"u64 negative", R"({"v":-1})", kOne<std::uint64_t>,
       "data: invalid value: integer `-1`, expected u64 at line 1 column 7"},
      {"u64 with exponent", R"({"v":1.7e9})", kOne<std::uint64_t>,
       "data: invalid type: floating point `1700000000.0`, expected u64 at line 1 column 10"},
      {"u64 with fraction", R"({"v":1.0})", kOne<std::uint64_t>,
       "data: invalid type: floating point `1.0`, expected u64 at line 1 column 8"},
      {"u64 minus zero", R"({"v":-0})", kOne<std::uint64_t>,
       "data: invalid type: floating point `-0.0`, expected u64 at line 1 column 7"},
      {"u32 from a boolean", R"({"v":true})", kOne<std::uint32_t>,
       "data: invalid type: boolean `true`, expected u32 at line 1 column 9"},
      {"u32 from a list", R"({"v":[1]})", kOne<std::uint32_t>,
       "data: invalid type: sequence, expected u32 at line 1 column 5"},
      {"i8 bounds", R"([-128])", kOne<std::int8_t>, R"(ok {"v":-128})"},
      {"i8 beyond", R"([128])", kOne<std::int8_t>,
       "data: invalid value: integer `128`, expected i8 at line 1 column 4"},
      {"i32 min", R"({"v":-2147483648})", kOne<std::int32_t>, R"(ok {"v":-2147483648})"},
      {"i32 below", R"({"v":-2147483649})", kOne<std::int32_t>,
       "data: invalid value: integer `-2147483649`, expected i32 at line 1 column 16"},
      {"i32 above", R"({"v":2147483648})", kOne<std::int32_t>,
       "data: invalid value: integer `2147483648`, expected i32 at line 1 column 15"},
      {"i64 min", R"({"v":-9223372036854775808})", kOne<std::int64_t>,
       R"(ok {"v":-9223372036854775808})"},
      {"i64 max", R"({"v":9223372036854775807})", kOne<std::int64_t>,
       R"(ok {"v":9223372036854775807})"},
      {"i64 above", R"({"v":9223372036854775808})", kOne<std::int64_t>,
       "data: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24"},
      {"i64 below", R"({"v":-9223372036854775809})", kOne<std::int64_t>,
       "data: invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column "
       "25"},
      {"minus alone", R"({"v":-)", kOne<std::int64_t>,
       "eof: EOF while parsing a value at line 1 column 6"},
      {"minus then letter", R"({"v":-x})", kOne<std::int64_t>,
       "syntax: invalid number at line 1 column 7"},
      {"point without digits", R"({"v":1.})", kOne<double>,
       "syntax: invalid number at line 1 column 8"},
      {"exponent without digits", R"({"v":1e})", kOne<double>,
       "syntax: invalid number at line 1 column 8"},
      {"exponent at the end", R"({"v":1e+)", kOne<double>,
       "eof: EOF while parsing a value at line 1 column 8"},
      {"skipped number cut off", R"({"x":1.)", kOne<double>,
       "syntax: invalid number at line 1 column 7"},
      {"skipped minus cut off", R"({"x":-)", kOne<double>,
       "syntax: invalid number at line 1 column 6"},

      // Floats.
      {"f64 forms", R"([[1,-2,0.5,-1.5e+3,1E-2,1e-400]])", kOne<std::vector<double>>,
       R"(ok {"v":[1.0,-2.0,0.5,-1500.0,0.01,0.0]})"},
      {"f64 out of range", R"({"v":-1e400})", kOne<double>,
       "syntax: v: number out of range at line 1 column 11", kBody},
      {"f32", R"({"v":0.25})", kOne<float>, R"(ok {"v":0.25})"},
      {"f64 from a string", R"({"v":"1"})", kOne<double>,
       R"(data: invalid type: string "1", expected f64 at line 1 column 8)"},
      {"float text in messages", R"([[1e300,1.5e-7,0.00001,1234.5]])", kOne<std::vector<bool>>,
       "data: [0][0]: invalid type: floating point `1e300`, expected a boolean at line 1 column 7",
       kBody},
      {"small float text", R"([[1.5e-7]])", kOne<std::vector<std::string>>,
       "data: invalid type: floating point `1.5e-7`, expected a string at line 1 column 8"},
      {"plain small float text", R"([[0.00001]])", kOne<std::vector<std::string>>,
       "data: invalid type: floating point `0.00001`, expected a string at line 1 column 9"},

      // Booleans, enumerations, times.
      {"boolean", R"({"v":false})", kOne<bool>, R"(ok {"v":false})"},
      {"integer for a boolean", R"({"v":1})", kOne<bool>,
       "data: invalid type: integer `1`, expected a boolean at line 1 column 6"},
      {"enumeration", R"({"v":"tool_call"})", kOne<MessageRole>, R"(ok {"v":"tool_call"})"},
      {"enumeration display form", R"({"v":"User"})", kOne<MessageRole>,
       "data: v: unknown variant `User`, expected one of `user`, `assistant`, `system`, "
       "`tool_call`, `tool_result` at line 1 column 11",
       kBody},
      {"two-variant enumeration", R"({"v":"personal"})", kOne<Tier>,
       "data: unknown variant `personal`, expected `Personal` or `Professional` at line 1 column "
       "15"},
      {"enumeration of wrong type", R"({"v":5})", kOne<MessageRole>,
       "data: invalid type: integer `5`, expected enum MessageRole at line 1 column 6"},
      {"time", R"({"v":"2026-01-05T09:30:00.5Z"})", kOne<Timestamp>,
       R"(ok {"v":"2026-01-05T09:30:00.500Z"})"},
      {"time with offset", R"({"v":"2026-01-05T11:30:00+02:00"})", kOne<Timestamp>,
       R"(ok {"v":"2026-01-05T09:30:00Z"})"},
      {"time not RFC 3339", R"({"v":"yesterday"})", kOne<Timestamp>,
       "data: v: invalid RFC 3339 time: yesterday at line 1 column 16", kBody},
      {"time of wrong type", R"({"v":1})", kOne<Timestamp>,
       "data: invalid type: integer `1`, expected an RFC 3339 formatted date and time string at "
       "line 1 column 6"},

      // Lists and maps.
      {"string list", R"({"v":["a","b"]})", kOne<std::vector<std::string>>,
       R"(ok {"v":["a","b"]})"},
      {"empty list", R"({"v":[]})", kOne<std::vector<std::string>>, R"(ok {"v":[]})"},
      {"list element of wrong type", R"({"v":["a",1]})", kOne<std::vector<std::string>>,
       "data: v[1]: invalid type: integer `1`, expected a string at line 1 column 11", kBody},
      {"string for a list", R"({"v":"a"})", kOne<std::vector<std::string>>,
       R"(data: invalid type: string "a", expected a sequence at line 1 column 8)"},
      {"list trailing comma", R"({"v":["a",]})", kOne<std::vector<std::string>>,
       "syntax: v: trailing comma at line 1 column 11", kBody},
      {"list missing comma", R"({"v":["a" "b"]})", kOne<std::vector<std::string>>,
       "syntax: v: expected `,` or `]` at line 1 column 11", kBody},
      {"integer list", R"({"v":[0,5,18446744073709551615]})", kOne<std::vector<std::uint64_t>>,
       R"(ok {"v":[0,5,18446744073709551615]})"},
      {"negative in integer list", R"({"v":[0,-1]})", kOne<std::vector<std::uint64_t>>,
       "data: v[1]: invalid value: integer `-1`, expected u64 at line 1 column 10", kBody},
      {"string map", R"({"v":{"b":"2","a":"1"}})", kOne<std::map<std::string, std::string>>,
       R"(ok {"v":{"a":"1","b":"2"}})"},
      {"string map, last of a repeated key wins", R"({"v":{"a":"1","a":"2"}})",
       kOne<std::unordered_map<std::string, std::string>>, R"(ok {"v":{"a":"2"}})"},
      {"map value of wrong type", R"({"v":{"a":1}})", kOne<std::map<std::string, std::string>>,
       "data: v.a: invalid type: integer `1`, expected a string at line 1 column 11", kBody},
      {"list for a map", R"({"v":[]})", kOne<std::map<std::string, std::string>>,
       "data: invalid type: sequence, expected a map at line 1 column 5"},
      {"map of generic values", R"({"v":{"a":[1,{"b":null}],"c":-0.5,"d":"x"}})",
       kOne<std::map<std::string, nlohmann::json>>,
       R"(ok {"v":{"a":[1,{"b":null}],"c":-0.5,"d":"x"}})"},
      {"map of optional integers", R"({"v":{"a":null,"b":3}})",
       kOne<std::map<std::string, std::optional<std::uint8_t>>>, R"(ok {"v":{"a":null,"b":3}})"},

      // Generic values.
      {"generic value", R"({"z":1,"a":[true,"x",-1,2.5,{}],"n":null})", kValue,
       R"(ok {"a":[true,"x",-1,2.5,{}],"n":null,"z":1})"},
      {"generic value, repeated key", R"({"a":1,"a":2})", kValue, R"(ok {"a":2})"},
      {"generic scalar", " 18446744073709551615 ", kValue, "ok 18446744073709551615"},
      {"generic value syntax", R"({"a":[1,]})", kValue,
       "syntax: a: trailing comma at line 1 column 9", kBody},
      {"generic value trailing", R"([1] [2])", kValue,
       "syntax: trailing characters at line 1 column 5"},
      {"generic value deepest nesting", nested(127), kValue, "ok " + nested(127)},
      {"generic value nested too deep", nested(128), kValue,
       "syntax: recursion limit exceeded at line 1 column 128"},
      {"deep unknown member is skipped", R"({"x":)" + nested(5000) + R"(,"v":"a"})",
       kOne<std::string>, R"(ok {"v":"a"})"},
  };
  // SCOPED_TRACE adds the case name to any failure, and EXPECT_EQ keeps going afterwards, so one
  // run reports every failing row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.decode(c.input, c.options), c.expected);
  }
}

TEST(JsonReader, ErrorKeepsPathAndPositionApart) {
  const auto r = json::read_detailed<Reply>(
      "{\"id\":\"r\",\"created\":1,\n\"choices\":[{\"index\":-3}]}", json::kRequestBody);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (json::ReadError{json::ErrorKind::kData, "choices[0].index",
                                        "invalid value: integer `-3`, expected u32", 2, 22}));
  EXPECT_EQ(r.error().text(), "invalid value: integer `-3`, expected u32 at line 2 column 22");
}

// enum_name gives an empty result for a value with no listed text, like 99, and enum_value is
// exact, so "Assistant" gives nullopt.
TEST(JsonReader, EnumerationTexts) {
  EXPECT_EQ(json::enum_name(MessageRole::kToolResult), "tool_result");
  EXPECT_EQ(json::enum_name(static_cast<MessageRole>(99)), "");
  EXPECT_EQ(json::enum_value<MessageRole>("assistant"), MessageRole::kAssistant);
  EXPECT_EQ(json::enum_value<MessageRole>("Assistant"), std::nullopt);
}

// Builds one body with 2000 choices, each carrying an unknown logprobs member to skip, then checks
// that every index and content arrives in order and intact.
TEST(JsonReader, LargeBodyRoundTrip) {
  // Many records and long strings in one body: every value arrives intact.
  std::string body = R"({"id":"r","created":7,"choices":[)";
  for (int i = 0; i < 2000; ++i) {
    if (i > 0) body += ',';
    body += fmt::format(R"({{"index":{},"message":{{"role":"assistant","content":"{}\u00e9\n"}},)"
                        R"("finish_reason":null,"logprobs":{{"x":[1,2,3]}}}})",
                        i, std::string(static_cast<std::size_t>(i % 97), 'x'));
  }
  body += "]}";
  // Read with read's default options; if decoding fails, the assertion below prints the error
  // message.
  const auto reply = json::read<Reply>(body);
  ASSERT_TRUE(reply) << reply.error().message();
  // ASSERT rather than EXPECT, since a wrong count would make every per-element check below
  // misleading.
  ASSERT_EQ(reply->choices.size(), 2000U);
  for (std::size_t i = 0; i < reply->choices.size(); ++i) {
    const auto& choice = reply->choices[i];
    // Confirms the elements keep their input order: the i-th choice carries index i.
    ASSERT_EQ(choice.index, i);
    ASSERT_EQ(choice.message.content, std::string(i % 97, 'x') + "\xC3\xA9\n");
  }
}

}  // namespace
}  // namespace tessaly
