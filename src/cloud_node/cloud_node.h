// The node's client for OpenAI-compatible chat endpoints: the configured endpoints, one HTTP
// client (so connections are pooled per endpoint) and the latest health record per endpoint.
// Plain chat completions retry failures before a status and 5xx answers with growing pauses;
// `check_health` probes every endpoint's model listing; `set_default_model` changes the
// default endpoint's model for later probes.
//
// Thread-safety: any number of coroutines may call a `CloudNode` at once. The configuration sits
// behind a fair reader-writer lock, the health map behind its own; the configuration lock is
// always taken first. Only `check_health` holds a lock across network I/O (the configuration's
// read lock, through its sequential probes), so a `set_default_model` waits for running probes
// and later probes wait behind it. A chat completion takes the configuration's read lock once,
// for its lookup, so a writer queued meanwhile never holds up its tries.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_node/wire.h"
#include "common/async_lock.h"
#include "common/error.h"
#include "common/time_text.h"
#include "config/config.h"
#include "http_client/http_client.h"

namespace tessaly::cloud_node {

namespace asio = boost::asio;

// One endpoint as the client sees it: a field-by-field copy of an `EndpointConfig`.
struct LlmEndpoint {
  std::string name;
  std::string base_url;
  std::optional<std::string> api_key;
  std::string default_model;
  std::uint64_t timeout_secs = 0;  // per try
  std::uint32_t max_retries = 0;   // after the first try
  bool enabled = true;

  static LlmEndpoint from_config(const config::EndpointConfig& endpoint);
  // `timeout_secs` as one request's bound; absurd values (beyond ten years) mean "practically
  // never" instead of overflowing.
  std::chrono::milliseconds request_timeout() const;
  friend bool operator==(const LlmEndpoint&, const LlmEndpoint&) = default;
};

struct CloudNodeConfig {
  std::vector<LlmEndpoint> endpoints;
  std::string default_endpoint;

  // The start-up rule: the enabled entries in file order, or else the one built-in endpoint
  // "default" on the local model server.
  static CloudNodeConfig from_llm_config(const config::LlmConfig& llm);
  friend bool operator==(const CloudNodeConfig&, const CloudNodeConfig&) = default;
};

struct EndpointHealth {
  std::string name;
  bool available = false;
  std::optional<std::uint64_t> latency_ms;
  Timestamp last_check;
  std::vector<std::string> models;
};
// Members in declared order; `latency_ms` null when absent.
nlohmann::ordered_json to_json(const EndpointHealth& health);

// `base_url` without any trailing '/', then `path` ("/v1/models").
std::string join_url(std::string_view base_url, std::string_view path);
// Adds `Authorization: Bearer <key>` when the endpoint has a key (an empty key included).
void add_bearer(http_client::Request& request, const LlmEndpoint& endpoint);

inline constexpr std::string_view kLogTarget = "tessaly::cloud_node";
// The client-wide limits; each chat try replaces the total with its endpoint's time-out.
inline constexpr std::chrono::seconds kClientTimeout{180};
inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kProbeTimeout{5};
// Connections to one endpoint, and to all of them, open at once. An open chat stream holds its
// connection for as long as the answer lasts, so these bound the streams relayed at once; a
// request beyond them waits for a connection.
inline constexpr long kMaxEndpointConnections = 4096;
inline constexpr long kMaxConnections = 8192;
// Largest plain reply body read (a long completion is a few hundred KiB of JSON).
inline constexpr std::size_t kMaxReplyBytes = std::size_t{16} * 1024 * 1024;

class CloudNode {
 public:
  // Builds the HTTP client ("Failed to build HTTP client: {}" when it cannot be built).
  static Result<std::shared_ptr<CloudNode>> create(const asio::any_io_executor& executor,
                                                   CloudNodeConfig config);

  // A plain (non-streamed) completion on a named, enabled endpoint, with its retries.
  asio::awaitable<Result<ChatCompletionResponse>> chat_completion(
      std::string endpoint_name, std::string model, std::vector<ChatMessageApi> messages,
      std::optional<double> temperature, std::optional<std::uint32_t> max_tokens);

  // POSTs `request` to `url` with the endpoint's time-out and key; tries up to `retry_limit`
  // more times after failures before a status and after 5xx statuses, pausing 500 ms times the
  // retry count; decodes a 2xx body as `Reply` (no retry when that fails).
  template <typename Req, typename Reply>
  asio::awaitable<Result<Reply>> send_with_retry(std::string endpoint_name, std::string url,
                                                 const Req& request, std::uint32_t retry_limit) {
    auto endpoint = co_await find_endpoint(endpoint_name);
    if (!endpoint) co_return tl::unexpected(std::move(endpoint).error());
    co_return decode_reply<Reply>(
        co_await send_body_with_retry(*endpoint, std::move(url), write_json(request), retry_limit));
  }

  // Probes every endpoint in list order; never fails, writes no log line.
  asio::awaitable<std::vector<EndpointHealth>> check_health();
  // Sets the default endpoint's `default_model`; nothing happens when no endpoint has that name.
  asio::awaitable<void> set_default_model(std::string model);

  // A copy of the first endpoint with that name ("Endpoint '{}' not found").
  asio::awaitable<Result<LlmEndpoint>> find_endpoint(std::string_view name);
  http_client::Client& http() { return *client_; }

  // For tests and diagnostics.
  asio::awaitable<CloudNodeConfig> config_snapshot();
  asio::awaitable<std::map<std::string, EndpointHealth>> health_snapshot();
  std::size_t config_waiters() const { return config_.lock().waiting(); }
  AsyncRwLock& config_lock() { return config_.lock(); }

 private:
  CloudNode(std::shared_ptr<http_client::Client> client, CloudNodeConfig config);
  // The tries of `send_with_retry` on an endpoint already looked up (no lock taken).
  asio::awaitable<Result<std::string>> send_body_with_retry(LlmEndpoint endpoint, std::string url,
                                                            std::string body,
                                                            std::uint32_t retry_limit);
  template <typename Reply>
  static Result<Reply> decode_reply(Result<std::string> body) {
    if (!body) return tl::unexpected(std::move(body).error());
    auto reply = json::read<Reply>(*body);
    if (!reply) return tl::unexpected(http_client::decode_error(std::move(reply).error()));
    return std::move(*reply);
  }
  asio::awaitable<EndpointHealth> probe(const LlmEndpoint& endpoint);

  std::shared_ptr<http_client::Client> client_;
  mutable AsyncShared<CloudNodeConfig> config_;
  AsyncShared<std::map<std::string, EndpointHealth>> health_;
};

}  // namespace tessaly::cloud_node
