// API keys: issues keys by tier, keeps them in a key store of their own ("auth_keys.db", tree
// "api_keys"), lists them and checks the key a request presents against the configured keys,
// the store and the per-tier rate limits.
//
// The store never holds a full key: records are keyed by the key's SHA-256 digest and carry the
// key preview. Records of the older plain form (keyed by the key itself) are read as well.
//
// Thread-safety: every operation may run from any task at once. `check_request` counts and
// records under the write lock of the usage table, so two requests cannot share a last slot;
// `register_key` runs under a mutex of its own (never held across a suspension).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/async_lock.h"
#include "common/error.h"
#include "common/json_reader.h"
#include "common/time_text.h"
#include "config/config.h"
#include "kv/kv.h"

namespace tessaly::auth {

enum class Tier { Personal, Professional, Enterprise };
constexpr auto json_enum(json::Of<Tier>) {
  return json::enumeration<Tier>("Tier", {{"Personal", Tier::Personal},
                                          {"Professional", Tier::Professional},
                                          {"Enterprise", Tier::Enterprise}});
}
// "Personal", "Professional", "Enterprise".
std::string_view to_text(Tier tier);
// Tier of a registration request: "pro"/"professional" and "enterprise" exactly; anything else,
// absence included, is Personal.
Tier tier_from_request(const std::optional<std::string>& tier);

struct ApiKey {
  std::string key;
  Tier tier = Tier::Personal;
  std::string name;
  Timestamp created_at;
  std::optional<Timestamp> last_used;
  bool enabled = true;
  friend bool operator==(const ApiKey&, const ApiKey&) = default;
};
constexpr auto json_record(json::Of<ApiKey>) {
  return json::record(
      "ApiKey", json::field("key", &ApiKey::key), json::field("tier", &ApiKey::tier),
      json::field("name", &ApiKey::name), json::field("created_at", &ApiKey::created_at),
      json::field("last_used", &ApiKey::last_used), json::field("enabled", &ApiKey::enabled));
}

inline constexpr std::string_view kTreeName = "api_keys";

// The first 10 bytes of a key, cut back to a character boundary.
std::string key_preview(std::string_view key);
// SHA-256 of the key's bytes as 64 lower-case hexadecimal digits.
std::string key_digest(std::string_view key);
// The stored form: compact JSON in declared order, with the preview in place of the key.
std::string write_record(const ApiKey& key);
// "auth_keys.db" in the directory holding `memory_path` (trailing slashes ignored; no
// directory part means the working directory).
std::filesystem::path key_store_path(std::string_view memory_path);

enum class Decision { kAllowed, kNoKey, kNoSuchKey, kKeyDisabled, kRateLimited };

// Monotonic time in nanoseconds; replaceable for tests.
using Clock = std::function<std::int64_t()>;
std::int64_t steady_now_ns();

class AuthManager {
 public:
  // Removes a stale "db.lock" (one that no process holds a lock on) with a warning, then opens
  // or creates the key store at `path`. A store that another process holds fails with the
  // store's own lock error; RocksDB's "LOCK" file is never touched here.
  static Result<std::shared_ptr<AuthManager>> open(const std::filesystem::path& path, bool enabled,
                                                   Clock clock = steady_now_ns);

  // A new "qv_" key of 64 random hexadecimal digits, stored durably under its digest.
  Result<ApiKey> generate_key(std::string_view name, Tier tier);
  // A key for a registration that presents `presented`: made by `generate_key` when that is a
  // configured or stored key, or when no key is configured or stored at all (the first key);
  // otherwise nothing. The rule is checked and the key written under one lock, so of
  // concurrent first registrations exactly one gets a key.
  Result<std::optional<ApiKey>> register_key(std::string_view name, Tier tier,
                                             const std::optional<std::string>& presented,
                                             const config::AuthConfig& config);
  // Every stored record in key order, each with its key preview as `key`; any unreadable record
  // fails the whole listing.
  Result<std::vector<ApiKey>> list_keys() const;
  // Checks and, when allowed, records one use of `presented` under the limits of `config`.
  // Configured keys (`config.api_keys`) need no record and get the Personal limits. Windows roll:
  // a use counts for 60 s and for 24 h on the monotonic clock. A plain-form record (keyed by the
  // key itself) counts only when its `key` member is exactly the presented key.
  boost::asio::awaitable<Decision> check_request(std::optional<std::string> presented,
                                                 const config::AuthConfig& config);

  bool enabled() const { return enabled_; }

  AuthManager(kv::Store db, bool enabled, Clock clock);

 private:
  // The record of a stored key, nothing when there is none, or the store's error.
  Result<std::optional<ApiKey>> find_record(const std::string& key) const;
  // kAllowed with the key's tier for a configured or stored enabled key, else the refusal.
  std::pair<Decision, Tier> identify(const std::string& key,
                                     const config::AuthConfig& config) const;
  // Whether the store holds any record, readable or not.
  Result<bool> holds_keys() const;

  kv::Store db_;
  // Held by `register_key` from the first-key check to the write.
  std::mutex registering_;
  AsyncShared<std::unordered_map<std::string, std::deque<std::int64_t>>> usage_;
  bool enabled_;
  Clock clock_;
};

}  // namespace tessaly::auth
