/*
 * Tests API-key authentication: tier parsing, where the key store is placed, key preview and
 * digest, storage by digest, listing, request decisions and rate limits, registration, windows
 * driven by an injected clock, and locking of the store across processes. The fixture opens the
 * store in a temporary directory and runs check_request to completion on a one-thread runtime.
 * Cross-process cases start the holder program and wait for its "held" line before they act.
 */
#include "auth/auth.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "common/runtime.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tessaly::auth {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Only the exact lower-case words "pro", "professional" and "enterprise" raise the tier. Absence,
// the empty text, unknown words and any other casing all give Personal.
TEST(Tier, RequestTextRule) {
  struct Case {
    std::optional<std::string> text;
    Tier tier;
  };
  const std::vector<Case> cases = {
      {std::nullopt, Tier::Personal},
      {"personal", Tier::Personal},
      {"", Tier::Personal},
      {"gold", Tier::Personal},
      {"Pro", Tier::Personal},
      {"ENTERPRISE", Tier::Personal},
      {"Professional", Tier::Personal},
      {"pro", Tier::Professional},
      {"professional", Tier::Professional},
      {"enterprise", Tier::Enterprise},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tier_from_request(c.text), c.tier) << c.text.value_or("<absent>");
  }
  EXPECT_EQ(to_text(Tier::Personal), "Personal");
  EXPECT_EQ(to_text(Tier::Professional), "Professional");
  EXPECT_EQ(to_text(Tier::Enterprise), "Enterprise");
}

// The store goes in the memory store's parent directory, with "." for a bare file name. Trailing
// slashes are dropped first, so "data/mem.db/" still yields "data/auth_keys.db".
TEST(KeyStorePath, NextToTheMemoryStore) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"./tessaly_memory.db", "./auth_keys.db"},
      {"data/mem.db", "data/auth_keys.db"},
      {"mem.db", "./auth_keys.db"},
      {"data/mem.db/", "data/auth_keys.db"},
      {"mem.db//", "./auth_keys.db"},
      {"/var/lib/t/mem.db", "/var/lib/t/auth_keys.db"},
  };
  for (const auto& [memory, expected] : cases) {
    EXPECT_EQ(key_store_path(memory).string(), expected) << memory;
  }
}

// The preview is at most ten bytes, cut back to a whole UTF-8 character. "ä" takes two bytes, so
// the tenth byte would split the fourth "ä", and only three remain, nine bytes in all.
TEST(KeyText, PreviewAndDigest) {
  EXPECT_EQ(key_preview("qv_0123456789abcdef"), "qv_0123456");
  EXPECT_EQ(key_preview("short"), "short");
  EXPECT_EQ(key_preview("qv_\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4"), "qv_\xc3\xa4\xc3\xa4\xc3\xa4");
  // sha256("qv_0123456789abcdef") computed with Python's hashlib.
  EXPECT_EQ(key_digest("qv_0123456789abcdef"),
            "aeada25e274dd14baa2a639a8f19b740ee66efcfb58c7ee625a7af5000bff892");
}

// A key of the issued form: "qv_" followed by 64 copies of one digit, so different digits give
// different keys.
std::string key_of(char digit) { return "qv_" + std::string(64, digit); }

// Builds stored-record JSON with the given key member, tier and enabled flag; the name and
// creation time are fixed, and last_used is null.
std::string record(const std::string& key_member, const char* tier, bool enabled) {
  return R"({"key":")" + key_member + R"(","tier":")" + tier +
         R"(","name":"n","created_at":"2025-03-01T09:15:02Z","last_used":null,"enabled":)" +
         (enabled ? "true" : "false") + "}";
}

class AuthTest : public ::testing::Test {
 protected:
  std::filesystem::path store_path() const { return dir_ / "auth_keys.db"; }

  // Writes raw records with the store closed again afterwards.
  void put_raw(const std::vector<std::pair<std::string, std::string>>& entries) {
    auto store = kv::Store::open(store_path());
    ASSERT_TRUE(store) << store.error().message();
    auto tree = store->tree(kTreeName);
    ASSERT_TRUE(tree);
    for (const auto& [k, v] : entries) ASSERT_TRUE(tree->put(k, v));
    // Closing here means the helper holds no handle when the manager later opens the same path.
    ASSERT_TRUE(store->close());
  }

  std::vector<std::pair<std::string, std::string>> read_raw() {
    std::vector<std::pair<std::string, std::string>> out;
    auto store = kv::Store::open(store_path());
    EXPECT_TRUE(store);
    auto tree = store->tree(kTreeName);
    EXPECT_TRUE(tree->for_each([&](std::string_view k, std::string_view v) {
      out.emplace_back(k, v);
      return true;
    }));
    EXPECT_TRUE(store->close());
    return out;
  }

  // The clock defaults to the monotonic one, and tests that move time by hand pass their own. A
  // failed open records a test failure and yields null.
  std::shared_ptr<AuthManager> open(Clock clock = steady_now_ns) {
    auto m = AuthManager::open(store_path(), true, std::move(clock));
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : nullptr;
  }

  Decision check(AuthManager& m, std::optional<std::string> key, const config::AuthConfig& c) {
    // check_request is a coroutine, and block_on runs it to completion on the fixture's runtime.
    return runtime_.block_on(m.check_request(std::move(key), c));
  }

  testing::TempDir dir_;
  Runtime runtime_{1};
};

// Both keys, one with an empty name, must have the issued form and differ, and the log names a key
// only by its preview.
TEST_F(AuthTest, GeneratedKeysAreStoredByDigestWithTheirPreview) {
  testing::LogCapture logs;
  auto m = open();
  auto a = m->generate_key("laptop", Tier::Professional);
  auto b = m->generate_key("", Tier::Personal);
  ASSERT_TRUE(a && b);
  const std::regex form("qv_[0-9a-f]{64}");
  EXPECT_TRUE(std::regex_match(a->key, form)) << a->key;
  EXPECT_TRUE(std::regex_match(b->key, form)) << b->key;
  EXPECT_NE(a->key, b->key);
  EXPECT_EQ(a->tier, Tier::Professional);
  EXPECT_EQ(a->name, "laptop");
  EXPECT_FALSE(a->last_used.has_value());
  EXPECT_TRUE(a->enabled);
  EXPECT_TRUE(logs.contains("INFO tessaly::auth: Generated API key: " + key_preview(a->key) +
                            " (tier: Professional, name: laptop)"));

  auto listed = m->list_keys();
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2U);
  // Listing shows previews only, which are ten bytes here because generated keys are ASCII.
  for (const auto& k : *listed) EXPECT_EQ(k.key.size(), 10U);
  EXPECT_EQ(check(*m, a->key, {}), Decision::kAllowed);
  // The manager is released first, so the raw read can open the store itself.
  m.reset();

  const auto raw = read_raw();
  ASSERT_EQ(raw.size(), 2U);
  for (const auto& key : {*a, *b}) {
    const auto digest = key_digest(key.key);
    auto it =
        std::find_if(raw.begin(), raw.end(), [&](const auto& e) { return e.first == digest; });
    ASSERT_NE(it, raw.end());
    EXPECT_EQ(it->second, R"({"key":")" + key_preview(key.key) + R"(","tier":")" +
                              std::string(to_text(key.tier)) + R"(","name":")" + key.name +
                              R"(","created_at":")" + format_rfc3339(key.created_at) +
                              R"(","last_used":null,"enabled":true})");
    // The stored value never contains the full key; only its digest, used as the record key, and
    // its preview identify it.
    EXPECT_THAT(it->second, ::testing::Not(HasSubstr(key.key)));
  }
}

TEST_F(AuthTest, ListingFailsWholeOnAnUnreadableRecord) {
  put_raw({{"a", record("qv_1111111", "Personal", true)}, {"b", "not json"}});
  auto m = open();
  auto listed = m->list_keys();
  ASSERT_FALSE(listed);
  // One unparsable record fails the whole listing, and the error carries the parser's position.
  EXPECT_THAT(listed.error().message(), HasSubstr("at line 1 column"));
}

TEST_F(AuthTest, ListingReadsBothFormsInKeyOrder) {
  const std::string plain = key_of('3');
  // One record is stored under a digest with a preview as its key member, and the other under the
  // plain key with the full key as its member.
  put_raw({{key_digest(key_of('1')), record(key_preview(key_of('1')), "Enterprise", true)},
           {plain, record(plain, "Professional", true)}});
  auto m = open();
  auto listed = m->list_keys();
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::pair<std::string, Tier>> keys;
  for (const auto& k : *listed) keys.emplace_back(k.key, k.tier);
  std::vector<std::pair<std::string, Tier>> expected = {
      {key_preview(key_of('1')), Tier::Enterprise}, {key_preview(plain), Tier::Professional}};
  // Listing follows the order of the store keys, so the expected order depends on how the digest
  // compares with the plain key.
  if (key_digest(key_of('1')) > plain) std::swap(expected[0], expected[1]);
  EXPECT_EQ(keys, expected);
}

TEST_F(AuthTest, CheckRequestOutcomes) {
  const std::string k1 = key_of('1');  // Personal, digest form
  const std::string k2 = key_of('2');  // disabled
  const std::string k3 = key_of('3');  // plain form, Professional
  const std::string k4 = key_of('4');  // plain-form record key, but another key member
  const std::string k5 = key_of('5');  // unreadable record
  put_raw({{key_digest(k1), record(key_preview(k1), "Personal", true)},
           {key_digest(k2), record(key_preview(k2), "Personal", false)},
           {k3, record(k3, "Professional", true)},
           {k4, record("qv_other", "Personal", true)},
           {key_digest(k5), "{\"key\":"}});
  auto m = open();

  struct Case {
    const char* what;
    std::vector<std::string> configured;
    std::optional<std::string> presented;
    config::RateLimitConfig limits;
    int calls;
    Decision last;
  };
  config::RateLimitConfig two_per_minute;
  two_per_minute.personal_rpm = 2;
  config::RateLimitConfig unlimited_minute;
  // A limit of 0 turns that window off: in the "per minute unlimited" case all five calls pass.
  unlimited_minute.personal_rpm = 0;
  config::RateLimitConfig pro_one;
  pro_one.pro_rpm = 1;
  config::RateLimitConfig two_per_day;
  two_per_day.personal_rpd = 2;
  // Each case makes `calls` checks and expects every one but the last to be allowed. A configured
  // key without a record is allowed and limited at Personal rates. A plain-form record matches
  // only when its key member equals the presented key. Presenting a digest, or a key whose record
  // cannot be parsed, counts as an unknown key.
  const std::vector<Case> cases = {
      {"no key", {}, std::nullopt, {}, 1, Decision::kNoKey},
      {"configured key without record", {"cfg-key"}, "cfg-key", {}, 1, Decision::kAllowed},
      {"configured key, Personal limits",
       {"cfg-2"},
       "cfg-2",
       two_per_minute,
       3,
       Decision::kRateLimited},
      {"stored key", {}, k1, {}, 1, Decision::kAllowed},
      {"disabled key", {}, k2, {}, 1, Decision::kKeyDisabled},
      {"plain-form key", {}, k3, {}, 1, Decision::kAllowed},
      {"plain-form record key but other key member", {}, k4, {}, 1, Decision::kNoSuchKey},
      {"digest of an issued key", {}, key_digest(k1), {}, 1, Decision::kNoSuchKey},
      {"unreadable record", {}, k5, {}, 1, Decision::kNoSuchKey},
      {"unknown key", {"cfg-key"}, "qv_nothing", {}, 1, Decision::kNoSuchKey},
      {"third within a minute", {}, key_of('1'), two_per_minute, 3, Decision::kRateLimited},
      {"per minute unlimited", {"cfg-3"}, "cfg-3", unlimited_minute, 5, Decision::kAllowed},
      {"Professional uses the pro limits", {}, k3, pro_one, 2, Decision::kRateLimited},
      {"day limit", {"cfg-4"}, "cfg-4", two_per_day, 3, Decision::kRateLimited},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from its own manager, so earlier uses do not count.
    m.reset();
    m = open();
    config::AuthConfig auth;
    auth.enabled = true;
    auth.api_keys = c.configured;
    auth.rate_limits = c.limits;
    std::vector<Decision> got;
    got.reserve(c.calls);
    for (int i = 0; i < c.calls; ++i) got.push_back(check(*m, c.presented, auth));
    std::vector<Decision> expected(c.calls - 1, Decision::kAllowed);
    expected.push_back(c.last);
    EXPECT_EQ(got, expected);
  }
}

TEST_F(AuthTest, RegistrationMakesAKeyForAKeyHolderOrAsTheFirstKey) {
  const std::string k1 = key_of('1');
  const std::string k2 = key_of('2');
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> stored;
    std::vector<std::string> configured;
    std::optional<std::string> presented;
    bool made;
  };
  // With nothing stored or configured, a first key is made whatever is presented. Otherwise a key
  // is made only for a presented key that is stored and enabled, or configured. A store holding
  // just an unreadable record is not empty, so nothing is made.
  const std::vector<Case> cases = {
      {"first key", {}, {}, std::nullopt, true},
      {"first key, whatever is presented", {}, {}, "qv_unknown", true},
      {"a key is stored",
       {{key_digest(k1), record(key_preview(k1), "Personal", true)}},
       {},
       std::nullopt,
       false},
      {"an unknown key",
       {{key_digest(k1), record(key_preview(k1), "Personal", true)}},
       {},
       "qv_unknown",
       false},
      {"a stored key", {{key_digest(k1), record(key_preview(k1), "Personal", true)}}, {}, k1, true},
      {"a disabled key",
       {{key_digest(k2), record(key_preview(k2), "Personal", false)}},
       {},
       k2,
       false},
      {"an unreadable record", {{"bad", "not json"}}, {}, std::nullopt, false},
      {"a key is configured", {}, {"cfg"}, std::nullopt, false},
      {"a configured key", {}, {"cfg"}, "cfg", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put_raw(c.stored);
    auto m = open();
    config::AuthConfig auth;
    auth.enabled = true;
    auth.api_keys = c.configured;
    auto key = m->register_key("n", Tier::Enterprise, c.presented, auth);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(key->has_value(), c.made);
    if (*key) {
      EXPECT_EQ((*key)->tier, Tier::Enterprise);
    }
    m.reset();
    // The store grows by exactly one record when a key is made and by none otherwise.
    EXPECT_EQ(read_raw().size(), c.stored.size() + (c.made ? 1 : 0));
    // Removing the store gives the next case an empty start.
    std::filesystem::remove_all(store_path());
  }
}

TEST_F(AuthTest, WindowsRollWithTheMonotonicClock) {
  std::int64_t now = 0;
  auto m = open([&] { return now; });
  config::AuthConfig auth;
  auth.api_keys = {"k"};
  auth.rate_limits.personal_rpm = 2;
  auth.rate_limits.personal_rpd = 3;
  constexpr std::int64_t kSecond = 1'000'000'000;
  struct Step {
    std::int64_t at;
    Decision expected;
  };
  // The limits here are 2 per minute and 3 per day. Calls at 0 s and 1 s pass, and the one at 2 s
  // is refused. Refused calls are not counted, or the 2 s call would still fill the minute at 60
  // s. At 61 s the day already holds the uses at 0, 1 and 60 s, and it keeps them until 86,400 s,
  // when the 0 s use leaves the day.
  const std::vector<Step> steps = {
      {0, Decision::kAllowed},
      {1 * kSecond, Decision::kAllowed},
      {2 * kSecond, Decision::kRateLimited},   // two in the last minute
      {60 * kSecond, Decision::kAllowed},      // the first is exactly a minute old: gone
      {61 * kSecond, Decision::kRateLimited},  // three in the last day
      {86'399 * kSecond, Decision::kRateLimited},
      {86'400 * kSecond, Decision::kAllowed},  // the first has left the day
  };
  for (const auto& s : steps) {
    now = s.at;
    EXPECT_EQ(check(*m, "k", auth), s.expected) << "at " << s.at / kSecond << " s";
  }
}

// Only the widest limited window keeps entries: uses made while nothing was limited are not
// held on to, so they do not count once a day limit appears.
TEST_F(AuthTest, UsesBeyondEveryLimitedWindowAreNotKept) {
  std::int64_t now = 0;
  auto m = open([&] { return now; });
  config::AuthConfig open_config;
  open_config.api_keys = {"k"};
  open_config.rate_limits.personal_rpm = 0;
  open_config.rate_limits.personal_rpd = 0;
  for (int i = 0; i < 5; ++i) {
    now += 1'000'000'000;
    ASSERT_EQ(check(*m, "k", open_config), Decision::kAllowed);
  }
  config::AuthConfig limited = open_config;
  limited.rate_limits.personal_rpd = 2;
  now += 1'000'000'000;
  EXPECT_EQ(check(*m, "k", limited), Decision::kAllowed);
  EXPECT_EQ(check(*m, "k", limited), Decision::kRateLimited);
}

// The inode shows whether a file at a path was kept or replaced by a new one.
ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Only "db.lock" is ours to clean up; RocksDB's "LOCK", which every closed store leaves behind,
// is RocksDB's business and draws no warning.
TEST_F(AuthTest, OnlyAStaleDbLockIsRemovedWithAWarning) {
  struct Case {
    const char* what;
    bool leftover_db_lock;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"clean restart", false, {}},
      {"db.lock left behind",
       true,
       {"WARN tessaly::auth: Found stale store lock at " + (store_path() / "db.lock").string() +
        ", removing..."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Opening and closing once creates the store directory and its LOCK before any leftover is
    // planted.
    open().reset();
    if (c.leftover_db_lock) std::ofstream(store_path() / "db.lock") << "old";
    const ino_t rocksdb_lock = inode_of(store_path() / "LOCK");
    testing::LogCapture logs;
    auto m = open();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(logs.events(), c.events);
    EXPECT_FALSE(std::filesystem::exists(store_path() / "db.lock"));
    // The same inode means the open neither deleted nor recreated LOCK.
    EXPECT_EQ(inode_of(store_path() / "LOCK"), rocksdb_lock);
    // The store must still accept writes after the cleanup.
    EXPECT_TRUE(m->generate_key("after", Tier::Personal));
  }
}

TEST_F(AuthTest, ADbLockThatAnotherProcessHoldsIsKept) {
  // Either lock kind the holder can take on db.lock must keep the file from being treated as
  // stale.
  for (const char* kind : {"fcntl", "flock"}) {
    SCOPED_TRACE(kind);
    std::filesystem::create_directories(store_path());
    testing::Process holder(AUTH_STORE_HOLDER, {kind, (store_path() / "db.lock").string()});
    // Waiting for "held" makes sure the lock exists before the manager opens the store.
    ASSERT_TRUE(holder.wait_for_output("held", std::chrono::milliseconds(20'000)));
    testing::LogCapture logs;
    auto m = open();
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(std::filesystem::exists(store_path() / "db.lock"));
    EXPECT_FALSE(logs.contains("Found stale"));
  }
}

// Two nodes start at once: B's RocksDB has created "LOCK" and not yet locked it when A starts.
// A must lock that very file, so that B's lock attempt then fails and B stays out.
TEST_F(AuthTest, TwoStartsAtOnceCannotBothHoldTheStore) {
  std::filesystem::create_directories(store_path());
  // O_CREAT makes the file exist before A starts, and the lock on it is tried only after A reports
  // "held".
  const int b_lock = ::open((store_path() / "LOCK").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(b_lock, 0);

  testing::Process a(AUTH_STORE_HOLDER, {store_path().string()});
  ASSERT_TRUE(a.wait_for_output("held", std::chrono::milliseconds(20'000)));

  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // F_SETLK does not wait; it fails at once with EAGAIN or EACCES when another process holds a
  // conflicting lock.
  const int locked = ::fcntl(b_lock, F_SETLK, &lock);
  const int error = errno;
  EXPECT_EQ(locked, -1) << "both nodes hold the store";
  EXPECT_TRUE(error == EAGAIN || error == EACCES) << error;
  struct stat b_file {};
  ASSERT_EQ(::fstat(b_lock, &b_file), 0);
  // Matching inodes show that A locked the very file opened here, not a new one at the same path.
  EXPECT_EQ(inode_of(store_path() / "LOCK"), b_file.st_ino);
  ::close(b_lock);

  a.send_signal(SIGTERM);
  const auto ended = a.wait(std::chrono::milliseconds(20'000));
  // A's output up to the end must show that it never treated the lock as stale.
  EXPECT_THAT(ended.out, ::testing::Not(HasSubstr("Found stale")));
}

TEST_F(AuthTest, AStoreHeldByAnotherProcessIsRefusedAndItsLockKept) {
  testing::Process holder(AUTH_STORE_HOLDER, {store_path().string()});
  ASSERT_TRUE(holder.wait_for_output("held", std::chrono::milliseconds(20'000)));
  testing::LogCapture logs;
  // The holder opened the store the way the node does, so this second open meets its lock.
  auto m = AuthManager::open(store_path(), true);
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().message(), HasSubstr("lock"));
  EXPECT_TRUE(std::filesystem::exists(store_path() / "LOCK"));
  EXPECT_FALSE(logs.contains("Found stale"));
}

}  // namespace
}  // namespace tessaly::auth
