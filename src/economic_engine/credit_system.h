// Credit system of the economic engine: two generation rules, two spending rules and a balance
// map that nothing fills. Guarded by the engine's mutex; the read operation never waits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/time_text.h"

namespace tessaly::economic_engine {

struct CreditGenerationRule {
  std::string id;
  std::string name;
  std::string description;
  std::string applies_to;
  double param_1 = 0.0;
  double param_2 = 0.0;
  double param_3 = 0.0;
  bool enabled = false;
  friend bool operator==(const CreditGenerationRule&, const CreditGenerationRule&) = default;
};

struct SpendingRule {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> resource_types;
  double param_1 = 0.0;
  double param_2 = 0.0;
  double param_3 = 0.0;
  bool enabled = false;
  friend bool operator==(const SpendingRule&, const SpendingRule&) = default;
};

struct CreditTransaction {
  std::string id;
  std::string account;
  std::string reason;
  double amount = 0.0;
};

struct CreditSystem {
  std::string id;
  std::vector<CreditTransaction> transactions;
  std::unordered_map<std::string, double> balances;
  std::vector<CreditGenerationRule> generation_rules;
  std::vector<SpendingRule> spending_rules;
  double param_1 = 0;
  double param_2 = 0;
  double param_3 = 0;
  std::uint64_t param_4 = 1;
  double param_5 = 0.0;
  double param_6 = 0.95;
  Timestamp created_at;
  double param_7 = 0;

  static CreditSystem create();

  // The balance stored under exactly `account`; 0.0 for an unknown account.
  double get_balance(std::string_view account) const;
};

}  // namespace tessaly::economic_engine
