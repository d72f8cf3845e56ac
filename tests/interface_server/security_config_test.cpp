// POST /api/config/security: the checks before the rewrite, the rewrite itself (whole, with the
// file's mode kept) and concurrent writers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/runtime.h"
#include "config/example.h"
#include "interface/server/handlers.h"
#include "server_fixture.h"

namespace tessaly::interface::server::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Opens in binary mode so the bytes compared against the written text are exactly those on disk,
// with no newline translation.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The unnamed stream is flushed and closed at the end of this statement, so the file is complete
// before the next line of a test reads it or calls the handler.
void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Lists only the names directly inside the directory; tests compare this list to prove the rewrite
// left no temporary or backup file beside the config.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// Each test gets a runtime with four workers, a server fixture on worker 0, and one shared
// config-file descriptor whose path is conf/tessaly.toml inside the fixture's directory.
class SecurityConfigTest : public ::testing::Test {
 protected:
  // rt_ is declared before fixture_, so it exists when fixture_ takes its executor; file_ is built
  // by its default initializer before this body sets its path. Only the conf directory is created
  // here, and each test writes the file itself.
  SecurityConfigTest() : rt_(4), fixture_(rt_.executor(0)) {
    file_->path = fixture_.dir / "conf" / "tessaly.toml";
    fs::create_directory(fixture_.dir / "conf");
  }

  // Refusals also come back as status 200 with the error in the JSON body, so the status is
  // checked here and callers compare only the parsed body.
  asio::awaitable<json> update_async(std::optional<std::string> key) {
    // Built before the co_await: GCC 12 mishandles temporaries inside one.
    SecurityConfigRequest request{std::move(key)};
    auto pending = handle_security_config(fixture_.state, std::move(request), file_);
    const Response r = co_await std::move(pending);
    EXPECT_EQ(r.status, 200);
    co_return json::parse(std::get<std::string>(r.body));
  }
  // Blocks the calling thread until the coroutine has finished on the runtime.
  json update(std::optional<std::string> key) { return rt_.block_on(update_async(std::move(key))); }

  Runtime rt_;
  ServerFixture fixture_;
  std::shared_ptr<SecurityConfigFile> file_ = std::make_shared<SecurityConfigFile>();
};

// Builds the body the handler sends for a refusal; it is compared as JSON, so member order does
// not matter.
json error(std::string message) { return {{"message", std::move(message)}, {"status", "error"}}; }

// Each row starts from a known file state, checks the answer, then checks that the file's bytes
// are unchanged (or that it is still absent) and that nothing else was created in the directory.
TEST_F(SecurityConfigTest, RefusalsLeaveTheFileAsItWas) {
  const std::string example(config::EXAMPLE_CONFIG);
  const std::string refusal = "Zarnet API key must start with 'zarnet_'";
  struct Row {
    const char* name;
    std::optional<std::string> file;  // none: no file
    std::optional<std::string> key;
    json want;
  };
  // Read and UTF-8 failures come before the key check, and the prefix check is case-sensitive and
  // anchored at the start, so "Zarnet_k" and "k_zarnet_" are refused.
  const std::vector<Row> rows = {
      {"no file", std::nullopt, "zarnet_k",
       error("Failed to read config: No such file or directory (os error 2)")},
      {"not UTF-8", std::string("[server]\n\xff\n"), "zarnet_k",
       error("Failed to read config: stream did not contain valid UTF-8")},
      {"no key", example, std::nullopt, error("No zarnet_api_key provided")},
      {"empty key", example, "", error(refusal)},
      {"shorter than the prefix", example, "zarnet", error(refusal)},
      {"prefix in another case", example, "Zarnet_k", error(refusal)},
      {"prefix not at the start", example, "k_zarnet_", error(refusal)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Removing the file first keeps rows independent: a row with no file must not see the file
    // left by the previous row.
    fs::remove(file_->path);
    if (row.file) write_file(file_->path, *row.file);
    EXPECT_EQ(update(row.key), row.want);
    if (row.file) {
      EXPECT_EQ(read_file(file_->path), *row.file);
    } else {
      EXPECT_FALSE(fs::exists(file_->path));
    }
    // One entry when a file was written and none otherwise, so a refusal that left a temporary
    // file would fail here.
    EXPECT_EQ(names_in(file_->path.parent_path()).size(), row.file ? 1u : 0u);
  }
}

// The file is parsed before the key is looked at: a bad file answers its parse error even
// without a key.
TEST_F(SecurityConfigTest, AFileThatDoesNotParseAnswersTheReadersError) {
  // A config holding only a server section, which the parser rejects; the ASSERT_FALSE below
  // confirms that before the handler is tested against it.
  const std::string partial = "[server]\nhost = \"127.0.0.1\"\nport = 5001\n";
  write_file(file_->path, partial);
  // The expected message comes from the same parser, so the test follows whatever text that parser
  // reports.
  const auto expected = config::TessalyConfig::from_toml_str(partial);
  ASSERT_FALSE(expected);
  // One key that would pass and no key at all both get the parse error, which shows the file is
  // parsed first.
  for (const std::optional<std::string>& key :
       {std::optional<std::string>("zarnet_k"), std::optional<std::string>()}) {
    EXPECT_EQ(update(key), error("Failed to parse config: " + expected.error().message()));
    EXPECT_EQ(read_file(file_->path), partial);
  }
}

// The expected text is the default config with only the key set, pretty-printed. The rewrite
// therefore serialises the parsed config and does not keep the file's comments, which the "#"
// check confirms.
TEST_F(SecurityConfigTest, AValidKeyRewritesTheWholeFileAndKeepsItsMode) {
  write_file(file_->path, config::EXAMPLE_CONFIG);
  ::chmod(file_->path.c_str(), 0640);
  EXPECT_EQ(update("zarnet_live_1"),
            json({{"message", "Zarnet API key saved successfully"}, {"status", "success"}}));
  auto want = config::TessalyConfig::defaults();
  want.security.zarnet_api_key = "zarnet_live_1";
  EXPECT_EQ(read_file(file_->path), *want.to_toml_pretty());
  EXPECT_THAT(read_file(file_->path), ::testing::Not(::testing::HasSubstr("#")));
  struct stat st {};
  ASSERT_EQ(::stat(file_->path.c_str(), &st), 0);
  // Masking with 07777 keeps the permission and special bits and drops the file-type bits, so 0640
  // must survive the rewrite exactly.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(names_in(file_->path.parent_path()), std::vector<std::string>{"tessaly.toml"});

  // A second key replaces the first.
  EXPECT_EQ(update("zarnet_live_2")["status"], "success");
  want.security.zarnet_api_key = "zarnet_live_2";
  // The second write replaces the first key, and the rest of the file matches the same default
  // serialisation.
  EXPECT_EQ(read_file(file_->path), *want.to_toml_pretty());
}

// The link target is relative, so it resolves against the link's own directory. After the update
// the path must still be a link and the key must be in real.toml, so the write goes through the
// link rather than replacing it.
TEST_F(SecurityConfigTest, ALinkedFileIsRewrittenThroughTheLink) {
  const fs::path real = file_->path.parent_path() / "real.toml";
  write_file(real, config::EXAMPLE_CONFIG);
  fs::create_symlink("real.toml", file_->path);
  EXPECT_EQ(update("zarnet_k")["status"], "success");
  EXPECT_TRUE(fs::is_symlink(file_->path));
  EXPECT_THAT(read_file(real), ::testing::HasSubstr("zarnet_api_key = \"zarnet_k\""));
}

// Writers on several workers at once; a reader meanwhile only ever sees a whole file.
TEST_F(SecurityConfigTest, ConcurrentWritersLeaveOneWholeResult) {
  write_file(file_->path, config::EXAMPLE_CONFIG);
  // Eight writers spread over four executors by i % 4, so two writers share each worker and the
  // rest run in parallel.
  constexpr int kWriters = 8;
  std::vector<std::string> keys;
  std::vector<std::future<json>> answers;
  for (int i = 0; i < kWriters; ++i) keys.push_back("zarnet_writer_" + std::to_string(i));
  for (int i = 0; i < kWriters; ++i) {
    answers.push_back(asio::co_spawn(rt_.executor(static_cast<std::size_t>(i) % 4),
                                     update_async(keys[static_cast<std::size_t>(i)]),
                                     asio::use_future));
  }
  // Polls each future with a zero wait, so this check never blocks the reading loop.
  auto all_done = [&] {
    for (auto& a : answers) {
      if (a.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int reads = 0;
  // The reader stops when all writers are done, after 100000 reads, or after 30 seconds, whichever
  // comes first.
  while (!all_done() && reads < 100'000 && std::chrono::steady_clock::now() < deadline) {
    // Every snapshot must parse as a whole config; a reader that caught a half-written file would
    // fail to parse it and is reported as a failure.
    auto seen = config::TessalyConfig::from_toml_str(read_file(file_->path));
    if (!seen) {
      ADD_FAILURE() << "a reader saw a partial file: " << seen.error().message();
      break;
    }
    const auto& key = seen->security.zarnet_api_key;
    // Before any writer has landed, the file is still the example config and the key may be unset.
    if (key) {
      EXPECT_THAT(keys, ::testing::Contains(*key));
    }
    ++reads;
  }
  // get() waits for each writer in turn, and each must have succeeded.
  for (auto& a : answers) EXPECT_EQ(a.get()["status"], "success");
  auto last = config::TessalyConfig::from_toml_str(read_file(file_->path));
  ASSERT_TRUE(last);
  // The final key must belong to one of the writers, and only tessaly.toml may remain in the
  // directory.
  EXPECT_THAT(keys, ::testing::Contains(*last->security.zarnet_api_key));
  EXPECT_EQ(names_in(file_->path.parent_path()), std::vector<std::string>{"tessaly.toml"});
}

// The route reads "tessaly.toml" of the working directory, and an empty body reaches it.
TEST(SecurityConfigRoute, UsesTheWorkingDirectorysFile) {
  // The route resolves tessaly.toml against the process-wide working directory, so the test
  // switches into the fixture's directory.
  Runtime rt(1);
  ServerFixture fixture(rt.executor(0));
  auto router = make_test_router(fixture.state);
  const fs::path before = fs::current_path();
  fs::current_path(fixture.dir.path());
  auto post = [&](std::string body) {
    const Response r = rt.block_on(router->handle(make_request(
        "POST", "/api/config/security", {{"content-type", "application/json"}}, body)));
    EXPECT_EQ(r.status, 200);
    // The route is inside the CORS layer, so every answer, refusals included, carries the
    // allow-origin header.
    EXPECT_NE(r.header("access-control-allow-origin"), nullptr);
    return json::parse(std::get<std::string>(r.body));
  };
  EXPECT_EQ(post(R"({"zarnet_api_key":"zarnet_k"})"),
            error("Failed to read config: No such file or directory (os error 2)"));
  write_file("tessaly.toml", config::EXAMPLE_CONFIG);
  // An empty object and an explicit null both arrive as no key.
  EXPECT_EQ(post("{}"), error("No zarnet_api_key provided"));
  EXPECT_EQ(post(R"({"zarnet_api_key":null})"), error("No zarnet_api_key provided"));
  EXPECT_EQ(post(R"({"zarnet_api_key":"zarnet_k"})")["status"], "success");
  // A successful save changes only the file; the config held in the server state keeps its unset
  // key.
  EXPECT_EQ(fixture.state.config->security.zarnet_api_key, std::nullopt);
  auto stored = config::TessalyConfig::from_toml_str(read_file("tessaly.toml"));
  // The working directory is restored before the ASSERT, so a failed assertion does not leave the
  // process in the fixture's directory.
  fs::current_path(before);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->security.zarnet_api_key, "zarnet_k");
}

}  // namespace
}  // namespace tessaly::interface::server::testing
