// A scriptable fake model server on 127.0.0.1 (port 0) for tests and benchmarks: OpenAI-style
// routes, the local model server's generate API or any other path answer what the test scripts.
// It records every request, can misbehave on purpose (delays, stalls, early close, reset,
// short bodies, byte pieces split anywhere) and can serve TLS with a certificate it makes at
// start. It also answers absolute-form targets and opens CONNECT tunnels to loopback addresses,
// so it can stand in as an HTTP or HTTPS proxy.
//
// It runs its own threads, each with a context of its own that serves the connections handed to it
// in turn; every wait it makes is bounded and the destructor stops it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "temp_dir.h"

namespace tessaly::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: origin form, or absolute form through a proxy
  std::string path;    // the target's path, without query
  HeaderList headers;
  std::string body;
  std::chrono::steady_clock::time_point received;

  // First header of that name, compared without case.
  std::optional<std::string> header(std::string_view name) const;
};

// One piece of a streamed body, sent after its delay.
struct BodyPiece {
  std::chrono::milliseconds delay{0};
  std::string bytes;
};

struct Reply {
  enum class Action {
    kAnswer,  // status line, headers, body
    kClose,   // close the connection without answering
    kReset,   // abort the connection (TCP reset) without answering
  };

  Action action = Action::kAnswer;
  int status = 200;
  std::string reason;  // empty: the usual phrase for the status
  HeaderList headers;
  std::string body;
  // Waits before the status line.
  std::chrono::milliseconds delay{0};
  // After the head, waits this long (or until the server stops) before the body.
  std::chrono::milliseconds stall{0};
  // Content-Length to declare; larger than the body means the connection closes short.
  std::optional<std::size_t> declared_length;
  // Sent after `body`, each after its delay, ending with a close (no Content-Length).
  std::vector<BodyPiece> pieces;
  // Every kSendTimeMarker in a piece becomes the steady clock's nanoseconds at its write, so a
  // reader on this machine can tell how long the piece took to reach it.
  bool stamp_send_time = false;

  static Reply json(int status, std::string body);
  static Reply text(int status, std::string body);
  static Reply close();
  static Reply reset();
  // An event stream: `pieces` sent with the given delay before each, then close.
  static Reply stream(std::vector<std::string> pieces,
                      std::chrono::milliseconds gap = std::chrono::milliseconds(0));
};

inline constexpr std::string_view kSendTimeMarker = "{send_ns}";

// A valid plain chat-completion reply whose first choice carries `content`.
std::string chat_reply_json(std::string_view content, std::string_view model = "test-model");
// A model listing with these ids.
std::string models_json(const std::vector<std::string>& ids);
// A streamed chunk line "data: {...}\n\n" carrying `content` (and `finish_reason` when given).
std::string chunk_line(std::string_view content, std::string_view finish_reason = {});

// Removes every proxy variable that an HTTP client would read, so tests talk to loopback directly.
void clear_proxy_environment();

class FakeModelServer {
 public:
  struct Options {
    bool tls = false;
    std::size_t threads = 1;
    // A fixed port (the local model server's 11434) instead of a free one; binding throws when
    // it is taken.
    std::uint16_t port = 0;
  };

  FakeModelServer();
  explicit FakeModelServer(Options options);
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" (https with TLS).
  std::string base_url() const;
  // The PEM file of the server's certificate (TLS only); point SSL_CERT_FILE at it.
  std::string cert_file() const;

  // Every request to `path` gets `reply`.
  void on(const std::string& path, Reply reply);
  // Requests to `path` get these replies in order; the last one repeats.
  void script(const std::string& path, std::vector<Reply> replies);
  // Serves GET /v1/models with these ids.
  void serve_models(const std::vector<std::string>& ids);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  std::size_t request_count(std::string_view path) const;
  // Connections accepted so far.
  std::size_t connections() const;
  // The most connections that were open at the same time so far.
  std::size_t peak_connections() const;
  // Replies whose last byte has been written.
  std::size_t replies_finished() const;
  // Body pieces (`Reply::pieces`) written out so far, over all replies.
  std::size_t pieces_written() const;
  // Waits (at most `timeout`) until `n` requests have been recorded.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  // Waits (at most `timeout`) until `n` replies have been written out.
  bool wait_for_finished(std::size_t n, std::chrono::milliseconds timeout) const;
  // Waits (at most `timeout`) until `n` connections have closed.
  bool wait_for_closed(std::size_t n, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  friend struct Impl;
  Reply next_reply(const RecordedRequest& request);
  void record(RecordedRequest request);
  void connection_opened();
  void connection_closed();
  void reply_finished();
  void piece_written();

  Options options_;
  std::unique_ptr<TempDir> cert_dir_;
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::deque<Reply>, std::less<>> scripts_;
  std::vector<RecordedRequest> requests_;
  std::size_t connections_ = 0;
  std::size_t closed_ = 0;
  std::size_t peak_ = 0;
  std::size_t finished_ = 0;
  // Counted on every piece, from every thread: no lock.
  std::atomic<std::size_t> pieces_{0};

  std::unique_ptr<Impl> impl_;
  std::vector<std::thread> threads_;
};

}  // namespace tessaly::testing
