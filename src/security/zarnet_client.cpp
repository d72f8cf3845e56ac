/*
 * Builds one HTTP client with the requested time-out, falling back to default options and
 * otherwise remembering the build error. It uses that client for a single GET of the service's
 * health path and turns every outcome into a logged true or false.
 */
#include "security/zarnet_client.h"

#include <utility>

#include "common/log.h"

namespace tessaly::security {
namespace {
constexpr const char* kTarget = "tessaly::security::zarnet_client";
}  // namespace

ZarnetClient::ZarnetClient(const boost::asio::any_io_executor& executor, std::string_view base_url,
                           std::chrono::milliseconds timeout) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  base_url_ = std::string(base_url);
  http_client::ClientOptions options;
  options.timeout = timeout;
  auto client = http_client::Client::create(executor, options);
  if (!client) client = http_client::Client::create(executor);
  if (client) {
    client_ = std::move(*client);
  } else {
    client_error_ = std::move(client).error();
  }
}

boost::asio::awaitable<bool> ZarnetClient::health_check() const {
  if (!client_) {
    // The constructor sets either client_ or client_error_, so the error is present whenever the
    // client is missing.
    TLOG_ERROR(kTarget, "Zarnet API health check failed: {}", client_error_->message());
    co_return false;
  }
  auto response = co_await client_->send(http_client::Request::get(base_url_ + "/health"));
  if (!response) {
    TLOG_ERROR(kTarget, "Zarnet API health check failed: {}", response.error().message());
    co_return false;
  }
  // The body is never read; dropping the response ends the transfer.
  if (response->is_success()) {
    TLOG_DEBUG(kTarget, "Zarnet API health check: OK");
    co_return true;
  }
  TLOG_WARN(kTarget, "Zarnet API health check returned {}", response->status_text());
  co_return false;
}

}  // namespace tessaly::security
