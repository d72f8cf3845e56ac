// What the fuzz targets share: a property check that names the broken property and aborts (so
// libFuzzer keeps the input as a crash), and a described record's value as a JSON document, so
// that two decodes of any record compare without an equality operator per record.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/json_reader.h"
#include "common/time_text.h"

#define FUZZ_CHECK(cond)                                                                 \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "property broken: %s at %s:%d\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

namespace tessaly::fuzz {

template <typename T>
nlohmann::json as_json(const T& value);

template <typename T>
struct AsJson {
  static nlohmann::json of(const T& v) {
    if constexpr (json::DescribedRecord<T>) {
      nlohmann::json out = nlohmann::json::object();
      std::apply(
          [&](const auto&... f) { ((out[std::string(f.name)] = as_json(v.*(f.member))), ...); },
          json_record(json::Of<T>{}).fields);
      return out;
    } else if constexpr (json::DescribedEnum<T>) {
      return std::string(json::enum_name(v));
    } else if constexpr (std::is_same_v<T, Timestamp>) {
      // Seconds and nanoseconds apart: years outside 1..9999 have no text form.
      return nlohmann::json::array({v.unix_seconds(), v.subsec_nanos()});
    } else {
      return nlohmann::json(v);
    }
  }
};
template <typename T>
struct AsJson<std::optional<T>> {
  static nlohmann::json of(const std::optional<T>& v) {
    return v ? as_json(*v) : nlohmann::json(nullptr);
  }
};
template <typename T>
struct AsJson<std::vector<T>> {
  static nlohmann::json of(const std::vector<T>& v) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : v) out.push_back(as_json(e));
    return out;
  }
};
template <typename V>
struct AsJson<std::map<std::string, V>> {
  static nlohmann::json of(const std::map<std::string, V>& v) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, e] : v) out[k] = as_json(e);
    return out;
  }
};
template <typename V>
struct AsJson<std::unordered_map<std::string, V>> {
  static nlohmann::json of(const std::unordered_map<std::string, V>& v) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, e] : v) out[k] = as_json(e);
    return out;
  }
};

template <typename T>
nlohmann::json as_json(const T& value) {
  return AsJson<T>::of(value);
}

}  // namespace tessaly::fuzz
