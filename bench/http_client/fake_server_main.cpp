// The benchmark's fake server on its own, for load tools: serves the plain chat reply that
// bench_http_client calls for, prints its base URL on one line, and runs until its standard
// input closes or it gets SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "support/fake_model_server.h"

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before the server's threads start, so only the watcher below receives them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  tessaly::testing::FakeModelServer server(
      tessaly::testing::FakeModelServer::Options{.threads = 4});
  server.on("/v1/chat/completions",
            tessaly::testing::Reply::json(200, tessaly::testing::chat_reply_json("ok")));
  std::printf("%s\n", server.base_url().c_str());
  std::fflush(stdout);
  std::thread([] {
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
