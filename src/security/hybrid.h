// The hybrid security manager: the security manager together with the optional client of the
// security-module service, the security mode the node claims and whether the service passed
// its one health check at start-up. The mode never changes after construction.
//
// Thread-safety: none; owned by one task at a time (start-up, then the desktop node).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "security/security_manager.h"
#include "security/zarnet_client.h"

namespace tessaly::security {

enum class SecurityMode { Classical, PostQuantum, Hybrid };

// "Classical (AES-256-GCM)", "Post-Quantum (ML-KEM-768)", "Hybrid (PQ + Classical fallback)".
std::string_view display_text(SecurityMode mode);

struct SecurityStatus {
  std::string mode;
  bool pq_enabled = false;
  bool zarnet_available = false;
  bool zarnet_healthy = false;
  bool key_derived = false;
  friend bool operator==(const SecurityStatus&, const SecurityStatus&) = default;
};

class HybridSecurityManager {
 public:
  // With `pq_enabled`: a client of `zarnet_api_url` and mode Hybrid; without: no client and
  // mode Classical. Sends nothing.
  HybridSecurityManager(SecurityManager security, bool pq_enabled, std::string_view zarnet_api_url,
                        const boost::asio::any_io_executor& executor);

  // Without a client: not healthy, nothing sent or logged. With one: runs its health check and
  // keeps the result. Never fails.
  boost::asio::awaitable<void> check_zarnet_health();

  SecurityStatus status() const;

  SecurityManager& security() { return security_; }
  const SecurityManager& security() const { return security_; }
  SecurityMode mode() const { return mode_; }
  bool zarnet_healthy() const { return zarnet_healthy_; }
  const std::optional<ZarnetClient>& zarnet_client() const { return zarnet_client_; }

 private:
  SecurityManager security_;
  std::optional<ZarnetClient> zarnet_client_;
  bool pq_enabled_ = false;
  bool zarnet_healthy_ = false;
  SecurityMode mode_ = SecurityMode::Classical;
};

}  // namespace tessaly::security
