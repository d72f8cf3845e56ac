/*
 * Holds the node's fixed, weighted list of principles and derives its 32-byte key from a password
 * and a salt. initialize_encryption draws the salt through getrandom when needed and hands it to
 * derive_key, storing the key only if derivation succeeds. derive_key reuses one OpenSSL digest
 * context for all rounds: the first digest covers password and salt, and each later one puts the
 * previous digest in front of them.
 */
#include "security/security_manager.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/log.h"

namespace tessaly::security {
namespace {

constexpr const char* kTarget = "tessaly::security";

// Five principles weighted from 0.8 to 1.0, and each keyword is kept exactly as written, including
// the leading space in " surveil".
std::vector<EthicalPrinciple> default_principles() {
  return {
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
}

bool all_zero(const Salt& salt) {
  return std::ranges::all_of(salt, [](std::uint8_t b) { return b == 0; });
}

// getrandom may fill fewer bytes than asked, so the loop advances by each call's count until all
// 32 are set. EINTR retries, and any other error returns its strerror text with the array only
// partly filled.
Result<void> fill_random(Salt& salt) {
  std::size_t filled = 0;
  while (filled < salt.size()) {
    const ssize_t n = getrandom(salt.data() + filled, salt.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Result<Key> derive_key(std::string_view password, const Salt& salt) {
  // One context for all rounds: re-initialising it is far cheaper than allocating anew.
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  const EVP_MD* md = EVP_sha256();
  if (!ctx || md == nullptr) return fail("SHA-256 is not available");
  Key k{};
  unsigned int len = 0;
  // Each round re-initialises the shared context and writes its digest back into k, so the next
  // chained round reads the newest value. A digest length other than 32 counts as a failed round.
  auto round = [&](bool chain) {
    return EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1 &&
           (!chain || EVP_DigestUpdate(ctx.get(), k.data(), k.size()) == 1) &&
           EVP_DigestUpdate(ctx.get(), password.data(), password.size()) == 1 &&
           EVP_DigestUpdate(ctx.get(), salt.data(), salt.size()) == 1 &&
           EVP_DigestFinal_ex(ctx.get(), k.data(), &len) == 1 && len == k.size();
  };
  if (!round(false)) return fail("SHA-256 digest failed");
  for (int i = 0; i < kDerivationRounds; ++i) {
    if (!round(true)) return fail("SHA-256 digest failed");
  }
  return k;
}

SecurityManager::SecurityManager() : principles_(default_principles()) {}

Result<void> SecurityManager::initialize_encryption(std::string_view password) {
  TLOG_INFO(kTarget, "Initializing encryption with password-derived key");
  if (all_zero(salt_)) {
    // The salt is drawn into a local array first, so a failed draw leaves salt_ untouched.
    Salt fresh{};
    if (auto r = fill_random(fresh); !r) return r;
    salt_ = fresh;
  }
  auto key = derive_key(password, salt_);
  if (!key) return fail(std::move(key).error());
  // The key is replaced only after derivation succeeds, so a failure keeps whatever key was held
  // before.
  key_ = *key;
  encryption_active_ = true;
  TLOG_INFO(kTarget, "Encryption initialized successfully");
  return {};
}

}  // namespace tessaly::security
