// Client of the external post-quantum security-module service (Zarnet). The node only checks
// the service's health once at start-up: GET of the base URL followed by "/health".
//
// Thread-safety: `health_check` may run from any coroutine; the client holds no mutable state.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "http_client/http_client.h"

namespace tessaly::security {

// A key of the service begins with its short name in lower case and an underscore.
inline constexpr std::string_view ZARNET_KEY_PREFIX = "zarnet_";

inline constexpr std::chrono::milliseconds kZarnetTimeout{10'000};

class ZarnetClient {
 public:
  // `base_url` loses every trailing "/"; nothing else is checked. When no client with the
  // time-out can be built, one with the default settings is used; when neither can, every
  // health check fails with the build error.
  ZarnetClient(const boost::asio::any_io_executor& executor, std::string_view base_url,
               std::chrono::milliseconds timeout = kZarnetTimeout);

  // One GET of base_url + "/health" without any extra header: true for a 2xx answer. Logs the
  // outcome (DEBUG on success, WARN with the status, ERROR with the client's error); never
  // fails and never repeats the request.
  boost::asio::awaitable<bool> health_check() const;

  const std::string& base_url() const { return base_url_; }

 private:
  std::shared_ptr<http_client::Client> client_;
  std::optional<Error> client_error_;
  std::string base_url_;
  std::optional<std::string> api_key_;  // never set: the health request carries no key
};

}  // namespace tessaly::security
