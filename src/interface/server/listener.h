// The listening socket and its accept loop. Each accepted connection goes to the executor that
// `executor_for` names (one worker's), and every task that connection causes stays there.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>

#include "common/error.h"
#include "common/task_group.h"
#include "interface/server/connection.h"
#include "interface/server/router.h"

namespace tessaly::interface::server {

using ExecutorFor = std::function<asio::any_io_executor()>;

class Listener {
 public:
  // Binds close-on-exec, with address reuse and a backlog of 128; fails with the system's text.
  static Result<Listener> bind(const asio::any_io_executor& executor,
                               const asio::ip::tcp::endpoint& endpoint);

  asio::ip::tcp::endpoint local_endpoint() const;

  // Accepts until the acceptor is closed or the awaiting task is cancelled; each connection runs
  // close-on-exec, as a child of `connections`. Refused, aborted or reset connections are skipped;
  // other accept errors are logged and accepting resumes after a second.
  asio::awaitable<void> serve(std::shared_ptr<const Router> router, ConnectionOptions options,
                              ExecutorFor executor_for, TaskGroup& connections);

 private:
  explicit Listener(asio::ip::tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}
  asio::ip::tcp::acceptor acceptor_;
};

}  // namespace tessaly::interface::server
