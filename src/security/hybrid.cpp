/*
 * Turns a security manager and a post-quantum flag into the node's security status. The
 * constructor fixes the mode from the flag and creates the service client only when the flag is
 * set. check_zarnet_health then records a single health result, and status combines the mode text,
 * both flags, that result and whether a key was derived. Until the health check has run, status
 * reports the service as unhealthy, because the flag starts false.
 */
#include "security/hybrid.h"

#include <utility>

#include "common/log.h"

namespace tessaly::security {
namespace {
constexpr const char* kTarget = "tessaly::security::hybrid";
}  // namespace

std::string_view display_text(SecurityMode mode) {
  switch (mode) {
    case SecurityMode::Classical:
      return "Classical (AES-256-GCM)";
    case SecurityMode::PostQuantum:
      return "Post-Quantum (ML-KEM-768)";
    case SecurityMode::Hybrid:
      return "Hybrid (PQ + Classical fallback)";
  }
  // Reached only for a value outside the three enumerators, and the caller then gets an empty
  // view.
  return {};
}

HybridSecurityManager::HybridSecurityManager(SecurityManager security, bool pq_enabled,
                                             std::string_view zarnet_api_url,
                                             const boost::asio::any_io_executor& executor)
    : security_(std::move(security)),
      pq_enabled_(pq_enabled),
      mode_(pq_enabled ? SecurityMode::Hybrid : SecurityMode::Classical) {
  if (pq_enabled) zarnet_client_.emplace(executor, zarnet_api_url);
}

boost::asio::awaitable<void> HybridSecurityManager::check_zarnet_health() {
  if (!zarnet_client_) {
    zarnet_healthy_ = false;
    co_return;
  }
  zarnet_healthy_ = co_await zarnet_client_->health_check();
  if (zarnet_healthy_) {
    TLOG_DEBUG(kTarget, "Zarnet API health check: OK");
  } else {
    TLOG_WARN(kTarget, "Zarnet API health check: FAILED (will use classical fallback)");
  }
}

SecurityStatus HybridSecurityManager::status() const {
  return SecurityStatus{std::string(display_text(mode_)), pq_enabled_, zarnet_client_.has_value(),
                        zarnet_healthy_, security_.key().has_value()};
}

}  // namespace tessaly::security
