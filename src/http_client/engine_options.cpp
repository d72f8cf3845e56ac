// The options the engine sets on libcurl: the multi handle's once, each easy handle's per request,
// by phase. Every result is checked: a request whose options did not all take (a scheme
// restriction that failed would let other schemes through) fails, naming the option.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "http_client/engine.h"

namespace tessaly::http_client::detail {

namespace {

std::string env(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

// Idle connections kept for reuse. libcurl would size its cache by the transfers in flight at the
// moment; with handles coming and going that closes connections that concurrent slots would reuse.
constexpr long kIdleConnections = 256;

// The first failure of a series of option settings; the settings after it are skipped, since
// what they configure fails anyway.
class FirstFailure {
 public:
  Result<void> result() && {
    if (error_) return fail(std::move(*error_));
    return {};
  }

 protected:
  bool failed() const { return error_.has_value(); }
  void failed_to_set(std::string_view name, const char* why) {
    error_ = Error(fmt::format("failed to set {}: {}", name, why));
  }

 private:
  std::optional<Error> error_;
};

// Sets options on one multi handle.
class MultiOptions : public FirstFailure {
 public:
  explicit MultiOptions(CURLM* multi) : multi_(multi) {}

  // `name`: the option's own name; libcurl has no table of the multi options.
  template <typename Value>
  void set(CURLMoption option, std::string_view name, Value value) {
    if (failed()) return;
    const CURLMcode rc = curl_multi_setopt(multi_, option, value);
    if (rc != CURLM_OK) failed_to_set(name, curl_multi_strerror(rc));
  }

 private:
  CURLM* multi_;
};

}  // namespace

// Sets options on one easy handle.
class EasyOptions : public FirstFailure {
 public:
  explicit EasyOptions(CURL* easy) : easy_(easy) {}

  template <typename Value>
  void set(CURLoption option, Value value) {
    if (failed()) return;
    const CURLcode rc = curl_easy_setopt(easy_, option, value);
    if (rc == CURLE_OK) return;
    const curl_easyoption* known = curl_easy_option_by_id(option);
    failed_to_set(known != nullptr ? fmt::format("CURLOPT_{}", known->name)
                                   : fmt::format("curl option {}", static_cast<int>(option)),
                  curl_easy_strerror(rc));
  }

 private:
  CURL* easy_;
};

Environment Environment::read() {
  Environment e;
  std::string all = env("all_proxy", "ALL_PROXY");
  e.http_proxy = env("http_proxy", "HTTP_PROXY");
  if (e.http_proxy.empty()) e.http_proxy = all;
  e.https_proxy = env("https_proxy", "HTTPS_PROXY");
  if (e.https_proxy.empty()) e.https_proxy = all;
  e.no_proxy = env("no_proxy", "NO_PROXY");
  e.ca_file = env("SSL_CERT_FILE", "SSL_CERT_FILE");
  e.ca_dir = env("SSL_CERT_DIR", "SSL_CERT_DIR");
  return e;
}

Result<void> Engine::init() {
  multi_ = curl_multi_init();
  if (multi_ == nullptr) return fail("cannot create a libcurl multi handle");
  MultiOptions o(multi_);
  o.set(CURLMOPT_SOCKETFUNCTION, "CURLMOPT_SOCKETFUNCTION", &Engine::on_socket);
  o.set(CURLMOPT_SOCKETDATA, "CURLMOPT_SOCKETDATA", this);
  o.set(CURLMOPT_TIMERFUNCTION, "CURLMOPT_TIMERFUNCTION", &Engine::on_timer);
  o.set(CURLMOPT_TIMERDATA, "CURLMOPT_TIMERDATA", this);
  o.set(CURLMOPT_MAXCONNECTS, "CURLMOPT_MAXCONNECTS", kIdleConnections);
  // Transfers beyond a cap wait inside libcurl until a connection is free.
  o.set(CURLMOPT_MAX_HOST_CONNECTIONS, "CURLMOPT_MAX_HOST_CONNECTIONS",
        std::max(0L, options_.max_host_connections));
  o.set(CURLMOPT_MAX_TOTAL_CONNECTIONS, "CURLMOPT_MAX_TOTAL_CONNECTIONS",
        std::max(0L, options_.max_total_connections));
  return std::move(o).result();
}

Result<void> Engine::prepare(Transfer& t, Request& req) {
  CURL* e = take_easy();
  if (e == nullptr) return fail("cannot create a libcurl easy handle");
  t.easy_ = e;
  t.url_ = std::move(req.url);
  t.body_ = std::move(req.body);
  EasyOptions o(e);
  set_callbacks(o, t);
  set_target(o, t);
  set_connection(o, t, req);
  set_method(o, t, req);
  set_headers(o, t, req);
  return std::move(o).result();
}

// The transfer's own state and every function libcurl calls for it.
void Engine::set_callbacks(EasyOptions& o, Transfer& t) {
  o.set(CURLOPT_PRIVATE, &t);
  o.set(CURLOPT_ERRORBUFFER, t.errbuf_);
  o.set(CURLOPT_NOSIGNAL, 1L);
  o.set(CURLOPT_OPENSOCKETFUNCTION, &Engine::on_open);
  o.set(CURLOPT_OPENSOCKETDATA, this);
  o.set(CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close);
  o.set(CURLOPT_CLOSESOCKETDATA, this);
  o.set(CURLOPT_HEADERFUNCTION, &Engine::on_header);
  o.set(CURLOPT_HEADERDATA, &t);
  o.set(CURLOPT_WRITEFUNCTION, &Engine::on_write);
  o.set(CURLOPT_WRITEDATA, &t);
}

// The URL, and the only schemes it or a redirect may use.
void Engine::set_target(EasyOptions& o, const Transfer& t) {
  o.set(CURLOPT_URL, t.url_.c_str());
  o.set(CURLOPT_PROTOCOLS_STR, "http,https");
  o.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
}

// How the connection is made: buffer, connect time-out, proxy, certificates.
void Engine::set_connection(EasyOptions& o, const Transfer& t, const Request& req) const {
  o.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (req.receive_buffer) {
    o.set(CURLOPT_BUFFERSIZE, static_cast<long>(std::clamp<std::size_t>(
                                  *req.receive_buffer, kMinReceiveBuffer, kMaxReceiveBuffer)));
  }
  if (auto connect = req.connect_timeout ? req.connect_timeout : options_.connect_timeout) {
    // libcurl reads 0 as "the default"; ours is an immediate time-out.
    o.set(CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(1, static_cast<long>(connect->count())));
  }
  // Proxies are ours alone: an explicit value (possibly empty) keeps libcurl from reading the
  // environment again on every transfer.
  const bool https = starts_with_nocase(t.url_, "https://");
  const std::string& proxy = https ? env_.https_proxy : env_.http_proxy;
  o.set(CURLOPT_PROXY, proxy.c_str());
  o.set(CURLOPT_NOPROXY, env_.no_proxy.c_str());
  if (!env_.ca_file.empty()) o.set(CURLOPT_CAINFO, env_.ca_file.c_str());
  if (!env_.ca_dir.empty()) o.set(CURLOPT_CAPATH, env_.ca_dir.c_str());
}

void Engine::set_method(EasyOptions& o, const Transfer& t, const Request& req) {
  auto set_body = [&] {
    o.set(CURLOPT_POSTFIELDS, t.body_.data());
    o.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body_.size()));
  };
  if (req.method == "GET") {
    o.set(CURLOPT_HTTPGET, 1L);
    if (!t.body_.empty()) {
      set_body();
      o.set(CURLOPT_CUSTOMREQUEST, "GET");
    }
  } else if (req.method == "HEAD") {
    o.set(CURLOPT_NOBODY, 1L);
  } else {
    set_body();
    if (req.method != "POST") o.set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
}

void Engine::set_headers(EasyOptions& o, Transfer& t, const Request& req) {
  auto add = [&t](const std::string& line) {
    t.header_list_ = curl_slist_append(t.header_list_, line.c_str());
  };
  bool has_content_type = false;
  for (const auto& [name, value] : req.headers) {
    if (iequals(name, "Content-Type")) has_content_type = true;
    // "Name:" alone would delete the header; "Name;" sends it empty.
    std::string line = name;
    if (value.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += value;
    }
    add(line);
  }
  add("Expect:");
  if (!has_content_type) add("Content-Type:");
  o.set(CURLOPT_HTTPHEADER, t.header_list_);
}

}  // namespace tessaly::http_client::detail
