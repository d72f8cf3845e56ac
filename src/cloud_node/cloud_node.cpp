/*
 * Sends chat-completion requests to configured HTTP endpoints at /v1/chat/completions and probes
 * each endpoint's /v1/models for health. The configuration and the last health results each sit
 * behind an async reader-writer lock. chat_completion reads the configuration once to pick an
 * endpoint, then send_body_with_retry posts the body, retrying connection errors and 5xx replies
 * with a growing pause. check_health holds the configuration read lock while it probes endpoints
 * in turn, then stores the results under the health write lock.
 */
#include "cloud_node/cloud_node.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

#include "common/log.h"

namespace tessaly::cloud_node {

namespace {

// The wait's error is taken as a tuple and ignored, so a cancelled timer ends the pause without
// throwing.
asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

LlmEndpoint LlmEndpoint::from_config(const config::EndpointConfig& e) {
  return LlmEndpoint{e.name,         e.base_url,    e.api_key, e.default_model,
                     e.timeout_secs, e.max_retries, e.enabled};
}

std::chrono::milliseconds LlmEndpoint::request_timeout() const {
  // Ten years in seconds, 315,360,000. Clamping before multiplying by 1000 keeps the millisecond
  // count within int64; a timeout_secs of 120 gives 120,000 ms.
  constexpr std::uint64_t kMaxSecs = 10ULL * 365 * 24 * 3600;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(timeout_secs, kMaxSecs)) *
                                   1000);
}

CloudNodeConfig CloudNodeConfig::from_llm_config(const config::LlmConfig& llm) {
  CloudNodeConfig out;
  for (const auto& e : llm.endpoints) {
    // Disabled endpoints are dropped here, so they never reach lookups or probes built from this
    // config.
    if (e.enabled) out.endpoints.push_back(LlmEndpoint::from_config(e));
  }
  if (out.endpoints.empty()) {
    // With no enabled endpoint, one named "default" is supplied: the built-in base URL, no key,
    // the configured default model, a 120 s timeout and 3 retries.
    out.endpoints.push_back(LlmEndpoint{"default", std::string(config::kDefaultLlmBaseUrl),
                                        std::nullopt, llm.default_model, 120, 3, true});
  }
  out.default_endpoint = llm.default_endpoint;
  return out;
}

nlohmann::ordered_json to_json(const EndpointHealth& h) {
  nlohmann::ordered_json j;
  j["name"] = h.name;
  j["available"] = h.available;
  // A missing latency becomes JSON null rather than an absent key.
  j["latency_ms"] = h.latency_ms ? nlohmann::ordered_json(*h.latency_ms) : nlohmann::ordered_json();
  j["last_check"] = format_rfc3339(h.last_check);
  j["models"] = h.models;
  return j;
}

std::string join_url(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string url(base_url);
  url += path;
  return url;
}

void add_bearer(http_client::Request& request, const LlmEndpoint& endpoint) {
  if (endpoint.api_key) request.header("Authorization", "Bearer " + *endpoint.api_key);
}

CloudNode::CloudNode(std::shared_ptr<http_client::Client> client, CloudNodeConfig config)
    : client_(std::move(client)), config_(std::move(config)), health_({}) {}

Result<std::shared_ptr<CloudNode>> CloudNode::create(const asio::any_io_executor& executor,
                                                     CloudNodeConfig config) {
  http_client::ClientOptions options;
  options.timeout = kClientTimeout;
  options.connect_timeout = kConnectTimeout;
  options.max_host_connections = kMaxEndpointConnections;
  options.max_total_connections = kMaxConnections;
  auto client = http_client::Client::create(executor, options);
  if (!client) {
    return fail(fmt::format("Failed to build HTTP client: {}", client.error().message()));
  }
  return std::shared_ptr<CloudNode>(new CloudNode(std::move(*client), std::move(config)));
}

asio::awaitable<Result<LlmEndpoint>> CloudNode::find_endpoint(std::string_view name) {
  auto cfg = co_await config_.read();
  for (const auto& e : cfg->endpoints) {
    // The first endpoint with a matching name wins, returned as a copy so the read lock can be
    // released.
    if (e.name == name) co_return e;
  }
  co_return tl::unexpected(Error(fmt::format("Endpoint '{}' not found", name)));
}

asio::awaitable<Result<ChatCompletionResponse>> CloudNode::chat_completion(
    std::string endpoint_name, std::string model, std::vector<ChatMessageApi> messages,
    std::optional<double> temperature, std::optional<std::uint32_t> max_tokens) {
  // One lookup serves the whole call: under the fair lock a second read would queue behind any
  // writer that arrived after the first.
  auto endpoint = co_await find_endpoint(endpoint_name);
  if (!endpoint) co_return tl::unexpected(std::move(endpoint).error());
  if (!endpoint->enabled) {
    co_return tl::unexpected(Error(fmt::format("Endpoint '{}' is disabled", endpoint_name)));
  }
  std::string url = join_url(endpoint->base_url, "/v1/chat/completions");
  ChatCompletionRequest request;
  request.model = std::move(model);
  request.messages = std::move(messages);
  request.temperature = temperature;
  request.max_tokens = max_tokens;
  // Streaming is always off, so the whole reply arrives as one body for decode_reply.
  request.stream = false;
  const std::uint32_t retries = endpoint->max_retries;
  co_return decode_reply<ChatCompletionResponse>(co_await send_body_with_retry(
      std::move(*endpoint), std::move(url), write_json(request), retries));
}

asio::awaitable<Result<std::string>> CloudNode::send_body_with_retry(LlmEndpoint endpoint,
                                                                     std::string url,
                                                                     std::string body,
                                                                     std::uint32_t retry_limit) {
  const std::string& endpoint_name = endpoint.name;
  // Errors name the URL; its credentials, if any, stay out of them.
  const std::string shown_url = http_client::redact_url(url);
  // counter counts retries, not attempts: with retry_limit 3 there are at most four sends, with
  // pauses of 500, 1000 and 1500 ms between them.
  std::uint32_t counter = 0;
  for (;;) {
    // The request is rebuilt on every attempt because send takes it by move.
    auto request = http_client::Request::post(url);
    request.timeout = endpoint.request_timeout();
    request.body_limit = kMaxReplyBytes;
    request.json_body(body);
    add_bearer(request, endpoint);
    auto response = co_await client_->send(std::move(request));
    if (!response) {
      if (counter >= retry_limit) {
        co_return tl::unexpected(
            Error(fmt::format("Request to '{}' failed after {} retries: {}", shown_url, retry_limit,
                              response.error().message())));
      }
      ++counter;
      TLOG_WARN(kLogTarget, "Retry {}/{} for endpoint '{}': connection error: {}", counter,
                retry_limit, endpoint_name, response.error().message());
      co_await pause(std::chrono::milliseconds(500) * counter);
      continue;
    }
    // Any success status returns the raw body; a failure to read that body is passed through as
    // the result.
    if (response->is_success()) co_return co_await response->bytes();
    auto text = co_await response->text();
    const int status = response->status();
    // Only 5xx statuses are retried. Any other failure status, or a 5xx after the last retry, ends
    // the call with the status and the reply text (empty if the text could not be read).
    if (status >= 500 && status <= 599 && counter < retry_limit) {
      ++counter;
      TLOG_WARN(kLogTarget, "Retry {}/{} for endpoint '{}': status {}", counter, retry_limit,
                endpoint_name, response->status_text());
      co_await pause(std::chrono::milliseconds(500) * counter);
      continue;
    }
    co_return tl::unexpected(
        Error(fmt::format("Request to '{}' failed: status {} \u2014 {}", shown_url,
                          response->status_text(), text.value_or(std::string()))));
  }
}

asio::awaitable<EndpointHealth> CloudNode::probe(const LlmEndpoint& endpoint) {
  EndpointHealth h;
  h.name = endpoint.name;
  if (endpoint.enabled) {
    // Latency runs from before the request until send returns, whatever the status. A send error
    // leaves it empty and available false.
    const auto start = std::chrono::steady_clock::now();
    auto request = http_client::Request::get(join_url(endpoint.base_url, "/v1/models"));
    request.timeout = kProbeTimeout;
    add_bearer(request, endpoint);
    auto response = co_await client_->send(std::move(request));
    if (response) {
      h.latency_ms =
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count());
      if (response->is_success()) {
        h.available = true;
        auto body = co_await response->bytes();
        // A body that cannot be read or parsed still counts as available, and the endpoint's
        // default model is listed in place of the real list.
        auto listing = body ? read_models(*body) : Result<ModelsResponse>(fail("unread"));
        if (listing) {
          for (auto& m : listing->data) h.models.push_back(std::move(m.id));
        } else {
          h.models.push_back(endpoint.default_model);
        }
      }
    }
  }
  // last_check is set even for disabled endpoints, which are reported unavailable without any
  // request.
  h.last_check = now_utc();
  co_return h;
}

asio::awaitable<std::vector<EndpointHealth>> CloudNode::check_health() {
  std::vector<EndpointHealth> results;
  // Held through every probe, so a default-model change waits for the whole round.
  auto cfg = co_await config_.read();
  // Probes run one after another, so a round takes the sum of their times.
  for (const auto& endpoint : cfg->endpoints) results.push_back(co_await probe(endpoint));
  {
    auto health = co_await health_.write();
    // Results replace entries by name; entries for names no longer configured stay in the map.
    for (const auto& h : results) (*health)[h.name] = h;
  }
  // The configuration lock is released only after the health map is updated.
  cfg.unlock();
  co_return results;
}

asio::awaitable<void> CloudNode::set_default_model(std::string model) {
  std::string target;
  {
    // The target is read under a shared lock that is dropped before the write lock is requested.
    // If no endpoint has that name, nothing changes.
    auto cfg = co_await config_.read();
    target = cfg->default_endpoint;
  }
  auto cfg = co_await config_.write();
  for (auto& e : cfg->endpoints) {
    if (e.name == target) {
      e.default_model = std::move(model);
      break;
    }
  }
}

asio::awaitable<CloudNodeConfig> CloudNode::config_snapshot() {
  auto cfg = co_await config_.read();
  // Returns a copy so the caller holds no lock.
  co_return *cfg;
}

asio::awaitable<std::map<std::string, EndpointHealth>> CloudNode::health_snapshot() {
  auto health = co_await health_.read();
  co_return *health;
}

}  // namespace tessaly::cloud_node
