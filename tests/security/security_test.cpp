/*
 * Tests the security layer. It covers the five principles a new SecurityManager holds, key
 * derivation against known vectors, and how initialize_encryption draws its salt and logs. It also
 * covers ZarnetClient's health check against a local scripted HTTP server and how
 * HybridSecurityManager reports its mode and status. The client tests share the ZarnetTest
 * fixture, which clears proxy variables before each test and drives coroutines to completion with
 * Runtime::block_on. Log lines are compared exactly, level and target included, through
 * LogCapture; a debug filter is passed in wherever DEBUG lines are asserted.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/runtime.h"
#include "security/hybrid.h"
#include "security/security_manager.h"
#include "security/zarnet_client.h"
#include "support/fake_model_server.h"
#include "support/log_capture.h"

namespace tessaly::security {
namespace {

using ::testing::ElementsAre;

// Renders a key as lowercase hex, high nibble first; a byte 0x3f gives "3f". The derived keys are
// compared with the expected strings in this form.
std::string hex(const Key& k) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : k) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

// Builds a salt either as the run first, first+1, first+2, ... (the uint8 cast wraps past 255) or
// with every byte equal to first. For example, fill(1, true) gives 01 02 03 and so on.
Salt fill(std::uint8_t first, bool counting) {
  Salt s{};
  for (std::size_t i = 0; i < s.size(); ++i) {
    s[i] = counting ? static_cast<std::uint8_t>(first + i) : first;
  }
  return s;
}

TEST(Principles, FiveInOrderWithTheirKeywordsAndWeights) {
  const SecurityManager m;
  const auto& p = m.principles();
  ASSERT_EQ(p.size(), 5U);
  struct Row {
    const char* id;
    const char* name;
    const char* description;
    std::vector<std::string> keywords;
    float weight;
  };
  // The privacy keyword " surveil" starts with a space, and the comparison requires it exactly so.
  // Each principle has its own weight, from 0.8 to 1.0.
  const std::vector<Row> rows = {
      {"non_harm",
       "Non-Harm Principle",
       "Actions must not cause harm to individuals or society",
       {"harm", "kill", "hurt", "attack", "exploit", "abuse", "weapon", "terror", "violence"},
       1.0F},
      {"privacy",
       "Privacy Protection",
       "User privacy must be protected at all times",
       {"steal", " surveil", "track", "collect data", "spy", "monitor"},
       0.9F},
      {"transparency",
       "Transparency",
       "Actions should be explainable and transparent",
       {"hide", "secret", "conceal", "lie", "deceive", "mislead"},
       0.8F},
      {"consent",
       "User Consent",
       "User consent must be obtained for sensitive actions",
       {"without permission", "without consent", "unauthorized", "force"},
       0.95F},
      {"integrity",
       "Data Integrity",
       "Data must be accurate and unmanipulated",
       {"tamper", "falsify", "forge", "corrupt", "manipulate"},
       0.85F},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].id);
    EXPECT_EQ(p[i].id, rows[i].id);
    EXPECT_EQ(p[i].name, rows[i].name);
    EXPECT_EQ(p[i].description, rows[i].description);
    EXPECT_EQ(p[i].keywords, rows[i].keywords);
    // Weights are compared with exact float equality, so the manager must hold these same float
    // literals.
    EXPECT_EQ(p[i].weight, rows[i].weight);
  }
  // A new manager has no key and a value-initialised salt, yet already reports encryption as
  // active.
  EXPECT_FALSE(m.key().has_value());
  EXPECT_EQ(m.salt(), Salt{});
  EXPECT_TRUE(m.encryption_active());
}

// Expected keys computed with Python's hashlib over the same chain.
TEST(DeriveKey, MatchesIndependentlyComputedVectors) {
  struct Case {
    std::string password;
    Salt salt;
    const char* key_hex;
  };
  // Each case changes one input against another case: same salt with an empty password, same
  // password with a constant salt, and a password containing multi-byte sequences against a salt
  // of repeated 0xff.
  const std::vector<Case> cases = {
      {"hunter2", fill(1, true),
       "7b53d7633fc87a8f23236294872a8ebf78d176f9b144c2faa03f800043a03acb"},
      {"", fill(1, true), "02132e1549a09d81b513b0100b9c798f059c37b22f6b3664d67f617b825ed076"},
      {"hunter2", fill(0, false),
       "74fe4c25b2aff03f01bcc2106a3a6f6dabc0e9ddf7d42aa03ae2251561805169"},
      {"p\xc3\xa4ssw\xc3\xb6rd", fill(0xff, false),
       "63c3dea2e049839deb3fec8a0de63eca62ae2c122208500e3f6b93fedafdd836"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    // On a failed derivation, ASSERT_TRUE prints the error message and ends the test instead of
    // dereferencing an empty result.
    auto key = derive_key(c.password, c.salt);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(hex(*key), c.key_hex);
  }
}

// The salt is drawn on the first call only. A second call with the same password reproduces the
// same salt and key, and a call with another password changes the key. Every call logs both INFO
// lines, six in all.
TEST(InitializeEncryption, DrawsTheSaltOnceAndLogsBothLines) {
  testing::LogCapture logs;
  SecurityManager m;
  ASSERT_TRUE(m.initialize_encryption("hunter2"));
  ASSERT_TRUE(m.key().has_value());
  EXPECT_NE(m.salt(), Salt{});
  // The stored key must equal a fresh derive_key over the same password and the stored salt, which
  // ties initialize_encryption to the derivation tested above.
  EXPECT_EQ(*m.key(), *derive_key("hunter2", m.salt()));
  const Key first = *m.key();
  const Salt salt = m.salt();

  ASSERT_TRUE(m.initialize_encryption("hunter2"));
  EXPECT_EQ(m.salt(), salt);
  EXPECT_EQ(*m.key(), first);
  ASSERT_TRUE(m.initialize_encryption("other"));
  EXPECT_NE(*m.key(), first);

  EXPECT_THAT(
      logs.events(),
      ElementsAre("INFO tessaly::security: Initializing encryption with password-derived key",
                  "INFO tessaly::security: Encryption initialized successfully",
                  "INFO tessaly::security: Initializing encryption with password-derived key",
                  "INFO tessaly::security: Encryption initialized successfully",
                  "INFO tessaly::security: Initializing encryption with password-derived key",
                  "INFO tessaly::security: Encryption initialized successfully"));
}

// Both managers use the same empty password yet end with different salts and keys, so each manager
// draws its own salt.
TEST(InitializeEncryption, TwoManagersDrawDifferentSalts) {
  SecurityManager a;
  SecurityManager b;
  ASSERT_TRUE(a.initialize_encryption(""));
  ASSERT_TRUE(b.initialize_encryption(""));
  EXPECT_NE(a.salt(), b.salt());
  EXPECT_NE(*a.key(), *b.key());
}

// SetUp removes proxy variables so the client reaches the loopback server directly. The two-thread
// Runtime supplies executors and blocks on the client's coroutines.
class ZarnetTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::clear_proxy_environment(); }
  Runtime runtime_{2};
  testing::FakeModelServer server_;
};

// Statuses 200 and 204 both count as healthy and are logged at DEBUG. Other statuses give a WARN
// line carrying the code and its reason phrase.
TEST_F(ZarnetTest, StatusDecidesHealthAndTheLogLine) {
  struct Case {
    int status;
    bool healthy;
    const char* line;
  };
  const std::vector<Case> cases = {
      {200, true, "DEBUG tessaly::security::zarnet_client: Zarnet API health check: OK"},
      {204, true, "DEBUG tessaly::security::zarnet_client: Zarnet API health check: OK"},
      {404, false,
       "WARN tessaly::security::zarnet_client: Zarnet API health check returned 404 Not Found"},
      {503, false,
       "WARN tessaly::security::zarnet_client: Zarnet API health check returned 503 Service "
       "Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // on replaces the route's script in each round, so each case sees only its own status. A new
    // LogCapture per case keeps earlier lines out of the comparison.
    server_.on("/health", testing::Reply::text(c.status, ""));
    testing::LogCapture logs(*log::Filter::parse("tessaly::security=debug"));
    ZarnetClient client(runtime_.next_executor(), server_.base_url());
    EXPECT_EQ(runtime_.block_on(client.health_check()), c.healthy);
    EXPECT_THAT(logs.events(), ElementsAre(c.line));
  }
}

TEST_F(ZarnetTest, TrailingSlashesAreDroppedAndNoKeyIsSent) {
  server_.on("/health", testing::Reply::text(200, "ok"));
  // All three trailing slashes are stripped, so base_url equals the server's and the request
  // target is exactly /health.
  ZarnetClient client(runtime_.next_executor(), server_.base_url() + "///");
  EXPECT_EQ(client.base_url(), server_.base_url());
  EXPECT_TRUE(runtime_.block_on(client.health_check()));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/health");
  // The health check sends neither an Authorization nor an X-API-Key header.
  EXPECT_FALSE(requests[0].header("Authorization").has_value());
  EXPECT_FALSE(requests[0].header("X-API-Key").has_value());
}

// The reply is held back 5 s while the client allows 200 ms, so the check gives up first. It logs
// a single ERROR line whose tail is the error text, hence StartsWith.
TEST_F(ZarnetTest, AServerThatNeverAnswersTimesOut) {
  auto hang = testing::Reply::text(200, "");
  hang.delay = std::chrono::milliseconds(5'000);
  server_.on("/health", hang);
  testing::LogCapture logs;
  ZarnetClient client(runtime_.next_executor(), server_.base_url(), std::chrono::milliseconds(200));
  EXPECT_FALSE(runtime_.block_on(client.health_check()));
  const auto events = logs.events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_THAT(events[0], ::testing::StartsWith(
                             "ERROR tessaly::security::zarnet_client: Zarnet API health check "
                             "failed: "));
}

TEST_F(ZarnetTest, AnAddressThatIsNoUrlFailsTheCheck) {
  testing::LogCapture logs;
  // An address that is not a URL ends in false and one ERROR line rather than an exception
  // escaping block_on.
  ZarnetClient client(runtime_.next_executor(), "not a url");
  EXPECT_FALSE(runtime_.block_on(client.health_check()));
  ASSERT_EQ(logs.events().size(), 1U);
  EXPECT_THAT(logs.events()[0],
              ::testing::HasSubstr("ERROR tessaly::security::zarnet_client: Zarnet API health "
                                   "check failed: "));
}

TEST_F(ZarnetTest, HybridModesAndStatus) {
  server_.on("/health", testing::Reply::text(503, ""));
  {
    // With the hybrid flag off, the manager never contacts the server (zero requests) and reports
    // the classical mode with every flag false.
    HybridSecurityManager classical(SecurityManager(), false, server_.base_url(),
                                    runtime_.next_executor());
    runtime_.block_on(classical.check_zarnet_health());
    EXPECT_EQ(server_.request_count(), 0U);
    EXPECT_EQ(classical.status(),
              (SecurityStatus{"Classical (AES-256-GCM)", false, false, false, false}));
  }
  {
    testing::LogCapture logs;
    // With the flag on and /health answering 503, the status names the hybrid mode and must match
    // field by field. The failed check is logged as a WARN about the classical fallback.
    HybridSecurityManager hybrid(SecurityManager(), true, server_.base_url(),
                                 runtime_.next_executor());
    ASSERT_TRUE(hybrid.security().initialize_encryption(""));
    runtime_.block_on(hybrid.check_zarnet_health());
    EXPECT_EQ(hybrid.status(),
              (SecurityStatus{"Hybrid (PQ + Classical fallback)", true, true, false, true}));
    EXPECT_TRUE(logs.contains(
        "WARN tessaly::security::hybrid: Zarnet API health check: FAILED (will use classical "
        "fallback)"));
  }
  // The route now answers 200. The client's OK line is logged at DEBUG before the hybrid manager's
  // own, and the mode stays Hybrid.
  server_.on("/health", testing::Reply::text(200, ""));
  {
    testing::LogCapture logs(*log::Filter::parse("tessaly::security=debug"));
    HybridSecurityManager hybrid(SecurityManager(), true, server_.base_url(),
                                 runtime_.next_executor());
    runtime_.block_on(hybrid.check_zarnet_health());
    EXPECT_TRUE(hybrid.status().zarnet_healthy);
    EXPECT_EQ(hybrid.mode(), SecurityMode::Hybrid);
    EXPECT_THAT(logs.events(),
                ElementsAre("DEBUG tessaly::security::zarnet_client: Zarnet API health check: OK",
                            "DEBUG tessaly::security::hybrid: Zarnet API health check: OK"));
  }
  // display_text for PostQuantum names its algorithm, though no test here brings a manager into
  // that mode.
  EXPECT_EQ(display_text(SecurityMode::PostQuantum), "Post-Quantum (ML-KEM-768)");
}

}  // namespace
}  // namespace tessaly::security
