// The security manager: the node's ethical principles and the 32-byte key derived at start-up
// from the master password (10,001 chained SHA-256 computations over password and a random
// salt). Nothing evaluates the principles or enciphers with the key; the status only reports
// whether a key exists.
//
// Thread-safety: none; used by one task at a time (start-up, then the desktop node).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessaly::security {

using Key = std::array<std::uint8_t, 32>;
using Salt = std::array<std::uint8_t, 32>;

struct EthicalPrinciple {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> keywords;
  float weight = 0.0F;
};

// Rounds of the derivation after the first digest.
inline constexpr int kDerivationRounds = 10'000;

// k = SHA-256(password || salt); then kDerivationRounds times k = SHA-256(k || password || salt).
// Fails only when OpenSSL's digest does.
Result<Key> derive_key(std::string_view password, const Salt& salt);

class SecurityManager {
 public:
  // The five principles, no key, an all-zero salt, encryption active.
  SecurityManager();

  // Draws the salt from the system's random source while it is still all zero (so later calls
  // keep it), then derives the key from `password`. A start without a configured password
  // passes the empty text. Fails only when the random source does; no key is set then.
  Result<void> initialize_encryption(std::string_view password);

  const std::vector<EthicalPrinciple>& principles() const { return principles_; }
  const std::optional<Key>& key() const { return key_; }
  const Salt& salt() const { return salt_; }
  bool encryption_active() const { return encryption_active_; }

 private:
  struct Entry {
    std::string value;
  };
  std::map<std::string, Entry> entries_;
  std::vector<EthicalPrinciple> principles_;
  std::optional<Key> key_;
  Salt salt_{};
  bool encryption_active_ = true;
};

}  // namespace tessaly::security
