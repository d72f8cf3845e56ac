// The configuration records described once: for each record, its fields in declared order with
// their key, kind and reading rules. The file mapping reads through this table and the writer
// walks it, so a field cannot be read without also being written. Internal to the module.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "config/config.h"

namespace tessaly::config::detail {

// An integer field's width: its name in messages and its largest value (the 64-bit fields are
// bounded by the largest TOML integer).
struct Int {
  // The width's name as it appears in messages, such as "u16".
  std::string_view width;
  // Left at 0 for fields that are not integers.
  std::uint64_t max = 0;
};
inline constexpr Int kU16{"u16", std::numeric_limits<std::uint16_t>::max()};
inline constexpr Int kU32{"u32", std::numeric_limits<std::uint32_t>::max()};
// TOML integers are signed 64-bit, so a u64 field accepts at most 2^63-1. This bound is also why
// to_toml_pretty can fail for a 64-bit field.
inline constexpr Int kU64{"u64", std::numeric_limits<std::int64_t>::max()};
// The same bound as kU64; only the width name shown in messages differs.
inline constexpr Int kUsize{"usize", std::numeric_limits<std::int64_t>::max()};

// Every kind a field may have: the value kinds, the endpoint list and the nested records.
template <typename R>
using Member =
    std::variant<std::string R::*, std::optional<std::string> R::*, bool R::*, std::uint16_t R::*,
                 std::uint32_t R::*, std::uint64_t R::*, std::vector<std::string> R::*,
                 std::vector<EndpointConfig> R::*, RateLimitConfig R::*, ServerConfig R::*,
                 LlmConfig R::*, SecurityConfig R::*, SwarmConfig R::*, MemoryConfig R::*,
                 ChatConfig R::*, AuthConfig R::*, LoggingConfig R::*, VeskerConfig R::*,
                 OrrevanConfig R::*>;

// One row of a schema: a key and the member it reads and writes, plus the reading rules for that
// member.
template <typename R>
struct Field {
  std::string_view key;
  // The alternative is picked by the member pointer's type, and that choice decides how the field
  // is read and written.
  Member<R> member;
  Int width{};                       // integer fields only
  // A table that leaves out a required key is an error instead of taking the record's default.
  bool required = false;             // no value when left out of a table
  // Applies when a record is given as an array in field order: an array that stops before this
  // field is an error.
  bool positional_required = false;  // no value when an array ends before it
  // The fields marked here are keyed by the same four names that error_text.cpp lists for masking
  // raw lines.
  bool secret = false;               // never echoed in an error
};

// Per record: its name in messages, the value of a present record whose keys are all left out,
// and its fields in declared order. Value kinds have none.
template <typename R>
struct Schema {};

// Only types with a Schema specialization that provides fields() satisfy this concept. The empty
// primary template keeps value kinds out, so code can tell records from plain values.
template <typename T>
concept Record = requires {
  Schema<T>::fields();
};

template <>
struct Schema<ServerConfig> {
  static constexpr std::string_view kName = "ServerConfig";
  // What a present [server] table with none of its keys gives: the built-in values.
  static ServerConfig omitted() { return {}; }
  static const std::vector<Field<ServerConfig>>& fields() {
    using S = ServerConfig;
    // Built once on the first call (a function-local static) and returned by reference for the
    // rest of the run.
    static const std::vector<Field<S>> f = {
        {.key = "host", .member = &S::host},
        {.key = "port", .member = &S::port, .width = kU16},
    };
    return f;
  }
};

template <>
struct Schema<EndpointConfig> {
  static constexpr std::string_view kName = "EndpointConfig";
  static EndpointConfig omitted() { return {}; }
  static const std::vector<Field<EndpointConfig>>& fields() {
    using E = EndpointConfig;
    static const std::vector<Field<E>> f = {
        {.key = "name", .member = &E::name, .required = true, .positional_required = true},
        {.key = "base_url", .member = &E::base_url},
        {.key = "api_key", .member = &E::api_key, .positional_required = true, .secret = true},
        {.key = "default_model",
         .member = &E::default_model,
         .required = true,
         .positional_required = true},
        {.key = "timeout_secs", .member = &E::timeout_secs, .width = kU64},
        {.key = "max_retries", .member = &E::max_retries, .width = kU32},
        {.key = "enabled", .member = &E::enabled},
    };
    return f;
  }
};

template <>
struct Schema<LlmConfig> {
  static constexpr std::string_view kName = "LlmConfig";
  // A present [llm] without endpoints has none: the start command then builds its own.
  static LlmConfig omitted() {
    // A present [llm] with no endpoints key gives an empty list, whereas LlmConfig{} and the
    // defaults hold one default endpoint.
    LlmConfig c;
    c.endpoints.clear();
    return c;
  }
  static const std::vector<Field<LlmConfig>>& fields() {
    using L = LlmConfig;
    static const std::vector<Field<L>> f = {
        {.key = "default_endpoint", .member = &L::default_endpoint},
        {.key = "default_model", .member = &L::default_model},
        {.key = "endpoints", .member = &L::endpoints},
    };
    return f;
  }
};

template <>
struct Schema<SecurityConfig> {
  static constexpr std::string_view kName = "SecurityConfig";
  static SecurityConfig omitted() { return {}; }
  static const std::vector<Field<SecurityConfig>>& fields() {
    using S = SecurityConfig;
    static const std::vector<Field<S>> f = {
        {.key = "encryption_enabled", .member = &S::encryption_enabled},
        {.key = "master_password",
         .member = &S::master_password,
         .positional_required = true,
         .secret = true},
        {.key = "pq_enabled", .member = &S::pq_enabled},
        {.key = "zarnet_api_url", .member = &S::zarnet_api_url},
        {.key = "zarnet_api_key", .member = &S::zarnet_api_key, .secret = true},
    };
    return f;
  }
};

template <>
struct Schema<SwarmConfig> {
  static constexpr std::string_view kName = "SwarmConfig";
  static SwarmConfig omitted() { return {}; }
  static const std::vector<Field<SwarmConfig>>& fields() {
    using S = SwarmConfig;
    static const std::vector<Field<S>> f = {
        {.key = "discovery_enabled", .member = &S::discovery_enabled},
        {.key = "discovery_port", .member = &S::discovery_port, .width = kU16},
        {.key = "heartbeat_interval_secs", .member = &S::heartbeat_interval_secs, .width = kU64},
    };
    return f;
  }
};

template <>
struct Schema<MemoryConfig> {
  static constexpr std::string_view kName = "MemoryConfig";
  static MemoryConfig omitted() { return {}; }
  static const std::vector<Field<MemoryConfig>>& fields() {
    static const std::vector<Field<MemoryConfig>> f = {
        {.key = "path", .member = &MemoryConfig::path},
    };
    return f;
  }
};

template <>
struct Schema<ChatConfig> {
  static constexpr std::string_view kName = "ChatConfig";
  static ChatConfig omitted() { return {}; }
  static const std::vector<Field<ChatConfig>>& fields() {
    using C = ChatConfig;
    static const std::vector<Field<C>> f = {
        {.key = "path", .member = &C::path},
        {.key = "history_limit", .member = &C::history_limit, .width = kUsize},
    };
    return f;
  }
};

template <>
struct Schema<RateLimitConfig> {
  static constexpr std::string_view kName = "RateLimitConfig";
  static RateLimitConfig omitted() { return {}; }
  static const std::vector<Field<RateLimitConfig>>& fields() {
    using R = RateLimitConfig;
    // Every limit is 32-bit, and 0 means unlimited.
    static const std::vector<Field<R>> f = {
        {.key = "personal_rpm", .member = &R::personal_rpm, .width = kU32},
        {.key = "personal_rpd", .member = &R::personal_rpd, .width = kU32},
        {.key = "pro_rpm", .member = &R::pro_rpm, .width = kU32},
        {.key = "pro_rpd", .member = &R::pro_rpd, .width = kU32},
        {.key = "enterprise_rpm", .member = &R::enterprise_rpm, .width = kU32},
        {.key = "enterprise_rpd", .member = &R::enterprise_rpd, .width = kU32},
    };
    return f;
  }
};

template <>
struct Schema<AuthConfig> {
  static constexpr std::string_view kName = "AuthConfig";
  static AuthConfig omitted() { return {}; }
  static const std::vector<Field<AuthConfig>>& fields() {
    using A = AuthConfig;
    static const std::vector<Field<A>> f = {
        {.key = "enabled", .member = &A::enabled},
        {.key = "api_keys", .member = &A::api_keys, .secret = true},
        {.key = "rate_limits", .member = &A::rate_limits},
    };
    return f;
  }
};

template <>
struct Schema<LoggingConfig> {
  static constexpr std::string_view kName = "LoggingConfig";
  static LoggingConfig omitted() { return {}; }
  static const std::vector<Field<LoggingConfig>>& fields() {
    using L = LoggingConfig;
    static const std::vector<Field<L>> f = {
        {.key = "level", .member = &L::level},
        {.key = "file", .member = &L::file, .positional_required = true},
        {.key = "json_format", .member = &L::json_format},
    };
    return f;
  }
};

template <>
struct Schema<VeskerConfig> {
  static constexpr std::string_view kName = "VeskerConfig";
  static VeskerConfig omitted() { return {}; }
  static const std::vector<Field<VeskerConfig>>& fields() {
    using V = VeskerConfig;
    static const std::vector<Field<V>> f = {
        {.key = "enabled", .member = &V::enabled},
        {.key = "endpoint", .member = &V::endpoint},
        {.key = "embedding_model", .member = &V::embedding_model},
        {.key = "fallback_to_local_store", .member = &V::fallback_to_local_store},
    };
    return f;
  }
};

template <>
struct Schema<OrrevanConfig> {
  static constexpr std::string_view kName = "OrrevanConfig";
  // A present [orrevan] with no keys gets these built-in values (endpoint set, auto_link true). A
  // file with no [orrevan] gets OrrevanConfig::empty() instead: an empty endpoint and auto_link
  // false.
  static OrrevanConfig omitted() { return {}; }
  static const std::vector<Field<OrrevanConfig>>& fields() {
    using O = OrrevanConfig;
    static const std::vector<Field<O>> f = {
        {.key = "enabled", .member = &O::enabled},
        {.key = "endpoint", .member = &O::endpoint},
        {.key = "api_key", .member = &O::api_key, .positional_required = true, .secret = true},
        {.key = "default_collection", .member = &O::default_collection},
        {.key = "auto_link", .member = &O::auto_link},
        {.key = "dream_interval_hours", .member = &O::dream_interval_hours, .width = kU32},
    };
    return f;
  }
};

// The document itself: the ten sections, all required but [orrevan], whose absence gives its
// empty value.
template <>
struct Schema<TessalyConfig> {
  static constexpr std::string_view kName = "TessalyConfig";
  // All other sections are required, so only the orrevan part of this value can reach a loaded
  // record.
  static TessalyConfig omitted() {
    TessalyConfig c;
    c.orrevan = OrrevanConfig::empty();
    return c;
  }
  static const std::vector<Field<TessalyConfig>>& fields() {
    using T = TessalyConfig;
    static const std::vector<Field<T>> f = {
        {.key = "server", .member = &T::server, .required = true},
        {.key = "llm", .member = &T::llm, .required = true},
        {.key = "security", .member = &T::security, .required = true},
        {.key = "swarm", .member = &T::swarm, .required = true},
        {.key = "memory", .member = &T::memory, .required = true},
        {.key = "chat", .member = &T::chat, .required = true},
        {.key = "auth", .member = &T::auth, .required = true},
        {.key = "logging", .member = &T::logging, .required = true},
        {.key = "vesker", .member = &T::vesker, .required = true},
        {.key = "orrevan", .member = &T::orrevan},
    };
    return f;
  }
};

// The type a field's member pointer designates.
template <typename R, typename M>
using FieldType = std::remove_cvref_t<decltype(std::declval<const R&>().*std::declval<M>())>;

}  // namespace tessaly::config::detail
