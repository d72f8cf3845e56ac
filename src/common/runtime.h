// The asynchronous runtime: one io_context run by a pool of worker threads. The main thread
// stays free for the program's blocking main body and waits on coroutines with `block_on`.
// A handler that throws on a worker is logged, and the worker goes on serving the context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <thread>
#include <utility>
#include <vector>

namespace tessaly {

namespace asio = boost::asio;

class Runtime {
 public:
  // `threads` workers; 0 means one per processor.
  explicit Runtime(std::size_t threads = 0);
  // Stops the context and joins the workers; the work still pending (handlers, timers, suspended
  // coroutines) is then destroyed with the context, without running.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return io_; }
  asio::io_context::executor_type executor() { return io_.get_executor(); }

  // Runs `task` on the workers and blocks the calling thread (never a worker) until it ends.
  template <typename T>
  T block_on(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  // Runs `task` on the calling thread itself (the program's main task), with its own event loop;
  // the I/O it awaits may still be served by the workers.
  template <typename T>
  static T run_here(asio::awaitable<T> task) {
    asio::io_context here;
    auto result = asio::co_spawn(here, std::move(task), asio::use_future);
    here.run();
    return result.get();
  }

 private:
  void stop_and_join();
  // A worker's body: runs the context until it is stopped.
  static void serve(asio::io_context& io) noexcept;

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

}  // namespace tessaly
