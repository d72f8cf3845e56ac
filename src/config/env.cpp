// The TESSALY_ environment overrides, applied in a fixed order on top of the loaded record.
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/log.h"
#include "common/utf8.h"
#include "config/config.h"

namespace tessaly::config {
namespace {

constexpr const char* kTarget = "tessaly::config";

// An optional '+', then one or more ASCII digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Only clear words switch a flag, so that a typo never turns authentication off silently.
std::optional<bool> parse_flag(std::string_view text) {
  if (text.empty()) return false;
  for (const std::string_view word : {"true", "1", "yes", "on"}) {
    if (equals_ignoring_case(text, word)) return true;
  }
  for (const std::string_view word : {"false", "0", "no", "off"}) {
    if (equals_ignoring_case(text, word)) return false;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read once at start
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void TessalyConfig::apply_env_overrides() { apply_env_overrides(process_env); }

void TessalyConfig::apply_env_overrides(const EnvLookup& env) {
  // A value that is not UTF-8 counts as unset.
  const auto get = [&env](const char* name) -> std::optional<std::string> {
    auto value = env(name);
    if (value && !utf8::is_valid(*value)) return std::nullopt;
    return value;
  };
  const auto text = [&get](const char* name, std::string& field) {
    if (auto value = get(name)) field = std::move(*value);
  };
  const auto flag = [&get](const char* name, bool& field) {
    const auto value = get(name);
    if (!value) return;
    if (const auto parsed = parse_flag(*value)) {
      field = *parsed;
    } else {
      TLOG_WARN(kTarget, "Ignoring {}={}: expected true/false, 1/0, yes/no or on/off", name,
                utf8::debug_quoted(*value));
    }
  };

  text("TESSALY_SERVER_HOST", server.host);
  if (const auto value = get("TESSALY_SERVER_PORT")) {
    if (const auto port = parse_port(*value)) server.port = *port;
  }
  text("TESSALY_LLM_DEFAULT_MODEL", llm.default_model);
  text("TESSALY_LLM_DEFAULT_ENDPOINT", llm.default_endpoint);
  text("TESSALY_LOG_LEVEL", logging.level);
  flag("TESSALY_AUTH_ENABLED", auth.enabled);
  flag("TESSALY_VESKER_ENABLED", vesker.enabled);
  text("TESSALY_VESKER_ENDPOINT", vesker.endpoint);
  flag("TESSALY_ORREVAN_ENABLED", orrevan.enabled);
  text("TESSALY_ORREVAN_ENDPOINT", orrevan.endpoint);
  if (auto value = get("TESSALY_ORREVAN_API_KEY")) orrevan.api_key = std::move(*value);
  text("TESSALY_ORREVAN_COLLECTION", orrevan.default_collection);
}

}  // namespace tessaly::config
