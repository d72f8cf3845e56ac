// The asynchronous runtime, thread-per-core: one io_context per worker thread (one worker per
// processor unless told otherwise), each run by its own thread alone. Work that starts on a worker
// stays there: a coroutine's timers, sockets and continuations belong to its worker's context, and
// whoever hands out work (connections, tasks) picks a worker with `next_executor`. The main thread
// has no worker: it runs its own context with `run_here` and waits on worker work with `block_on`.
// A handler that throws on a worker is logged, and the worker goes on serving its context.
//
// Every worker context carries a `Workers` service naming all the workers of its runtime, so a
// component given any one worker's executor can reach the others (the HTTP client keeps one
// engine per worker that way).
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace tessaly {

namespace asio = boost::asio;

// The workers of one runtime, as seen from inside any of their contexts.
class Workers : public asio::execution_context::service {
 public:
  using key_type = Workers;
  using Executor = asio::io_context::executor_type;
  Workers(asio::execution_context& context, std::vector<Executor> all, std::size_t index)
      : asio::execution_context::service(context), all_(std::move(all)), index_(index) {}
  // Required by `use_service`; `of` never builds one this way.
  explicit Workers(asio::execution_context& context) : Workers(context, {}, 0) {}

  // The service of `context`; null when that context is not a worker.
  static const Workers* of(asio::execution_context& context);

  std::span<const Executor> all() const { return all_; }
  // This context's place in `all()`.
  std::size_t index() const { return index_; }

 private:
  void shutdown() override {}

  std::vector<Executor> all_;
  std::size_t index_;
};

class Runtime {
 public:
  using Executor = asio::io_context::executor_type;

  // `threads` workers; 0 means one per processor.
  explicit Runtime(std::size_t threads = 0);
  // Stops every context and joins the workers; the work still pending (handlers, timers,
  // suspended coroutines) is then destroyed with the contexts, without running: first every
  // context drops its pending work (while all of them still exist, since dropping a handler on one
  // may post to another), then the contexts are freed.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::size_t size() const { return workers_.size(); }
  // Worker `worker`'s context and executor (`worker` < `size()`).
  asio::io_context& context(std::size_t worker) { return *workers_[worker]->io; }
  Executor executor(std::size_t worker) { return context(worker).get_executor(); }
  // The workers in turn, for handing out connections and tasks; any thread may call it.
  Executor next_executor();

  // Runs `task` on the first worker and blocks the calling thread (never a worker) until it
  // ends. Always the same worker, so a blocking caller's calls in a row share that worker's
  // connections and caches.
  template <typename T>
  T block_on(asio::awaitable<T> task) {
    return asio::co_spawn(executor(0), std::move(task), asio::use_future).get();
  }

  // Runs `task` on the calling thread itself (the program's main task), with its own event loop;
  // the I/O it awaits may still be served by the workers.
  template <typename T>
  static T run_here(asio::awaitable<T> task) {
    asio::io_context here;
    // A timer service gives the context its reactor, and this thread then waits for work there:
    // a worker's post wakes it under the context's lock. Without one the thread would wait on a
    // condition variable that the worker signals after unlocking, which may be once `run` has
    // returned and the context is gone.
    const asio::steady_timer reactor(here);
    auto result = asio::co_spawn(here, std::move(task), asio::use_future);
    here.run();
    return result.get();
  }

 private:
  // An io_context whose pending work can be dropped before it is freed.
  class WorkerContext : public asio::io_context {
   public:
    WorkerContext() : asio::io_context(1) {}
    using asio::io_context::shutdown;
  };
  struct Worker {
    std::unique_ptr<WorkerContext> io = std::make_unique<WorkerContext>();
    asio::executor_work_guard<Executor> work = asio::make_work_guard(*io);
    std::thread thread;
  };

  void stop_and_join();
  // A worker's body: runs its context until it is stopped.
  static void serve(asio::io_context& io) noexcept;

  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> turn_{0};
};

}  // namespace tessaly
