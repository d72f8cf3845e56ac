// A blocking HTTP/2 client (prior knowledge) over one loopback socket, built on nghttp2's
// client session: enough to send the table's requests on concurrent streams, read answers
// frame by frame, stop reading and reset a stream.
#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "server_fixture.h"

namespace tessaly::interface::server::testing {

class H2Client {
 public:
  struct Answer {
    Seen seen;
    std::vector<std::string> data_chunks;  // as the DATA frames brought them
    bool closed = false;
    std::uint32_t error_code = 0;
    bool stalled = false;
    // Request body still to send, and whether more may follow it (see `submit_open`).
    std::string body;
    std::size_t offset = 0;
    bool body_open = false;
  };

  H2Client(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Returns the stream id.
  std::int32_t submit(const std::string& method, const std::string& target,
                      std::vector<Header> headers, const std::string& body);
  // A request whose body stays open after `body`, under a declared length of `declared`:
  // `send_body` adds to it, and ends it when asked.
  std::int32_t submit_open(const std::string& method, const std::string& target,
                           std::vector<Header> headers, const std::string& body,
                           std::size_t declared);
  void send_body(std::int32_t id, const std::string& bytes, bool end);
  void reset(std::int32_t id);
  // The stream's window is no longer reopened: the client stops reading it, the others go on.
  void stall(std::int32_t id) { answers_[id].stalled = true; }

  // Sends what is due and reads until `done` holds, the server closes or `max_reads` reads.
  // False when the connection failed or a bound was reached first; a read that brings nothing
  // for 20 s counts as failed, so that no test hangs on a server that went quiet.
  bool run_until(const std::function<bool()>& done, int max_reads = 100000);
  // Sends what is due without reading; false when the connection failed.
  bool send_pending() { return flush(); }
  // Whether the server ended the connection (end of stream or reset).
  bool ended_by_server() const { return ended_by_server_; }

  const Answer& answer(std::int32_t id) { return answers_[id]; }
  bool closed(std::int32_t id) { return answers_[id].closed; }
  std::uint32_t remote_setting(nghttp2_settings_id id) const {
    return nghttp2_session_get_remote_settings(session_, id);
  }

 private:
  bool flush();
  std::int32_t start(const std::string& method, const std::string& target,
                     const std::vector<Header>& headers, bool with_body);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user);
  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id,
                           const std::uint8_t* data, std::size_t len, void* user);
  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code,
                             void* user);
  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user);

  asio::ip::tcp::socket socket_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Answer> answers_;
  bool ended_by_server_ = false;
};

// Whether `socket` has bytes (or its end) to read within `bound`.
bool readable_within(asio::ip::tcp::socket& socket, std::chrono::milliseconds bound);

}  // namespace tessaly::interface::server::testing
