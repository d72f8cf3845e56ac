// The mapping from TOML text onto the configuration records. The records' fields are described
// once, in fields.h; one reader walks tables in document order and arrays by position through
// those descriptions, so every record follows the same rules.
#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/utf8.h"
#include "config/config.h"
#include "config/error_text.h"
#include "config/fields.h"

namespace tessaly::config {
namespace {

using detail::Field;
using detail::FieldType;
using detail::Int;
using detail::Schema;
using detail::Span;

// A mapping error before framing: the message and the node whose region it points at.
struct Failure {
  // The message is complete except for framing. `at` is null when no place in the text fits, such
  // as a missing top-level section; the caller then reports the message unframed.
  std::string message;
  const toml::node* at = nullptr;
};

template <typename T>
using Mapped = tl::expected<T, Failure>;

// Keeps only the address of `at`, so the node must outlive the Failure. Every node passed here
// belongs to the root table, which lives until from_toml_str has framed the error.
tl::unexpected<Failure> failure(std::string message, const toml::node& at) {
  return tl::unexpected<Failure>(Failure{std::move(message), &at});
}

bool is_date_time(const toml::node& n) { return n.is_date() || n.is_time() || n.is_date_time(); }

// Makes sure a float reads back as floating point: 3.0 formats as "3" and becomes "3.0". NaN and
// the infinities are named before any formatting happens.
std::string describe_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// The value found, as the type errors describe it; a secret's value shows as ***.
std::string describe(const toml::node& n, bool secret) {
  // Scalars show their value, but with `secret` set only the type and *** appear, so an error
  // never echoes a secret. Arrays, tables, date-times and any other node show no value at all.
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

// Only a TOML integer from 0 to width.max is accepted; width.width names the expected type in both
// messages. For a width whose max is 255, the values 300 and -1 fail as an invalid value, while
// 3.0 fails earlier as an invalid type. The sign is tested before the unsigned cast so that -1
// cannot wrap into a huge value.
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
  // The key's start in the text, used as the sort key.
  toml::source_position at;
  std::string_view key;
  const toml::node* value;
};
// Errors follow the text: the first bad key in the file is the one reported. stable_sort keeps
// entries with equal positions in the table's own order.
std::vector<Entry> in_document_order(const toml::table& t) {
  std::vector<Entry> entries;
  entries.reserve(t.size());
  for (const auto& [key, value] : t) entries.push_back({key.source().begin, key.str(), &value});
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.at < b.at; });
  return entries;
}

// Declared ahead because read_endpoints and read_field call it, and it calls read_field in turn.
template <typename R>
Mapped<R> read_record(const toml::node& n);

// One `secret` flag covers every element. An empty array gives an empty list. The first element
// that is not a string stops the read and is the node reported.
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

// Each element may use the keyed or the positional form that read_record accepts, and the first
// failing element ends the read.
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

// The member's type picks the reader at compile time. Anything not matched by an earlier branch is
// read as a nested record. The member is assigned only after its value reads, so a failure leaves
// the member as it was. bool is tested before is_integral_v because bool is itself integral. The
// cast to T relies on read_int's check against this field's width.
template <typename R>
Mapped<void> read_field(const Field<R>& f, const toml::node& n, R& record) {
  return std::visit(
      [&](auto member) -> Mapped<void> {
        using T = FieldType<R, decltype(member)>;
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
  // Fields that are not given keep the values from omitted().
  R record = Schema<R>::omitted();

  if (const auto* a = n.as_array()) {
    // Element i fills field i, and any elements beyond the field count are ignored. A short array
    // fails only at a positional_required field. For example, [a] against three fields, where
    // field 1 is positional_required, fails with "invalid length 1, expected struct X with 3
    // elements" pointing at the array.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < a->size()) {
        if (auto r = read_field(fields[i], *a->get(i), record); !r) {
          return tl::unexpected(std::move(r).error());
        }
      } else if (fields[i].positional_required) {
        const std::size_t n_fields = fields.size();
        return failure(fmt::format("invalid length {}, expected struct {} with {} element{}", i,
                                   Schema<R>::kName, n_fields, n_fields == 1 ? "" : "s"),
                       n);
      }
    }
    return record;
  }

  const auto* t = n.as_table();
  // A date-time passes through as a table that holds no keys, so it fails only on the
  // required-field check below.
  if (t == nullptr && !is_date_time(n)) {
    return invalid_type(n, fmt::format("struct {}", Schema<R>::kName), false);
  }

  // Each field index must be below 32 for its bit to fit.
  std::uint32_t seen = 0;  // bit i: field i was given
  if (t != nullptr) {
    // A key that matches no field is skipped without an error. When a key does match, the first
    // matching field takes it.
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
  // This check runs after every key has been read, so a bad value is reported before a missing
  // field. The missing-field failure points at the table or date-time itself.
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

// A secret field records the region of its whole value and stops there. Otherwise only
// record-typed fields are descended into; scalars and string lists add nothing. Spans are taken
// whether or not the value has the right type, because the mapping error may concern exactly that
// value.
template <typename R>
void collect_field_secrets(const Field<R>& f, const toml::node& value, std::vector<Span>& out) {
  if (f.secret) {
    out.push_back(span_of(value.source()));
    return;
  }
  std::visit(
      [&](auto member) {
        using T = FieldType<R, decltype(member)>;
        if constexpr (std::is_same_v<T, std::vector<EndpointConfig>>) {
          if (const auto* a = value.as_array()) {
            for (const auto& e : *a) collect_secrets<EndpointConfig>(e, out);
          } else {
            // One entry where a list belongs: the type error echoes its line, keys included.
            collect_secrets<EndpointConfig>(value, out);
          }
        } else if constexpr (detail::Record<T>) {
          collect_secrets<T>(value, out);
        }
      },
      f.member);
}

template <typename R>
void collect_secrets(const toml::node& n, std::vector<Span>& out) {
  const auto& fields = Schema<R>::fields();
  // Mirrors the two forms read_record accepts. An array covers only the first min(fields,
  // elements) positions, and any other kind of node adds nothing.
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

// Walks the whole document from the root, so the error's framing receives every secret region, not
// only those inside the failing value.
std::vector<Span> secrets_of(const toml::table& root) {
  std::vector<Span> out;
  collect_secrets<TessalyConfig>(root, out);
  return out;
}

// Maps the parsed document: its sections are read like any record's fields, but a missing one
// has no place in the text to point at. The caller frames an error with the text.
Mapped<TessalyConfig> map_document(const toml::table& root) {
  // Follows read_record's keyed path over the root table. A missing section's failure has no node,
  // so it comes out unframed.
  const auto& sections = Schema<TessalyConfig>::fields();
  TessalyConfig config = Schema<TessalyConfig>::omitted();
  std::uint32_t seen = 0;  // bit i: section i was given
  for (const auto& [at, key, value] : in_document_order(root)) {
    for (std::size_t i = 0; i < sections.size(); ++i) {
      if (sections[i].key != key) continue;
      if (auto r = read_field(sections[i], *value, config); !r) {
        return tl::unexpected(std::move(r).error());
      }
      seen |= 1U << i;
      break;
    }
  }
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (sections[i].required && (seen & (1U << i)) == 0) {
      return tl::unexpected(Failure{fmt::format("missing field `{}`", sections[i].key), nullptr});
    }
  }
  return config;
}

}  // namespace

// Two stages. Syntax errors come from toml::parse, and since no tree exists yet, the secret spans
// are looked up in the raw text near the error line. Mapping errors are framed over the failing
// node's region, with secrets found through the schema.
Result<TessalyConfig> TessalyConfig::from_toml_str(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const toml::source_region& r = e.source();
    // A region with no known start cannot be framed.
    if (!r.begin) return fail(detail::unframed_error(e.description(), ""));
    // A one-column span at the start of the parse error.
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
    // A missing section, or a node without a source position, is reported unframed.
    if (f.at == nullptr || !f.at->source().begin) {
      return fail(detail::unframed_error(f.message, ""));
    }
    return fail(detail::frame_error(text, span_of(f.at->source()), f.message, secrets_of(root)));
  } catch (const std::exception& e) {  // allocation failures only
    return fail(detail::unframed_error(e.what(), ""));
  }
}

}  // namespace tessaly::config
