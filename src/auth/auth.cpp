#include "auth/auth.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "common/json_text.h"
#include "common/log.h"
#include "common/utf8.h"

namespace tessaly::auth {
namespace {

constexpr const char* kTarget = "tessaly::auth";
constexpr std::int64_t kMinuteNs = 60LL * 1'000'000'000;
constexpr std::int64_t kDayNs = 24LL * 60 * kMinuteNs;

std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

// The lock file is stale when no process holds a lock on it, by fcntl or by flock. The fcntl
// probe takes an open-file-description read lock, which conflicts with a write lock taken
// through any other open of the file, also in this very process. The file is removed while the
// probe's locks are held.
void remove_if_stale(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;  // absent, or nothing we can probe: leave it alone
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0 && ::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    TLOG_WARN(kTarget, "Found stale store lock at {}, removing...", file.string());
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
  ::close(fd);
}

struct Limits {
  std::uint32_t per_minute = 0;
  std::uint32_t per_day = 0;
};

Limits limits_for(Tier tier, const config::RateLimitConfig& r) {
  switch (tier) {
    case Tier::Personal:
      return {r.personal_rpm, r.personal_rpd};
    case Tier::Professional:
      return {r.pro_rpm, r.pro_rpd};
    case Tier::Enterprise:
      return {r.enterprise_rpm, r.enterprise_rpd};
  }
  return {};
}

}  // namespace

std::string_view to_text(Tier tier) { return json::enum_name(tier); }

Tier tier_from_request(const std::optional<std::string>& tier) {
  const std::string_view t = tier ? std::string_view(*tier) : std::string_view("personal");
  if (t == "pro" || t == "professional") return Tier::Professional;
  if (t == "enterprise") return Tier::Enterprise;
  return Tier::Personal;
}

std::string key_preview(std::string_view key) { return std::string(utf8::cut(key, 10)); }

std::string key_digest(std::string_view key) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), d.data());
  return hex(d.data(), d.size());
}

std::string write_record(const ApiKey& key) {
  nlohmann::ordered_json j;
  j["key"] = key_preview(key.key);
  j["tier"] = std::string(to_text(key.tier));
  j["name"] = key.name;
  j["created_at"] = format_rfc3339(key.created_at);
  j["last_used"] = nullptr;
  j["enabled"] = key.enabled;
  return json::compact(j);
}

std::filesystem::path key_store_path(std::string_view memory_path) {
  while (!memory_path.empty() && memory_path.back() == '/') memory_path.remove_suffix(1);
  std::filesystem::path parent = std::filesystem::path(memory_path).parent_path();
  if (parent.empty()) parent = ".";
  return parent / "auth_keys.db";
}

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

AuthManager::AuthManager(kv::Store db, bool enabled, Clock clock)
    : db_(std::move(db)), usage_({}), enabled_(enabled), clock_(std::move(clock)) {}

Result<std::shared_ptr<AuthManager>> AuthManager::open(const std::filesystem::path& path,
                                                       bool enabled, Clock clock) {
  // RocksDB's own "LOCK" is left to RocksDB: a file that another starting node has just created
  // and not yet locked looks stale, and removing it would let both nodes open the store.
  remove_if_stale(path / "db.lock");
  auto store = kv::Store::open(path);
  if (!store) return fail(std::move(store).error());
  return std::make_shared<AuthManager>(std::move(*store), enabled, std::move(clock));
}

Result<std::optional<ApiKey>> AuthManager::register_key(std::string_view name, Tier tier,
                                                        const std::optional<std::string>& presented,
                                                        const config::AuthConfig& config) {
  std::lock_guard lk(registering_);
  const bool holder = presented && identify(*presented, config).first == Decision::kAllowed;
  if (!holder) {
    if (!config.api_keys.empty()) return std::optional<ApiKey>();
    auto held = holds_keys();
    if (!held) return fail(std::move(held).error());
    if (*held) return std::optional<ApiKey>();
  }
  auto key = generate_key(name, tier);
  if (!key) return fail(std::move(key).error());
  return std::optional<ApiKey>(std::move(*key));
}

Result<bool> AuthManager::holds_keys() const {
  auto tree = db_.tree(kTreeName);
  if (!tree) return fail(std::move(tree).error());
  bool any = false;
  auto scanned = tree->for_each([&any](std::string_view, std::string_view) {
    any = true;
    return false;
  });
  if (!scanned) return fail(std::move(scanned).error());
  return any;
}

Result<ApiKey> AuthManager::generate_key(std::string_view name, Tier tier) {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::array<char, 256> text{};
    ERR_error_string_n(ERR_get_error(), text.data(), text.size());
    return fail(text.data());
  }
  ApiKey key{"qv_" + hex(bytes.data(), bytes.size()),
             tier,
             std::string(name),
             now_utc(),
             std::nullopt,
             true};
  auto tree = db_.tree(kTreeName);
  if (!tree) return fail(std::move(tree).error());
  if (auto put = tree->put_durable(key_digest(key.key), write_record(key)); !put) {
    return fail(std::move(put).error());
  }
  TLOG_INFO(kTarget, "Generated API key: {} (tier: {}, name: {})", key_preview(key.key),
            to_text(tier), key.name);
  return key;
}

Result<std::vector<ApiKey>> AuthManager::list_keys() const {
  auto tree = db_.tree(kTreeName);
  if (!tree) return fail(std::move(tree).error());
  std::vector<ApiKey> keys;
  std::optional<Error> bad;
  auto scanned = tree->for_each([&](std::string_view, std::string_view value) {
    auto key = json::read<ApiKey>(value);
    if (!key) {
      bad = std::move(key).error();
      return false;
    }
    // A plain-form record holds the whole key; nothing past the preview leaves the store.
    key->key = key_preview(key->key);
    keys.push_back(std::move(*key));
    return true;
  });
  if (!scanned) return fail(std::move(scanned).error());
  if (bad) return fail(std::move(*bad));
  return keys;
}

Result<std::optional<ApiKey>> AuthManager::find_record(const std::string& key) const {
  auto tree = db_.tree(kTreeName);
  if (!tree) return fail(std::move(tree).error());
  auto value = tree->get(key_digest(key));
  if (!value) return fail(std::move(value).error());
  if (*value) {
    auto record = json::read<ApiKey>(**value);
    if (!record) return fail(std::move(record).error());
    return std::optional<ApiKey>(std::move(*record));
  }
  // The plain form is keyed by the key itself. Anyone who can read the store's files can read
  // its record keys, digests included, so the record must also carry exactly the presented key.
  value = tree->get(key);
  if (!value) return fail(std::move(value).error());
  if (!*value) return std::optional<ApiKey>();
  auto record = json::read<ApiKey>(**value);
  if (!record) return fail(std::move(record).error());
  if (record->key != key) return std::optional<ApiKey>();
  return std::optional<ApiKey>(std::move(*record));
}

std::pair<Decision, Tier> AuthManager::identify(const std::string& key,
                                                const config::AuthConfig& config) const {
  // Every configured key is compared in full, whatever matches, so timing tells nothing.
  bool configured = false;
  for (const auto& candidate : config.api_keys) {
    const bool same = candidate.size() == key.size() &&
                      CRYPTO_memcmp(candidate.data(), key.data(), key.size()) == 0;
    configured = configured || same;
  }
  // Configured keys carry no record; they get the Personal limits.
  if (configured) return {Decision::kAllowed, Tier::Personal};
  auto record = find_record(key);
  if (!record || !*record) return {Decision::kNoSuchKey, Tier::Personal};
  if (!(*record)->enabled) return {Decision::kKeyDisabled, Tier::Personal};
  return {Decision::kAllowed, (*record)->tier};
}

boost::asio::awaitable<Decision> AuthManager::check_request(std::optional<std::string> presented,
                                                            const config::AuthConfig& config) {
  if (!presented) co_return Decision::kNoKey;
  const std::string& key = *presented;
  const auto [known, tier] = identify(key, config);
  if (known != Decision::kAllowed) co_return known;
  const Limits limits = limits_for(tier, config.rate_limits);
  auto usage = co_await usage_.write();
  const std::int64_t now = clock_();
  auto& uses = (*usage)[key];
  // Only the widest limited window needs its entries, so a list never outgrows the larger of the
  // two limits (one entry when neither is limited).
  const std::int64_t horizon =
      limits.per_day != 0 ? kDayNs : (limits.per_minute != 0 ? kMinuteNs : 0);
  while (!uses.empty() && uses.front() <= now - horizon) uses.pop_front();
  const auto day_count = uses.size();
  const auto minute_begin = std::upper_bound(uses.begin(), uses.end(), now - kMinuteNs);
  const auto minute_count = static_cast<std::size_t>(uses.end() - minute_begin);
  if ((limits.per_minute != 0 && minute_count >= limits.per_minute) ||
      (limits.per_day != 0 && day_count >= limits.per_day)) {
    if (uses.empty()) usage->erase(key);
    co_return Decision::kRateLimited;
  }
  uses.push_back(now);
  co_return Decision::kAllowed;
}

}  // namespace tessaly::auth
