// A connection whose bytes live in memory, for driving the transports without sockets (fuzz
// targets, tests). The peer's side is a `MemoryPipe`: it appends the client's bytes, ends them,
// and reads what the server wrote. The server's side is a `MemoryStream`, which the transports
// serve as they serve a TCP stream. It has no clock of its own: only the HTTP/2 writer's timer
// keeps a head time-out, and a read with nothing to take waits until the peer appends or ends
// its input.
//
// Thread-safety: none; the pipe and its stream belong to one single-threaded executor.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaly::interface::server {

namespace asio = boost::asio;

class MemoryPipe {
 public:
  explicit MemoryPipe(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // The client's bytes; a waiting read takes them.
  void append(std::string_view bytes) {
    input_.append(bytes);
    complete_read({});
  }
  // The client sends nothing more: reads end with EOF once the input is taken.
  void close_input() {
    input_closed_ = true;
    complete_read({});
  }
  // Bytes handed to one read at most (at least 1).
  void set_read_size(std::size_t n) { read_size_ = n == 0 ? 1 : n; }

  bool reader_waiting() const { return read_.has_value(); }
  std::size_t unread_input() const { return input_.size() - input_offset_; }
  // Everything the server wrote so far.
  const std::string& output() const { return output_; }
  // The server shut its sending side.
  bool output_closed() const { return output_closed_; }

 private:
  friend class MemoryStream;
  using ReadHandler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  struct PendingRead {
    ReadHandler handler;
    std::vector<asio::mutable_buffer> buffers;
    bool wait_only = false;  // completes once there is input or its end, and takes nothing
  };

  template <typename Buffers>
  void start_read(ReadHandler handler, const Buffers& buffers, bool wait_only = false) {
    read_.emplace(
        PendingRead{std::move(handler),
                    std::vector<asio::mutable_buffer>(asio::buffer_sequence_begin(buffers),
                                                      asio::buffer_sequence_end(buffers)),
                    wait_only});
    if (input_offset_ < input_.size() || input_closed_ ||
        (!wait_only && asio::buffer_size(read_->buffers) == 0)) {
      complete_read({});
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(read_->handler);
    if (slot.is_connected()) {
      slot.assign([this](asio::cancellation_type) {
        complete_read(asio::error::operation_aborted, /*from_slot=*/true);
      });
    }
  }

  // Completes the waiting read, if any, with what input there is or with `ec`. A slot's own
  // handler must not clear the slot it runs from.
  void complete_read(boost::system::error_code ec, bool from_slot = false) {
    if (!read_) return;
    if (!ec && input_offset_ == input_.size() && !input_closed_ &&
        (read_->wait_only || asio::buffer_size(read_->buffers) != 0)) {
      return;  // still nothing to take
    }
    PendingRead read = std::move(*read_);
    read_.reset();
    if (auto slot = asio::get_associated_cancellation_slot(read.handler);
        slot.is_connected() && !from_slot) {
      slot.clear();
    }
    std::size_t n = 0;
    if (!ec && !read.wait_only) {
      n = take(read.buffers);
      if (n == 0 && asio::buffer_size(read.buffers) != 0) ec = asio::error::eof;
    }
    post(std::move(read.handler), ec, n);
  }

  // Copies what input there is, at most one read's worth, into `buffers`.
  template <typename Buffers>
  std::size_t take(const Buffers& buffers) {
    const std::size_t available = std::min(input_.size() - input_offset_, read_size_);
    const std::size_t n =
        asio::buffer_copy(buffers, asio::buffer(input_.data() + input_offset_, available));
    input_offset_ += n;
    if (input_offset_ == input_.size()) {
      input_.clear();
      input_offset_ = 0;
    }
    return n;
  }

  template <typename Handler>
  void post(Handler handler, boost::system::error_code ec, std::size_t n) {
    asio::post(executor_, asio::append(std::move(handler), ec, n));
  }

  asio::any_io_executor executor_;
  std::string input_;
  std::size_t input_offset_ = 0;
  std::size_t read_size_ = 16384;
  bool input_closed_ = false;
  std::optional<PendingRead> read_;
  std::string output_;
  bool output_closed_ = false;
};

class MemoryStream {
 public:
  using executor_type = asio::any_io_executor;

  explicit MemoryStream(std::shared_ptr<MemoryPipe> pipe) : pipe_(std::move(pipe)) {}

  executor_type get_executor() const { return pipe_->executor_; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [pipe = pipe_](auto handler, const MutableBuffers& b) {
          pipe->start_read(MemoryPipe::ReadHandler(std::move(handler)), b);
        },
        token, buffers);
  }

  // Takes every byte at once; fails once the sending side is shut.
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [pipe = pipe_](auto handler, const ConstBuffers& b) {
          if (pipe->output_closed_) {
            pipe->post(std::move(handler), asio::error::broken_pipe, 0);
            return;
          }
          std::size_t n = 0;
          for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
            const asio::const_buffer piece(*it);
            pipe->output_.append(static_cast<const char*>(piece.data()), piece.size());
            n += piece.size();
          }
          pipe->post(std::move(handler), {}, n);
        },
        token, buffers);
  }

  // Takes what input there is without waiting: `would_block` when there is none yet, `eof`
  // once it has ended.
  std::size_t read_now(asio::mutable_buffer buffer, boost::system::error_code& ec) {
    ec = {};
    if (pipe_->input_offset_ < pipe_->input_.size() || buffer.size() == 0) {
      return pipe_->take(buffer);
    }
    if (pipe_->input_closed_) {
      ec = asio::error::eof;
    } else {
      ec = asio::error::would_block;
    }
    return 0;
  }

  // Completes once there is input or its end, taking nothing.
  template <typename Token>
  auto async_wait_readable(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [pipe = pipe_](auto handler) {
          pipe->start_read(MemoryPipe::ReadHandler(std::move(handler)), asio::mutable_buffer(),
                           /*wait_only=*/true);
        },
        token);
  }

  // No clock (see above).
  void expires_at(std::chrono::steady_clock::time_point) {}
  void expires_after(std::chrono::steady_clock::duration) {}
  void expires_never() {}

  void shutdown_send() { pipe_->output_closed_ = true; }
  // Shuts the sending side and ends a waiting read as cancelled.
  void close() {
    pipe_->output_closed_ = true;
    pipe_->complete_read(asio::error::operation_aborted);
  }

 private:
  std::shared_ptr<MemoryPipe> pipe_;
};

}  // namespace tessaly::interface::server
