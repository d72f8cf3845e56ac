// Dashboard, status, health and system-information handlers through the router.
#include "interface/server/handlers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "server_fixture.h"

namespace tessaly::interface::server::testing {
namespace {

namespace fs = std::filesystem;

// Changes the process's working directory for its own lifetime and restores the one it found on
// destruction. The dashboard files below are created by relative path, so the handler finds them
// only while this object lives. The working directory is shared by every thread of the process.
struct WorkingDirectory {
  explicit WorkingDirectory(const fs::path& to) : before(fs::current_path()) {
    fs::current_path(to);
  }
  ~WorkingDirectory() { fs::current_path(before); }
  fs::path before;
};

// Builds a bodiless GET for `target` and drives the router's awaitable to completion on `io` with
// run_task, so each call returns only once the answer is complete.
Response get(asio::io_context& io, const Router& router, std::string target) {
  return run_task(io, router.handle(make_request("GET", std::move(target), {}, "")));
}

const std::string kNotFound =
    "<h1>Tessaly Dashboard Not Found</h1><p>Please ensure interface/index.html exists.</p>";

// The same router is asked again after each change on disk, so a page that was read once is not
// served from memory. Every answer, including the not-found page, is expected with status 200 and
// an HTML content type; only the body tells the cases apart.
TEST(Dashboard, FileIsReadAfreshAndBadFilesGiveTheNotFoundPage) {
  asio::io_context io;
  ServerFixture fixture(io.get_executor());
  auto router = make_test_router(fixture.state);
  WorkingDirectory cwd(fixture.dir.path());
  auto body_of = [&](const char* target) {
    Response r = get(io, *router, target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(*r.header("content-type"), "text/html; charset=utf-8");
    return std::get<std::string>(r.body);
  };
  EXPECT_EQ(body_of("/"), kNotFound);

  fs::create_directory("interface");
  // The explicit length of 17 keeps the bytes after the embedded NUL, which a plain `const char*`
  // constructor would stop at. That way the comparison checks that the body passes through byte
  // for byte, CR LF and NUL included.
  const std::string page = std::string("<html>\xc3\xa9\r\n\0x</html>", 17);
  std::ofstream("interface/index.html", std::ios::binary) << page;
  EXPECT_EQ(body_of("/"), page);
  EXPECT_EQ(body_of("/app"), page);

  // Truncating and writing these two bytes gives a file that exists and can be opened, yet the
  // expected body is the not-found page rather than its contents.
  std::ofstream("interface/index.html", std::ios::binary | std::ios::trunc) << "\xff\xfe";
  EXPECT_EQ(body_of("/app"), kNotFound);

  fs::remove("interface/index.html");
  // A directory now stands at the file's path: the path exists but cannot be read as a file.
  fs::create_directory("interface/index.html");
  EXPECT_EQ(body_of("/"), kNotFound);
}

TEST(NodeIdentity, IsTheHostName) {
  std::array<char, 256> name{};
  // Passing one byte less than the zero-filled array holds leaves a NUL at the end even if the
  // host name is cut short, so `name.data()` always reads as a terminated string.
  ASSERT_EQ(::gethostname(name.data(), name.size() - 1), 0);
  EXPECT_EQ(local_node_id(), std::string("tessaly-") + name.data());
}

TEST(Uptime, TextSplitsHoursMinutesSeconds) {
  const std::vector<std::pair<std::uint64_t, std::string>> rows = {
      {0, "0h 0m 0s"}, {59, "0h 0m 59s"}, {3725, "1h 2m 5s"}, {90000, "25h 0m 0s"}};
  for (const auto& [seconds, text] : rows) EXPECT_EQ(uptime_text(seconds), text);
}

TEST(StatusRoutes, AnswerTheirMembers) {
  asio::io_context io;
  ServerFixture fixture(io.get_executor());
  // An hour and a bit ago; a start time in the future counts as zero.
  fixture.state.start_time = std::chrono::steady_clock::now() - std::chrono::seconds(3725);
  auto router = make_test_router(fixture.state);
  // Writes two objectives into the mission engine under its lock before any route runs. The
  // /status answer below is expected to count them as `active_missions`.
  run_task(io, [](AppState state) -> asio::awaitable<void> {
    auto engine = co_await state.mission_engine->lock();
    engine->context().objective_history = {"a", "b"};
  }(fixture.state));
  auto json_of = [&](const char* target) {
    Response r = get(io, *router, target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(*r.header("content-type"), "application/json");
    return nlohmann::json::parse(std::get<std::string>(r.body));
  };
  const auto status = json_of("/status");
  EXPECT_EQ(status["active_missions"], 2);
  EXPECT_EQ(status["node_id"], local_node_id());
  EXPECT_EQ(status["status"], "ok");
  EXPECT_EQ(status["version"], "0.1.0");
  // At least, not equal: some time passes between setting the start time and the request.
  EXPECT_GE(status["uptime_seconds"].get<std::uint64_t>(), 3725u);

  const auto info = json_of("/system/info");
  EXPECT_EQ(info["memory_path"], "./tessaly_memory.db");
  EXPECT_EQ(info["total_models"], 0);
  EXPECT_EQ(info["status"], "success");
  // Both members come from the same answer, so the text must match the seconds it was made from.
  // The size check pins the answer to exactly seven members.
  EXPECT_EQ(info["uptime"], uptime_text(info["uptime_seconds"].get<std::uint64_t>()));
  EXPECT_EQ(info.size(), 7u);

  // A start time an hour ahead must give an uptime of 0 rather than a wrapped-around number. The
  // router is built again after the change, and the whole body is compared as a string, so member
  // order is checked too.
  fixture.state.start_time = std::chrono::steady_clock::now() + std::chrono::hours(1);
  auto later = make_test_router(fixture.state);
  Response health = get(io, *later, "/health");
  EXPECT_EQ(std::get<std::string>(health.body),
            R"({"status":"ok","uptime_seconds":0,"version":"0.1.0"})");
}

}  // namespace
}  // namespace tessaly::interface::server::testing
