// The mapping from TOML text onto the configuration records. Each record describes its fields
// once (key, kind, whether it may be left out); one reader walks tables in document order and
// arrays by position, so every record follows the same rules.
#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/utf8.h"
#include "config/config.h"
#include "config/error_text.h"

namespace tessaly::config {
namespace {

using detail::Span;

// A mapping error before framing: the message and the node whose region it points at.
struct Failure {
  std::string message;
  const toml::node* at = nullptr;
};

template <typename T>
using Mapped = tl::expected<T, Failure>;

tl::unexpected<Failure> failure(std::string message, const toml::node& at) {
  return tl::unexpected<Failure>(Failure{std::move(message), &at});
}

struct Int {
  std::string_view width;  // as the messages name it
  std::uint64_t max;
};
constexpr Int kU16{"u16", std::numeric_limits<std::uint16_t>::max()};
constexpr Int kU32{"u32", std::numeric_limits<std::uint32_t>::max()};
constexpr Int kU64{"u64", std::numeric_limits<std::int64_t>::max()};
constexpr Int kUsize{"usize", std::numeric_limits<std::int64_t>::max()};

template <typename R>
using Member =
    std::variant<std::string R::*, std::optional<std::string> R::*, bool R::*, std::uint16_t R::*,
                 std::uint32_t R::*, std::uint64_t R::*, std::vector<std::string> R::*,
                 std::vector<EndpointConfig> R::*, RateLimitConfig R::*>;

template <typename R>
struct Field {
  std::string_view key;
  Member<R> member;
  Int width{};
  bool required = false;             // no value when left out of a table
  bool positional_required = false;  // no value when an array ends before it
  bool secret = false;
};

// Per record: its expectation texts, the value of a present record whose keys are all left out,
// and its fields in declared order.
template <typename R>
struct Schema;

template <>
struct Schema<ServerConfig> {
  static constexpr std::string_view kExpected = "struct ServerConfig";
  static constexpr std::string_view kPositional = "struct ServerConfig with 2 elements";
  static ServerConfig omitted() { return {}; }
  static const std::vector<Field<ServerConfig>>& fields() {
    static const std::vector<Field<ServerConfig>> f = {
        {"host", &ServerConfig::host},
        {"port", &ServerConfig::port, kU16},
    };
    return f;
  }
};

template <>
struct Schema<EndpointConfig> {
  static constexpr std::string_view kExpected = "struct EndpointConfig";
  static constexpr std::string_view kPositional = "struct EndpointConfig with 7 elements";
  static EndpointConfig omitted() { return {}; }
  static const std::vector<Field<EndpointConfig>>& fields() {
    using E = EndpointConfig;
    static const std::vector<Field<E>> f = {
        {"name", &E::name, {}, true, true},
        {"base_url", &E::base_url},
        {"api_key", &E::api_key, {}, false, true, true},
        {"default_model", &E::default_model, {}, true, true},
        {"timeout_secs", &E::timeout_secs, kU64},
        {"max_retries", &E::max_retries, kU32},
        {"enabled", &E::enabled},
    };
    return f;
  }
};

template <>
struct Schema<LlmConfig> {
  static constexpr std::string_view kExpected = "struct LlmConfig";
  static constexpr std::string_view kPositional = "struct LlmConfig with 3 elements";
  // A present [llm] without endpoints has none: the start command then builds its own.
  static LlmConfig omitted() {
    LlmConfig c;
    c.endpoints.clear();
    return c;
  }
  static const std::vector<Field<LlmConfig>>& fields() {
    static const std::vector<Field<LlmConfig>> f = {
        {"default_endpoint", &LlmConfig::default_endpoint},
        {"default_model", &LlmConfig::default_model},
        {"endpoints", &LlmConfig::endpoints},
    };
    return f;
  }
};

template <>
struct Schema<SecurityConfig> {
  static constexpr std::string_view kExpected = "struct SecurityConfig";
  static constexpr std::string_view kPositional = "struct SecurityConfig with 5 elements";
  static SecurityConfig omitted() { return {}; }
  static const std::vector<Field<SecurityConfig>>& fields() {
    using S = SecurityConfig;
    static const std::vector<Field<S>> f = {
        {"encryption_enabled", &S::encryption_enabled},
        {"master_password", &S::master_password, {}, false, true, true},
        {"pq_enabled", &S::pq_enabled},
        {"zarnet_api_url", &S::zarnet_api_url},
        {"zarnet_api_key", &S::zarnet_api_key, {}, false, false, true},
    };
    return f;
  }
};

template <>
struct Schema<SwarmConfig> {
  static constexpr std::string_view kExpected = "struct SwarmConfig";
  static constexpr std::string_view kPositional = "struct SwarmConfig with 3 elements";
  static SwarmConfig omitted() { return {}; }
  static const std::vector<Field<SwarmConfig>>& fields() {
    using S = SwarmConfig;
    static const std::vector<Field<S>> f = {
        {"discovery_enabled", &S::discovery_enabled},
        {"discovery_port", &S::discovery_port, kU16},
        {"heartbeat_interval_secs", &S::heartbeat_interval_secs, kU64},
    };
    return f;
  }
};

template <>
struct Schema<MemoryConfig> {
  static constexpr std::string_view kExpected = "struct MemoryConfig";
  static constexpr std::string_view kPositional = "struct MemoryConfig with 1 element";
  static MemoryConfig omitted() { return {}; }
  static const std::vector<Field<MemoryConfig>>& fields() {
    static const std::vector<Field<MemoryConfig>> f = {{"path", &MemoryConfig::path}};
    return f;
  }
};

template <>
struct Schema<ChatConfig> {
  static constexpr std::string_view kExpected = "struct ChatConfig";
  static constexpr std::string_view kPositional = "struct ChatConfig with 2 elements";
  static ChatConfig omitted() { return {}; }
  static const std::vector<Field<ChatConfig>>& fields() {
    static const std::vector<Field<ChatConfig>> f = {
        {"path", &ChatConfig::path},
        {"history_limit", &ChatConfig::history_limit, kUsize},
    };
    return f;
  }
};

template <>
struct Schema<RateLimitConfig> {
  static constexpr std::string_view kExpected = "struct RateLimitConfig";
  static constexpr std::string_view kPositional = "struct RateLimitConfig with 6 elements";
  static RateLimitConfig omitted() { return {}; }
  static const std::vector<Field<RateLimitConfig>>& fields() {
    using R = RateLimitConfig;
    static const std::vector<Field<R>> f = {
        {"personal_rpm", &R::personal_rpm, kU32},
        {"personal_rpd", &R::personal_rpd, kU32},
        {"pro_rpm", &R::pro_rpm, kU32},
        {"pro_rpd", &R::pro_rpd, kU32},
        {"enterprise_rpm", &R::enterprise_rpm, kU32},
        {"enterprise_rpd", &R::enterprise_rpd, kU32},
    };
    return f;
  }
};

template <>
struct Schema<AuthConfig> {
  static constexpr std::string_view kExpected = "struct AuthConfig";
  static constexpr std::string_view kPositional = "struct AuthConfig with 3 elements";
  static AuthConfig omitted() { return {}; }
  static const std::vector<Field<AuthConfig>>& fields() {
    static const std::vector<Field<AuthConfig>> f = {
        {"enabled", &AuthConfig::enabled},
        {"api_keys", &AuthConfig::api_keys, {}, false, false, true},
        {"rate_limits", &AuthConfig::rate_limits},
    };
    return f;
  }
};

template <>
struct Schema<LoggingConfig> {
  static constexpr std::string_view kExpected = "struct LoggingConfig";
  static constexpr std::string_view kPositional = "struct LoggingConfig with 3 elements";
  static LoggingConfig omitted() { return {}; }
  static const std::vector<Field<LoggingConfig>>& fields() {
    static const std::vector<Field<LoggingConfig>> f = {
        {"level", &LoggingConfig::level},
        {"file", &LoggingConfig::file, {}, false, true},
        {"json_format", &LoggingConfig::json_format},
    };
    return f;
  }
};

template <>
struct Schema<VeskerConfig> {
  static constexpr std::string_view kExpected = "struct VeskerConfig";
  static constexpr std::string_view kPositional = "struct VeskerConfig with 4 elements";
  static VeskerConfig omitted() { return {}; }
  static const std::vector<Field<VeskerConfig>>& fields() {
    using V = VeskerConfig;
    static const std::vector<Field<V>> f = {
        {"enabled", &V::enabled},
        {"endpoint", &V::endpoint},
        {"embedding_model", &V::embedding_model},
        {"fallback_to_local_store", &V::fallback_to_local_store},
    };
    return f;
  }
};

template <>
struct Schema<OrrevanConfig> {
  static constexpr std::string_view kExpected = "struct OrrevanConfig";
  static constexpr std::string_view kPositional = "struct OrrevanConfig with 6 elements";
  static OrrevanConfig omitted() { return {}; }
  static const std::vector<Field<OrrevanConfig>>& fields() {
    using O = OrrevanConfig;
    static const std::vector<Field<O>> f = {
        {"enabled", &O::enabled},
        {"endpoint", &O::endpoint},
        {"api_key", &O::api_key, {}, false, true, true},
        {"default_collection", &O::default_collection},
        {"auto_link", &O::auto_link},
        {"dream_interval_hours", &O::dream_interval_hours, kU32},
    };
    return f;
  }
};

bool is_date_time(const toml::node& n) { return n.is_date() || n.is_time() || n.is_date_time(); }

std::string describe_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// The value found, as the type errors describe it; a secret's value shows as ***.
std::string describe(const toml::node& n, bool secret) {
  switch (n.type()) {
    case toml::node_type::string:
      return secret ? "string \"***\"" : "string " + utf8::debug_quoted(n.as_string()->get());
    case toml::node_type::integer:
      return secret ? "integer `***`" : fmt::format("integer `{}`", n.as_integer()->get());
    case toml::node_type::floating_point:
      return secret
                 ? "floating point `***`"
                 : fmt::format("floating point `{}`", describe_float(n.as_floating_point()->get()));
    case toml::node_type::boolean:
      return secret ? "boolean `***`" : fmt::format("boolean `{}`", n.as_boolean()->get());
    case toml::node_type::array:
      return "sequence";
    default:
      return "map";  // tables, inline tables and date-times alike
  }
}

tl::unexpected<Failure> invalid_type(const toml::node& n, std::string_view expected, bool secret) {
  return failure(fmt::format("invalid type: {}, expected {}", describe(n, secret), expected), n);
}

Mapped<std::string> read_string(const toml::node& n, bool secret) {
  if (const auto* s = n.as_string()) return s->get();
  return invalid_type(n, "a string", secret);
}

Mapped<bool> read_bool(const toml::node& n, bool secret) {
  if (const auto* b = n.as_boolean()) return b->get();
  return invalid_type(n, "a boolean", secret);
}

Mapped<std::uint64_t> read_int(const toml::node& n, Int width, bool secret) {
  const auto* i = n.as_integer();
  if (i == nullptr) return invalid_type(n, width.width, secret);
  const std::int64_t v = i->get();
  if (v < 0 || static_cast<std::uint64_t>(v) > width.max) {
    return failure(fmt::format("invalid value: {}, expected {}", describe(n, secret), width.width),
                   n);
  }
  return static_cast<std::uint64_t>(v);
}

// A table's entries in the order the text gives them (toml++ keeps keys sorted).
struct Entry {
  toml::source_position at;
  std::string_view key;
  const toml::node* value;
};
std::vector<Entry> in_document_order(const toml::table& t) {
  std::vector<Entry> entries;
  entries.reserve(t.size());
  for (const auto& [key, value] : t) entries.push_back({key.source().begin, key.str(), &value});
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.at < b.at; });
  return entries;
}

template <typename R>
Mapped<R> read_record(const toml::node& n);

Mapped<std::vector<std::string>> read_string_list(const toml::node& n, bool secret) {
  const auto* a = n.as_array();
  if (a == nullptr) return invalid_type(n, "a sequence", secret);
  std::vector<std::string> out;
  out.reserve(a->size());
  for (const auto& element : *a) {
    auto s = read_string(element, secret);
    if (!s) return tl::unexpected(std::move(s).error());
    out.push_back(std::move(*s));
  }
  return out;
}

Mapped<std::vector<EndpointConfig>> read_endpoints(const toml::node& n) {
  const auto* a = n.as_array();
  if (a == nullptr) return invalid_type(n, "a sequence", false);
  std::vector<EndpointConfig> out;
  out.reserve(a->size());
  for (const auto& element : *a) {
    auto e = read_record<EndpointConfig>(element);
    if (!e) return tl::unexpected(std::move(e).error());
    out.push_back(std::move(*e));
  }
  return out;
}

template <typename R>
Mapped<void> read_field(const Field<R>& f, const toml::node& n, R& record) {
  return std::visit(
      [&](auto member) -> Mapped<void> {
        using T = std::remove_reference_t<decltype(record.*member)>;
        if constexpr (std::is_same_v<T, std::string> ||
                      std::is_same_v<T, std::optional<std::string>>) {
          auto v = read_string(n, f.secret);
          if (!v) return tl::unexpected(std::move(v).error());
          record.*member = std::move(*v);
        } else if constexpr (std::is_same_v<T, bool>) {
          auto v = read_bool(n, f.secret);
          if (!v) return tl::unexpected(std::move(v).error());
          record.*member = *v;
        } else if constexpr (std::is_integral_v<T>) {
          auto v = read_int(n, f.width, f.secret);
          if (!v) return tl::unexpected(std::move(v).error());
          record.*member = static_cast<T>(*v);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          auto v = read_string_list(n, f.secret);
          if (!v) return tl::unexpected(std::move(v).error());
          record.*member = std::move(*v);
        } else if constexpr (std::is_same_v<T, std::vector<EndpointConfig>>) {
          auto v = read_endpoints(n);
          if (!v) return tl::unexpected(std::move(v).error());
          record.*member = std::move(*v);
        } else {
          auto v = read_record<T>(n);
          if (!v) return tl::unexpected(std::move(v).error());
          record.*member = std::move(*v);
        }
        return {};
      },
      f.member);
}

// A table (keyed form), an array (positional form) or a date-time (read as a table that holds
// none of the record's keys).
template <typename R>
Mapped<R> read_record(const toml::node& n) {
  const auto& fields = Schema<R>::fields();
  R record = Schema<R>::omitted();

  if (const auto* a = n.as_array()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < a->size()) {
        if (auto r = read_field(fields[i], *a->get(i), record); !r) {
          return tl::unexpected(std::move(r).error());
        }
      } else if (fields[i].positional_required) {
        return failure(fmt::format("invalid length {}, expected {}", i, Schema<R>::kPositional), n);
      }
    }
    return record;
  }

  const auto* t = n.as_table();
  if (t == nullptr && !is_date_time(n)) return invalid_type(n, Schema<R>::kExpected, false);

  std::uint32_t seen = 0;  // bit i: field i was given
  if (t != nullptr) {
    for (const auto& [at, key, value] : in_document_order(*t)) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != key) continue;
        if (auto r = read_field(fields[i], *value, record); !r) {
          return tl::unexpected(std::move(r).error());
        }
        seen |= 1U << i;
        break;
      }
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && (seen & (1U << i)) == 0) {
      return failure(fmt::format("missing field `{}`", fields[i].key), n);
    }
  }
  return record;
}

Span span_of(const toml::source_region& r) {
  return Span{r.begin.line, r.begin.column, r.end.line, r.end.column};
}

// Where the secret values of the document lie, found through the same field descriptions.
template <typename R>
void collect_secrets(const toml::node& n, std::vector<Span>& out);

template <typename R>
void collect_field_secrets(const Field<R>& f, const toml::node& value, std::vector<Span>& out) {
  if (f.secret) {
    out.push_back(span_of(value.source()));
    return;
  }
  std::visit(
      [&](auto member) {
        using T = std::remove_reference_t<decltype(std::declval<R&>().*member)>;
        if constexpr (std::is_same_v<T, std::vector<EndpointConfig>>) {
          if (const auto* a = value.as_array()) {
            for (const auto& e : *a) collect_secrets<EndpointConfig>(e, out);
          } else {
            // One entry where a list belongs: the type error echoes its line, keys included.
            collect_secrets<EndpointConfig>(value, out);
          }
        }
      },
      f.member);
}

template <typename R>
void collect_secrets(const toml::node& n, std::vector<Span>& out) {
  const auto& fields = Schema<R>::fields();
  if (const auto* a = n.as_array()) {
    for (std::size_t i = 0; i < fields.size() && i < a->size(); ++i) {
      collect_field_secrets(fields[i], *a->get(i), out);
    }
  } else if (const auto* t = n.as_table()) {
    for (const auto& f : fields) {
      if (const auto* v = t->get(f.key)) collect_field_secrets(f, *v, out);
    }
  }
}

std::vector<Span> secrets_of(const toml::table& root) {
  std::vector<Span> out;
  if (const auto* v = root.get("llm")) collect_secrets<LlmConfig>(*v, out);
  if (const auto* v = root.get("security")) collect_secrets<SecurityConfig>(*v, out);
  if (const auto* v = root.get("auth")) collect_secrets<AuthConfig>(*v, out);
  if (const auto* v = root.get("orrevan")) collect_secrets<OrrevanConfig>(*v, out);
  return out;
}

// The ten sections in declared order, each with the reader that stores it.
struct Section {
  std::string_view key;
  Mapped<void> (*read)(const toml::node&, TessalyConfig&);
};

template <typename R, R TessalyConfig::*member>
Mapped<void> read_section(const toml::node& n, TessalyConfig& config) {
  auto r = read_record<R>(n);
  if (!r) return tl::unexpected(std::move(r).error());
  config.*member = std::move(*r);
  return {};
}

constexpr Section kSections[] = {
    {"server", &read_section<ServerConfig, &TessalyConfig::server>},
    {"llm", &read_section<LlmConfig, &TessalyConfig::llm>},
    {"security", &read_section<SecurityConfig, &TessalyConfig::security>},
    {"swarm", &read_section<SwarmConfig, &TessalyConfig::swarm>},
    {"memory", &read_section<MemoryConfig, &TessalyConfig::memory>},
    {"chat", &read_section<ChatConfig, &TessalyConfig::chat>},
    {"auth", &read_section<AuthConfig, &TessalyConfig::auth>},
    {"logging", &read_section<LoggingConfig, &TessalyConfig::logging>},
    {"vesker", &read_section<VeskerConfig, &TessalyConfig::vesker>},
    {"orrevan", &read_section<OrrevanConfig, &TessalyConfig::orrevan>},
};
constexpr std::size_t kOrrevan = 9;

// Maps the parsed document; the caller frames an error with the text.
Mapped<TessalyConfig> map_document(const toml::table& root) {
  TessalyConfig config;
  std::uint32_t seen = 0;
  for (const auto& [at, key, value] : in_document_order(root)) {
    for (std::size_t i = 0; i < std::size(kSections); ++i) {
      if (kSections[i].key != key) continue;
      if (auto r = kSections[i].read(*value, config); !r) {
        return tl::unexpected(std::move(r).error());
      }
      seen |= 1U << i;
      break;
    }
  }
  for (std::size_t i = 0; i < std::size(kSections); ++i) {
    if ((seen & (1U << i)) != 0) continue;
    if (i == kOrrevan) {
      config.orrevan = OrrevanConfig::empty();
    } else {
      return tl::unexpected(Failure{fmt::format("missing field `{}`", kSections[i].key), nullptr});
    }
  }
  return config;
}

}  // namespace

Result<TessalyConfig> TessalyConfig::from_toml_str(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const toml::source_region& r = e.source();
    if (!r.begin) return fail(detail::unframed_error(e.description(), ""));
    const Span at{r.begin.line, r.begin.column, r.begin.line, r.begin.column + 1};
    return fail(detail::frame_error(text, at, e.description(),
                                    detail::secret_spans_near(text, r.begin.line)));
  } catch (const std::exception& e) {
    return fail(detail::unframed_error(e.what(), ""));
  }

  try {
    auto mapped = map_document(root);
    if (mapped) return std::move(*mapped);
    const Failure& f = mapped.error();
    if (f.at == nullptr || !f.at->source().begin) {
      return fail(detail::unframed_error(f.message, ""));
    }
    return fail(detail::frame_error(text, span_of(f.at->source()), f.message, secrets_of(root)));
  } catch (const std::exception& e) {  // allocation failures only
    return fail(detail::unframed_error(e.what(), ""));
  }
}

}  // namespace tessaly::config
