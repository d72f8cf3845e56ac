// What the end-to-end tests share besides the node itself (support/node.h): curl against the
// node's port, a private network namespace for its fixed ports, and shell command lines.
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace tessaly::testing {

// True once something accepts connections on 127.0.0.1:`port`.
bool listening(int port);

// A socket listening on 127.0.0.1:`port` for as long as it lives, so that nobody else can bind
// there; `ok()` is false when the port could not be had.
class TakenPort {
 public:
  explicit TakenPort(int port);
  ~TakenPort();
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;

  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// curl, which the end-to-end tests drive the node with.
inline constexpr const char* kCurl = "/usr/bin/curl";

enum class WhenRefused { kRetry, kFail };

// One request to the node on 127.0.0.1:5001 with curl, `flags` added; a `body` makes it a JSON
// POST. Standard output is the answer's body, a line feed and "<protocol version> <status>".
// kRetry retries (a bounded number of times) while the node has not bound yet.
ProcessResult run_curl(const std::vector<std::string>& flags, const std::string& path,
                       const std::optional<nlohmann::json>& body = std::nullopt,
                       WhenRefused refused = WhenRefused::kRetry);

// The same, expecting curl to succeed: its standard output.
std::string curl(const std::vector<std::string>& flags, const std::string& path,
                 const std::optional<nlohmann::json>& body = std::nullopt);

// Where a test goes when no private network namespace can be made here.
enum class WithoutNamespace { kSharedLoopback, kSkip, kFail };

// Outside a private network namespace: runs this test program again inside a new one with
// `gtest_filter` and reports its outcome as this test's. Without a namespace, `without` decides.
// True when the caller is to run the test here (on the shared loopback).
bool rerun_in_own_namespace(const std::string& gtest_filter, std::chrono::milliseconds timeout,
                            WithoutNamespace without);

// The node's fixed ports belong to one test alone in a private network namespace: inside one,
// its loopback is brought up with the broadcast route; outside, the test reruns itself there.
// True when the caller is to run the test here.
bool in_own_namespace(const std::string& gtest_filter, std::chrono::milliseconds timeout,
                      WithoutNamespace without);

// `s` as one word for sh.
std::string shell_quote(const std::string& s);

// A command line for sh that runs `program` with `args` as `options` say: in its directory,
// with its environment changes.
std::string shell_command(const std::filesystem::path& program,
                          const std::vector<std::string>& args, const ProcessOptions& options);

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& p);

}  // namespace tessaly::testing
