/*
 * H2Client is a blocking HTTP/2 test client built on nghttp2's in-memory session. Requests are
 * queued with submit or submit_open; flush writes whatever the session has to send, and run_until
 * alternates flushing with reading the socket and feeding the bytes to nghttp2_session_mem_recv
 * until a condition holds. Static callbacks reach the object through the session's user pointer
 * and record each stream's status, headers, DATA chunks and close in answers_, keyed by stream id.
 * Request bodies are served from answers_[id].body by read_body. Flow-control windows reopen only
 * as on_data_chunk consumes data.
 */
#include "h2_client.h"

#include <poll.h>

#include <boost/asio/write.hpp>
#include <cstring>
#include <stdexcept>

namespace tessaly::interface::server::testing {

H2Client::H2Client(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint) : socket_(io) {
  socket_.connect(endpoint);
  // Without Nagle's delay, small frames reach the server as soon as they are written.
  socket_.set_option(asio::ip::tcp::no_delay(true));
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Client::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Client::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Client::on_stream_close);
  // Lets the client send a head past the server's limit.
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  nghttp2_option_set_max_send_header_block_length(option, 1 << 20);
  // Windows open only as the test reads (see `stall`).
  nghttp2_option_set_no_auto_window_update(option, 1);
  // `this` becomes the user pointer that every callback casts back to H2Client.
  const int rv = nghttp2_session_client_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) throw std::runtime_error("nghttp2 client session");
  // The client preface ends with a SETTINGS frame.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
}

// Waits up to `bound` for the socket to become readable; a timeout or a poll error gives false.
bool readable_within(asio::ip::tcp::socket& socket, std::chrono::milliseconds bound) {
  pollfd fd{socket.native_handle(), POLLIN, 0};
  return ::poll(&fd, 1, static_cast<int>(bound.count())) == 1;
}

H2Client::~H2Client() { nghttp2_session_del(session_); }

std::int32_t H2Client::start(const std::string& method, const std::string& target,
                             const std::vector<Header>& headers, bool with_body) {
  // The pseudo-headers come first, because HTTP/2 requires them before regular fields. `nva` only
  // points into `fields`, which stays alive until the submit call returns.
  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", method}, {":scheme", "http"}, {":authority", "t"}, {":path", target}};
  for (const auto& h : headers) fields.emplace_back(h.name, h.value);
  std::vector<nghttp2_nv> nva;
  for (auto& [n, v] : fields) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()),
                   reinterpret_cast<std::uint8_t*>(v.data()), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.read_callback = &H2Client::read_body;
  // Without a data provider, the HEADERS frame ends the stream, so the request has no body.
  const std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                                 with_body ? &provider : nullptr, nullptr);
  if (id < 0) throw std::runtime_error("nghttp2_submit_request");
  return id;
}

std::int32_t H2Client::submit(const std::string& method, const std::string& target,
                              std::vector<Header> headers, const std::string& body) {
  // A POST always sends a body, even an empty one, and so always a content-length.
  const bool with_body = !body.empty() || method == "POST";
  if (with_body) headers.push_back({"content-length", std::to_string(body.size())});
  const std::int32_t id = start(method, target, headers, with_body);
  answers_[id].body = body;
  return id;
}

// The declared length may differ from the bytes given, and the body stays open, so read_body
// defers until send_body adds more or ends it.
std::int32_t H2Client::submit_open(const std::string& method, const std::string& target,
                                   std::vector<Header> headers, const std::string& body,
                                   std::size_t declared) {
  headers.push_back({"content-length", std::to_string(declared)});
  const std::int32_t id = start(method, target, headers, true);
  answers_[id].body = body;
  answers_[id].body_open = true;
  return id;
}

void H2Client::send_body(std::int32_t id, const std::string& bytes, bool end) {
  auto& answer = answers_[id];
  answer.body += bytes;
  if (end) answer.body_open = false;
  // Wakes a data provider that returned NGHTTP2_ERR_DEFERRED.
  nghttp2_session_resume_data(session_, id);
}

void H2Client::reset(std::int32_t id) {
  // Queued only; the frame leaves at the next flush.
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
}

bool H2Client::flush() {
  for (;;) {
    const std::uint8_t* data = nullptr;
    // Each call gives the next serialised bytes; 0 means nothing is pending, and a negative value
    // is a session error.
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) return true;
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(data, static_cast<std::size_t>(n)), ec);
    if (ec) return false;
  }
}

bool H2Client::run_until(const std::function<bool()>& done, int max_reads) {
  std::array<std::uint8_t, 16384> chunk{};
  for (int i = 0; i < max_reads; ++i) {
    // Flushing first sends any window updates that earlier reads caused before the next wait.
    if (!flush()) return false;
    if (done()) return true;
    if (!readable_within(socket_, std::chrono::seconds(20))) return false;
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
    if (ec) {
      // Records whether the server ended the connection, as opposed to any other read error.
      ended_by_server_ = ec == asio::error::eof || ec == asio::error::connection_reset;
      return false;
    }
    if (nghttp2_session_mem_recv(session_, chunk.data(), n) < 0) return false;
  }
  return false;
}

int H2Client::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                        std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                        std::uint8_t, void* user) {
  auto& self = *static_cast<H2Client*>(user);
  auto& seen = self.answers_[frame->hd.stream_id].seen;
  const std::string n(reinterpret_cast<const char*>(name), namelen);
  const std::string v(reinterpret_cast<const char*>(value), valuelen);
  // The status is stored as a number, apart from the other headers.
  if (n == ":status") {
    seen.status = std::stoi(v);
  } else {
    seen.headers.push_back({n, v});
  }
  return 0;
}

int H2Client::on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id,
                            const std::uint8_t* data, std::size_t len, void* user) {
  auto& self = *static_cast<H2Client*>(user);
  auto& answer = self.answers_[id];
  // For a stalled stream, only the connection window is reopened, so that stream's own window
  // stays shut while other streams keep flowing.
  if (answer.stalled) {
    nghttp2_session_consume_connection(self.session_, len);
  } else {
    nghttp2_session_consume(self.session_, id, len);
  }
  answer.data_chunks.emplace_back(reinterpret_cast<const char*>(data), len);
  answer.seen.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int H2Client::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code,
                              void* user) {
  auto& answer = static_cast<H2Client*>(user)->answers_[id];
  answer.closed = true;
  answer.error_code = error_code;
  return 0;
}

ssize_t H2Client::read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf,
                            std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                            void* user) {
  auto& answer = static_cast<H2Client*>(user)->answers_[id];
  // For example, with body "abc" and length 2, the first call copies "ab" and the second copies
  // "c" and sets EOF, unless the body is still open.
  const std::size_t n = std::min(length, answer.body.size() - answer.offset);
  // Nothing to send yet on an open body, so the stream waits for send_body to resume it.
  if (n == 0 && answer.body_open) return NGHTTP2_ERR_DEFERRED;
  std::memcpy(buf, answer.body.data() + answer.offset, n);
  answer.offset += n;
  if (answer.offset == answer.body.size() && !answer.body_open) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

}  // namespace tessaly::interface::server::testing
