// The node's configuration: one plain value record of ten sections, its built-in defaults, the
// mapping from TOML text, loading with the TESSALY_ environment overrides, and the pretty writer.
//
// Every record is a plain value (owned strings and vectors), so a copy is a deep copy. A loaded
// record is never changed afterwards and may be read from any thread without a lock. All
// operations below are free of shared state and safe to call concurrently.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessaly::config {

// The default addresses, all on the local host.
inline constexpr std::string_view kDefaultLlmBaseUrl = "http://127.0.0.1:11434";
inline constexpr std::string_view kDefaultZarnetApiUrl = "http://127.0.0.1:8080";
inline constexpr std::string_view kDefaultMemoryServiceUrl = "http://127.0.0.1:6793";

struct ServerConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 5001;

  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

struct EndpointConfig {
  std::string name = "default";
  std::string base_url = std::string(kDefaultLlmBaseUrl);
  std::optional<std::string> api_key;  // the bearer token, when set
  std::string default_model = "glm-5.1:cloud";
  std::uint64_t timeout_secs = 120;  // per try
  std::uint32_t max_retries = 3;     // after the first try
  bool enabled = true;

  friend bool operator==(const EndpointConfig&, const EndpointConfig&) = default;
};

struct LlmConfig {
  std::string default_endpoint = "default";
  std::string default_model = "glm-5.1:cloud";
  std::vector<EndpointConfig> endpoints = {EndpointConfig{}};

  friend bool operator==(const LlmConfig&, const LlmConfig&) = default;
};

struct SecurityConfig {
  bool encryption_enabled = true;
  std::optional<std::string> master_password;
  bool pq_enabled = false;
  std::string zarnet_api_url = std::string(kDefaultZarnetApiUrl);
  std::optional<std::string> zarnet_api_key;

  friend bool operator==(const SecurityConfig&, const SecurityConfig&) = default;
};

struct SwarmConfig {
  bool discovery_enabled = true;
  std::uint16_t discovery_port = 30303;
  std::uint64_t heartbeat_interval_secs = 5;

  friend bool operator==(const SwarmConfig&, const SwarmConfig&) = default;
};

struct MemoryConfig {
  std::string path = "./tessaly_memory.db";

  friend bool operator==(const MemoryConfig&, const MemoryConfig&) = default;
};

struct ChatConfig {
  std::string path = "./tessaly_chat.db";
  std::uint64_t history_limit = 50;  // a size; carried only

  friend bool operator==(const ChatConfig&, const ChatConfig&) = default;
};

// Requests per minute and per day for each API-key tier; 0 means unlimited.
struct RateLimitConfig {
  std::uint32_t personal_rpm = 60;
  std::uint32_t personal_rpd = 10000;
  std::uint32_t pro_rpm = 300;
  std::uint32_t pro_rpd = 100000;
  std::uint32_t enterprise_rpm = 1000;
  std::uint32_t enterprise_rpd = 0;

  friend bool operator==(const RateLimitConfig&, const RateLimitConfig&) = default;
};

struct AuthConfig {
  bool enabled = false;
  std::vector<std::string> api_keys;
  RateLimitConfig rate_limits;

  friend bool operator==(const AuthConfig&, const AuthConfig&) = default;
};

struct LoggingConfig {
  std::string level = "info";
  std::optional<std::string> file;
  bool json_format = false;

  friend bool operator==(const LoggingConfig&, const LoggingConfig&) = default;
};

struct VeskerConfig {
  bool enabled = false;
  std::string endpoint = std::string(kDefaultMemoryServiceUrl);
  std::string embedding_model = "nomic-embed-text";
  bool fallback_to_local_store = true;

  friend bool operator==(const VeskerConfig&, const VeskerConfig&) = default;
};

struct OrrevanConfig {
  bool enabled = false;
  std::string endpoint = std::string(kDefaultMemoryServiceUrl);
  std::optional<std::string> api_key;
  std::string default_collection = "tessaly";
  bool auto_link = true;
  std::uint32_t dream_interval_hours = 0;  // 0: disabled

  // The value a file without an [orrevan] section gives: false, empty texts, absent, 0.
  static OrrevanConfig empty() {
    OrrevanConfig c;
    c.endpoint.clear();
    c.default_collection.clear();
    c.auto_link = false;
    return c;
  }

  friend bool operator==(const OrrevanConfig&, const OrrevanConfig&) = default;
};

// Reads one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

struct TessalyConfig {
  ServerConfig server;
  LlmConfig llm;
  SecurityConfig security;
  SwarmConfig swarm;
  MemoryConfig memory;
  ChatConfig chat;
  AuthConfig auth;
  LoggingConfig logging;
  VeskerConfig vesker;
  OrrevanConfig orrevan;

  // The built-in defaults (a value-initialised record holds the same).
  static TessalyConfig defaults() { return TessalyConfig{}; }

  // Maps the whole text of a configuration file onto a record. The error message is the
  // framed text that the loading log line and the security-configuration endpoint show.
  static Result<TessalyConfig> from_toml_str(std::string_view text);

  // Reads the file at `path`, falling back to the defaults (with one log line saying why), then
  // applies the environment overrides. Never fails.
  static TessalyConfig load(const std::filesystem::path& path);
  // As above with the environment read through `env`.
  static TessalyConfig load(const std::filesystem::path& path, const EnvLookup& env);

  // The twelve TESSALY_ overrides, read from the process environment.
  void apply_env_overrides();
  void apply_env_overrides(const EnvLookup& env);

  // The whole record as TOML text in declared order and one fixed layout; fails only for a
  // 64-bit field beyond the largest TOML integer.
  Result<std::string> to_toml_pretty() const;

  friend bool operator==(const TessalyConfig&, const TessalyConfig&) = default;
};

// Reads the real process environment (values that are not UTF-8 count as unset).
std::optional<std::string> process_env(const char* name);

// A configuration file's whole text (at most 64 MiB of valid UTF-8), or the reason it cannot be
// had, with the operating system's text. Opened without blocking, so that a FIFO without a
// writer reads as empty instead of hanging the caller.
Result<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace tessaly::config
