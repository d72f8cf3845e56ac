/*
 * Helpers for the end-to-end tests: probing and holding loopback ports, building curl runs against
 * the node's fixed port 5001, rerunning a test inside a private network namespace, and quoting sh
 * command lines. in_own_namespace is what a test calls first. Inside a namespace it prepares the
 * loopback; outside one, it reruns this same binary filtered to that one test and judges the run's
 * output.
 */
#include "support/e2e.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "support/netns.h"

namespace tessaly::testing {

// The probe uses connect rather than bind: it succeeds only if a listener accepts, and the socket
// is closed at once either way.
bool listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

TakenPort::TakenPort(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // On failure fd_ goes back to -1, so ok() reports false and the destructor closes nothing.
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_, 1) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

TakenPort::~TakenPort() {
  if (fd_ >= 0) ::close(fd_);
}

ProcessResult run_curl(const std::vector<std::string>& flags, const std::string& path,
                       const std::optional<nlohmann::json>& body, WhenRefused refused) {
  // The -w option appends a line feed and "<http_version> <http_code>" after the body, so callers
  // split the answer at its last line. -N turns off curl's output buffering.
  std::vector<std::string> args = {"-s", "-N", "--max-time",
                                   "30", "-w", "\n%{http_version} %{http_code}"};
  if (refused == WhenRefused::kRetry) {
    // curl's --retry alone does not treat a refused connection as retryable; --retry-connrefused
    // adds that. A zero delay keeps the 20 tries quick.
    for (const char* a : {"--retry", "20", "--retry-connrefused", "--retry-delay", "0"}) {
      args.emplace_back(a);
    }
  }
  if (body) {
    for (const char* a : {"-X", "POST", "-H", "content-type: application/json", "--data-binary"})
      args.emplace_back(a);
    args.push_back(body->dump());
  }
  // Caller flags follow the built ones and come before the URL, which is always last.
  args.insert(args.end(), flags.begin(), flags.end());
  args.push_back("http://127.0.0.1:5001" + path);
  return run_process(kCurl, args);
}

std::string curl(const std::vector<std::string>& flags, const std::string& path,
                 const std::optional<nlohmann::json>& body) {
  const auto r = run_curl(flags, path, body);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return r.out;
}

bool rerun_in_own_namespace(const std::string& gtest_filter, std::chrono::milliseconds timeout,
                            WithoutNamespace without) {
  std::string why;
  const auto launcher = netns_launcher(&why);
  if (!launcher) {
    switch (without) {
      case WithoutNamespace::kSharedLoopback:
        std::cout << "no private network namespace (" << why << "): on the shared loopback\n";
        return true;
      case WithoutNamespace::kSkip:
        // GTEST_SKIP returns from the function it sits in, so it is wrapped in a lambda called at
        // once. This function can then still return false.
        [&] { GTEST_SKIP() << "no private network namespace: " << why; }();
        return false;
      case WithoutNamespace::kFail:
        ADD_FAILURE() << "no private network namespace: " << why;
        return false;
    }
  }
  // Rerunning /proc/self/exe starts this same test binary. Its filtered run then finds itself
  // inside the namespace and takes the other branch of in_own_namespace.
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const auto r = run_in_netns(*launcher, self, {"--gtest_filter=" + gtest_filter}, timeout);
  std::cout << r.out;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // Success needs a clean exit, exactly one passed test in the child's summary and no skip. A
  // filter that matches nothing, or a child run that skipped, fails here.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos);
  EXPECT_EQ(r.out.find("SKIPPED"), std::string::npos);
  // The rerun's outcome is already recorded as this test's, so the caller must not run the test
  // body again here.
  return false;
}

bool in_own_namespace(const std::string& gtest_filter, std::chrono::milliseconds timeout,
                      WithoutNamespace without) {
  if (!in_netns()) return rerun_in_own_namespace(gtest_filter, timeout, without);
  // setup_loopback_broadcast returns an error text on failure. The test then fails instead of
  // running on a loopback without the broadcast route.
  if (auto error = setup_loopback_broadcast()) {
    ADD_FAILURE() << *error;
    return false;
  }
  return true;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // A single quote cannot appear inside single quotes in sh, so it becomes close, escaped quote,
    // reopen; for example, it's turns into 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string shell_command(const std::filesystem::path& program,
                          const std::vector<std::string>& args, const ProcessOptions& options) {
  std::string command;
  if (!options.cwd.empty()) command = "cd " + shell_quote(options.cwd.string()) + " && ";
  command += "env";
  for (const auto& [name, value] : options.env) {
    // Each variable with a value is passed as env NAME=value; one without a value is removed with
    // env -u NAME. env then runs the quoted program.
    command += value ? " " + shell_quote(name + "=" + *value) : " -u " + shell_quote(name);
  }
  command += " " + shell_quote(program.string());
  for (const auto& a : args) command += " " + shell_quote(a);
  return command;
}

std::string read_file(const std::filesystem::path& p) {
  // Binary mode keeps the bytes exactly as stored, with no line-ending translation.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tessaly::testing
