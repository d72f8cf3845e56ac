// The HTTP routes end to end: `tessaly start --desktop` in a fresh working directory, its one
// endpoint on a fake model server and a fake local model server on 127.0.0.1:11434, driven
// over HTTP/1.1 on 127.0.0.1:5001 with one request per outcome, in order (later rows see what
// earlier ones did). Discovery broadcasts, so its rows run only inside a private network
// namespace that the test makes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>

#include "config/config.h"
#include "support/fake_model_server.h"
#include "support/netns.h"
#include "support/node.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tessaly {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using nlohmann::json;
using testing::FakeModelServer;
using testing::Reply;

struct Answer {
  // Stays 0 when exchange fails to connect, write or read. Every failure path returns {}.
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// One request on a fresh connection to the node; status 0 when it could not be made.
Answer exchange(const std::string& method, const std::string& target, const std::string& body,
                const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  // A new io_context and socket per call, so no requests share a connection.
  asio::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 5001), ec);
  if (ec) return {};
  // Sets a 60-second receive timeout on the socket. If the node never answers, the blocking read
  // fails with an error and exchange returns status 0 instead of hanging.
  timeval limit{60, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1:5001");
  // Only POST gets a JSON content type. Headers from the row are set after it, so they can replace
  // it.
  if (method == "POST") req.set(http::field::content_type, "application/json");
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = body;
  // Sets Content-Length from the body, so POST rows with an empty body still send a complete
  // request.
  req.prepare_payload();
  http::write(socket, req, ec);
  if (ec) return {};
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Raises the body limit above Beast's default, so a large answer is read whole instead of
  // failing as an error.
  parser.body_limit(16 * 1024 * 1024);
  http::read(socket, buffer, parser, ec);
  if (ec) return {};
  Answer a;
  a.status = static_cast<int>(parser.get().result_int());
  for (const auto& f : parser.get()) {
    std::string name(f.name_string());
    // Lower-casing lets lookups such as "content-type" match whatever case the node sends. A
    // header that occurs twice keeps only its last value.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    a.headers[name] = std::string(f.value());
  }
  a.body = parser.get().body();
  return a;
}

std::string host_name() {
  // The buffer starts zeroed and gethostname gets one byte less than its size, so the name stays
  // NUL-terminated even when cut short. The node's id is "tessaly-" followed by this name.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// Shapes written in place of values: "<uint>", "<number>", "<uuid>", "<time>" (RFC 3339 "Z"),
// "<offset-time>" ("+00:00"), "<key>" (a full API key), "<hex8-id>" (a sub-task id),
// "<any>". Everything else must be equal; objects must have exactly the listed members.
void expect_shape(const json& want, const json& got, const std::string& path) {
  // Placeholder strings return early. Any other string falls through to the plain equality check
  // at the end.
  if (want.is_string()) {
    const std::string w = want;
    auto text_matches = [&](const char* pattern) {
      return got.is_string() && std::regex_match(got.get<std::string>(), std::regex(pattern));
    };
    if (w == "<any>") return;
    if (w == "<uint>") {
      // Must be an unsigned JSON number. A negative or fractional value fails.
      EXPECT_TRUE(got.is_number_unsigned()) << path << ": " << got;
      return;
    }
    if (w == "<number>") {
      EXPECT_TRUE(got.is_number()) << path << ": " << got;
      return;
    }
    // regex_match needs the whole string to match. For example, "<hex8-id>" accepts "1a2b3c4d_0"
    // but not "1a2b3c4d". "<time>" allows no fraction or one of 3, 6 or 9 digits. "<uuid>" needs
    // the 4 and the 8, 9, a or b in their fixed places.
    const std::map<std::string, const char*> patterns = {
        {"<uuid>", "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"},
        {"<time>", R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z)"},
        {"<offset-time>", R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)"},
        {"<key>", "qv_[0-9a-f]{64}"},
        {"<hex8-id>", "[0-9a-f]{8}_[0-9]+"},
    };
    if (auto p = patterns.find(w); p != patterns.end()) {
      EXPECT_TRUE(text_matches(p->second)) << path << ": " << got;
      return;
    }
  }
  if (want.is_object()) {
    ASSERT_TRUE(got.is_object()) << path << ": " << got;
    // nlohmann::json keeps object members sorted by key, so both lists come out in the same order.
    // Comparing them proves the members are exactly the same, with none missing and none extra.
    std::vector<std::string> want_keys, got_keys;
    for (const auto& [k, v] : want.items()) want_keys.push_back(k);
    for (const auto& [k, v] : got.items()) got_keys.push_back(k);
    EXPECT_EQ(got_keys, want_keys) << path;
    for (const auto& [k, v] : want.items()) {
      // Only recurses into members that are present. A missing one was already reported by the key
      // comparison.
      if (got.contains(k)) expect_shape(v, got[k], path + "." + k);
    }
    return;
  }
  if (want.is_array()) {
    ASSERT_TRUE(got.is_array()) << path << ": " << got;
    // Arrays must have the same length and are matched by position, so their order matters.
    ASSERT_EQ(got.size(), want.size()) << path << ": " << got;
    for (std::size_t i = 0; i < want.size(); ++i) {
      expect_shape(want[i], got[i], path + "[" + std::to_string(i) + "]");
    }
    return;
  }
  EXPECT_EQ(got, want) << path;
  // 450.0 and 450 compare equal; the wire form must keep the fraction too.
  if (want.is_number_float()) {
    EXPECT_TRUE(got.is_number_float()) << path;
  }
}

// The defaults let a 200 JSON row give just its name, request and expected answer.
struct Row {
  std::string name;
  std::string method;
  std::string target;
  std::string body;
  json want;         // the whole answer, with shapes
  int status = 200;  // a 4xx row checks only the status and the body's start
  // Whether the answer must carry access-control-allow-origin (true) or must not (false). The
  // /api/v1 rows expect it absent.
  bool cors = true;
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string text_prefix = {};
};

// An ASSERT failure returns from run_rows, so no later row runs once an earlier one has failed.
void run_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + ": " + row.method + " " + row.target);
    const Answer a = exchange(row.method, row.target, row.body, row.headers);
    ASSERT_EQ(a.status, row.status) << a.body;
    EXPECT_EQ(a.headers.count("access-control-allow-origin"), row.cors ? 1u : 0u);
    if (row.status != 200) {
      EXPECT_THAT(a.body, ::testing::StartsWith(row.text_prefix));
      continue;
    }
    // The content type must be exactly this value, with no charset added. at() also fails the row
    // when the header is missing.
    EXPECT_EQ(a.headers.at("content-type"), "application/json");
    // Parsing without exceptions gives a discarded value for a body that is not JSON, which the
    // next line turns into a failure.
    const json got = json::parse(a.body, nullptr, false);
    ASSERT_FALSE(got.is_discarded()) << a.body;
    expect_shape(row.want, got, "$");
  }
}

// A node started in its own directory with the configuration `config`; stopped with Ctrl+C.
class RunningNode {
 public:
  // Members start in declaration order. dir_ is created first, then configured writes the config
  // into it, then node_ starts there. ready_ needs the node's own readiness and a 200 from
  // /health.
  explicit RunningNode(const config::TessalyConfig& config) : node_(configured(dir_, config)) {
    ready_ = node_.ready() && exchange("GET", "/health", "").status == 200;
  }

  testing::ProcessResult stop() { return node_.stop(); }
  bool ready() const { return ready_; }
  const testing::TempDir& dir() const { return dir_; }

 private:
  // Returns the directory so the config can be written inside node_'s initializer, before the node
  // starts.
  static const std::filesystem::path& configured(const testing::TempDir& dir,
                                                 const config::TessalyConfig& config) {
    testing::write_node_config(dir.path(), config);
    return dir.path();
  }

  testing::TempDir dir_;
  testing::DesktopNode node_;
  bool ready_ = false;
};

// Wraps text in the local model's /api/generate answer. Its "response" field holds the plan's JSON
// as a string.
std::string generate_reply(const std::string& response) {
  return json{{"model", "llama3.2:1b"},
              {"created_at", "2026-01-05T09:30:00Z"},
              {"response", response},
              {"done", true}}
      .dump();
}

class RoutesE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::clear_proxy_environment();
    // Inside a private namespace, loopback broadcast is set up first and must succeed. nullopt
    // means no error.
    if (testing::in_netns()) {
      ASSERT_EQ(testing::setup_loopback_broadcast(), std::nullopt);
    }
    // The fake local model must have port 11434, so the test is skipped when the constructor
    // throws because the port is taken.
    try {
      FakeModelServer::Options fixed;
      fixed.port = 11434;
      local_model_.emplace(fixed);
    } catch (const std::exception& e) {
      GTEST_SKIP() << "port 11434 is taken: " << e.what();
    }
    endpoint_.serve_models({"m-a", "m-b"});
    // Route answers preview the first 200 characters and add "...". The rows therefore expect 200
    // 'z' characters plus "...".
    endpoint_.on("/v1/chat/completions",
                 Reply::json(200, testing::chat_reply_json(std::string(210, 'z'))));
    local_model_->on(
        "/api/generate",
        Reply::json(
            200, generate_reply(R"({"tasks":[{"description":"Look it up","required_capabilities":)"
                                R"(["web_search"],"estimated_duration":300,"priority":1,)"
                                R"("dependencies":[]},{"description":"Write it",)"
                                R"("required_capabilities":["text_generation"],)"
                                R"("estimated_duration":600,"priority":2,"dependencies":[0]}]})")));
    // With max_retries at 0, each routed prompt makes exactly one request. That keeps the final
    // request count exact.
    config_.llm.endpoints[0].base_url = endpoint_.base_url();
    config_.llm.endpoints[0].max_retries = 0;
  }

  FakeModelServer endpoint_;
  std::optional<FakeModelServer> local_model_;
  config::TessalyConfig config_ = config::TessalyConfig::defaults();
};

TEST_F(RoutesE2e, EveryRouteAnswersEachOutcome) {
  RunningNode node(config_);
  ASSERT_TRUE(node.ready());
  const std::string node_id = "tessaly-" + host_name();
  const json no_tasks = {{"pending", json::array()},
                         {"pending_count", 0},
                         {"recent", json::array()},
                         {"recent_count", 0},
                         {"status", "success"}};
  const json sub_task = {{"dependencies", "<any>"},        {"description", "<any>"},
                         {"estimated_duration", "<uint>"}, {"id", "<hex8-id>"},
                         {"priority", "<uint>"},           {"required_capabilities", "<any>"}};
  // The fake plan gives two sub-tasks, one Sequential dependency from its "dependencies":[0], and
  // a duration of 300 + 600 = 900.
  const json plan = {{"context_tags", json::array({"research", "writing"})},
                     {"dependencies", json::array({{{"dependency_type", "Sequential"},
                                                    {"dependent_task_id", "<hex8-id>"},
                                                    {"prerequisite_task_id", "<hex8-id>"}}})},
                     {"estimated_duration", 900},
                     {"main_objective", "research and write"},
                     {"mission_id", "<uuid>"},
                     {"priority", 1},
                     {"sub_tasks", json::array({sub_task, sub_task})}};
  auto model_entry = [](const char* id, const char* display, std::vector<std::string> caps) {
    return json{{"avg_latency_ms", "<uint>"}, {"capabilities", caps},
                {"display_name", display},    {"endpoint", "default"},
                {"failure_count", "<uint>"},  {"id", id},
                {"request_count", "<uint>"},  {"status", "Available"}};
  };
  auto short_entry = [](const char* id, std::vector<std::string> caps) {
    return json{{"available", true}, {"capabilities", caps}, {"endpoint", "default"}, {"name", id}};
  };
  const json peers = {{"node_id", node_id},
                      {"peer_count", 0},
                      {"peers", json::array()},
                      {"status", "success"},
                      {"swarm_state",
                       {{"active_nodes", 0},
                        {"completed_tasks", 0},
                        {"efficiency", 1.0},
                        {"total_nodes", 0},
                        {"total_tasks", 0}}}};
  // The prefix of each 422 body whose JSON lacks a required field.
  const std::string deser = "Failed to deserialize the JSON body into the target type: ";
  // The order matters. The task list and memories change only after run_inference, and
  // mission_count goes from 0 to 1.
  const std::vector<Row> rows = {
      {"fresh metrics",
       "GET",
       "/metrics",
       "",
       {{"mission_count", 0},
        {"node_id", node_id},
        {"roi", 1.25},
        {"status", "success"},
        {"swarm_size", 1},
        {"value_generated", 450.0}}},
      {"no memories yet",
       "GET",
       "/memories",
       "",
       {{"memories", json::array()}, {"status", "success"}}},
      {"no tasks yet", "GET", "/tasks", "", no_tasks},
      {"a plan from the local model",
       "POST",
       "/run_inference",
       R"({"prompt":"research and write"})",
       {{"plan", plan},
        {"response", "Plan formulated and queued for execution: 2 subtasks"},
        {"status", "success"}}},
      {"a prompt without a prompt",
       "POST",
       "/run_inference",
       "{}",
       {},
       422,
       true,
       {},
       deser + "missing field `prompt`"},
      {"the plan is queued",
       "GET",
       "/tasks",
       "",
       {{"pending", json::array({{{"estimated_duration", 900},
                                  {"id", "<uuid>"},
                                  {"objective", "research and write"},
                                  {"priority", 1},
                                  {"status", "pending"},
                                  {"sub_tasks", 2}}})},
        {"pending_count", 1},
        {"recent", json::array({{{"estimated_duration", 0},
                                 {"id", "task-rec-0"},
                                 {"objective", "research and write"},
                                 {"priority", 1},
                                 {"status", "completed"},
                                 {"sub_tasks", 0}}})},
        {"recent_count", 1},
        {"status", "success"}}},
      {"the plan left a memory",
       "GET",
       "/memories",
       "",
       {{"memories", json::array({{{"content", "Mission Started: research and write"},
                                   {"id", "<uuid>"},
                                   {"metadata", json::object()},
                                   {"tags", json::array()},
                                   {"timestamp", "<time>"}}})},
        {"status", "success"}}},
      {"metrics count the objective",
       "GET",
       "/metrics",
       "",
       {{"mission_count", 1},
        {"node_id", node_id},
        {"roi", 1.25},
        {"status", "success"},
        {"swarm_size", 1},
        {"value_generated", 450.0}}},
      {"an agent",
       "POST",
       "/agents/build",
       R"({"name":"scout","mode":"fast"})",
       {{"agent_id", "<uuid>"}, {"message", "Agent scout initialized"}, {"status", "success"}}},
      {"a workflow",
       "POST",
       "/workflow_execute",
       R"({"workflow_id":"w-1"})",
       {{"message", "Workflow started"}, {"status", "success"}}},
      {"status with a live probe",
       "GET",
       "/cognitive/status",
       "",
       {{"cloud_endpoints", json::array({{{"available", true},
                                          {"last_check", "<time>"},
                                          {"latency_ms", "<uint>"},
                                          {"models", {"m-a", "m-b"}},
                                          {"name", "default"}}})},
        {"mesh_healthy", true},
        {"router", "<any>"},
        {"status", "success"}}},
      {"a named model",
       "POST",
       "/cognitive/route",
       R"({"prompt":"hi","model_id":"default/default","task_type":"coding"})",
       {{"capability", "General"},
        {"endpoint_name", "default"},
        {"fallback", false},
        {"latency_ms", "<uint>"},
        {"model_id", "default/default"},
        {"response_preview", std::string(200, 'z') + "..."},
        {"status", "success"},
        {"task_type", "manual"}}},
      {"by task type",
       "POST",
       "/cognitive/route",
       R"({"prompt":"hi","task_type":"creative"})",
       {{"capability", "Creative"},
        {"endpoint_name", "default"},
        {"fallback", false},
        {"latency_ms", "<uint>"},
        {"model_id", "minimax-m2.7:cloud"},
        {"response_preview", std::string(200, 'z') + "..."},
        {"status", "success"},
        {"task_type", "creative"}}},
      {"an unknown model",
       "POST",
       "/cognitive/route",
       R"({"prompt":"hi","model_id":"nope"})",
       {{"message", "Routing failed: Model 'nope' not found in registry"}, {"status", "error"}}},
      {"a prompt-less route",
       "POST",
       "/cognitive/route",
       R"({"model_id":"x"})",
       {},
       422,
       true,
       {},
       deser + "missing field `prompt`"},
      {"settings list",
       "GET",
       "/settings/models",
       "",
       {{"available_models", 5},
        {"default_endpoint", "default"},
        {"models",
         json::array({model_entry("default/default", "Default (default)", {"General"}),
                      model_entry("deepseek-v3.2:cloud", "DeepSeek V3.2 Cloud", {"Reasoning"}),
                      model_entry("qwen3-coder:480b-cloud", "Qwen3 Coder 480B Cloud", {"Coding"}),
                      model_entry("glm-5.1:cloud", "GLM 5.1 Cloud", {"General", "Fast"}),
                      model_entry("minimax-m2.7:cloud", "MiniMax M2.7 Cloud", {"Creative"})})},
        {"status", "success"},
        {"total_models", 5}}},
      {"a registered default",
       "POST",
       "/settings/default-model",
       R"({"model_id":"glm-5.1:cloud"})",
       {{"default_model", "glm-5.1:cloud"}, {"status", "success"}}},
      {"an unregistered default",
       "POST",
       "/settings/default-model",
       R"({"model_id":"GLM-5.1:cloud"})",
       {{"message", "Model 'GLM-5.1:cloud' not found in registry"}, {"status", "error"}}},
      {"short model list outside the layer",
       "GET",
       "/api/v1/models",
       "",
       {{"models", json::array({short_entry("default/default", {"general"}),
                                short_entry("deepseek-v3.2:cloud", {"reasoning"}),
                                short_entry("qwen3-coder:480b-cloud", {"coding"}),
                                short_entry("glm-5.1:cloud", {"general", "fast"}),
                                short_entry("minimax-m2.7:cloud", {"creative"})})},
        {"status", "success"},
        {"total_models", 5}},
       200,
       false},
      {"cron",
       "GET",
       "/cron",
       "",
       {{"count", 3},
        {"jobs", json::array({{{"id", "cron-1"},
                               {"name", "System Optimization"},
                               {"next_run", "In 4 hours"},
                               {"schedule", "0 0 * * *"},
                               {"status", "active"}},
                              {{"id", "cron-2"},
                               {"name", "Memory Tiering Daemon"},
                               {"next_run", "In 3 mins"},
                               {"schedule", "*/15 * * * *"},
                               {"status", "active"}},
                              {{"id", "cron-3"},
                               {"name", "Cognitive Mesh Sync"},
                               {"next_run", "In 2 hours"},
                               {"schedule", "0 */6 * * *"},
                               {"status", "active"}}})},
        {"status", "success"}}},
      {"credits outside the layer",
       "GET",
       "/api/v1/credits",
       "",
       {{"credits_remaining", 10000},
        {"credits_used_today", 0},
        {"daily_limit", 10000},
        {"reset_at", "2026-06-13T00:00:00Z"},
        {"status", "success"},
        {"tier", "free"}},
       200,
       false,
       {{"origin", "http://dashboard.example"}}},
      {"an empty swarm", "GET", "/swarm/peers", "", peers},
      {"the same swarm outside the layer", "GET", "/api/v1/swarm/peers", "", peers, 200, false},
      {"registration while auth is off",
       "POST",
       "/auth/register",
       R"({"name":"ci"})",
       {{"message", "Auth is disabled. Enable in config: auth.enabled = true"},
        {"status", "error"}}},
      {"registration without a name",
       "POST",
       "/auth/register",
       R"({"tier":"pro"})",
       {},
       422,
       true,
       {},
       deser + "missing field `name`"},
      {"key list while auth is off",
       "GET",
       "/auth/keys",
       "",
       {{"message", "Auth is disabled"}, {"status", "error"}}},
      {"no key given",
       "POST",
       "/api/config/security",
       "{}",
       {{"message", "No zarnet_api_key provided"}, {"status", "error"}}},
      {"a key without the prefix",
       "POST",
       "/api/config/security",
       R"({"zarnet_api_key":"abc"})",
       {{"message", "Zarnet API key must start with 'zarnet_'"}, {"status", "error"}}},
      {"a key",
       "POST",
       "/api/config/security",
       R"({"zarnet_api_key":"zarnet_e2e"})",
       {{"message", "Zarnet API key saved successfully"}, {"status", "success"}}},
  };
  run_rows(rows);

  // The key went into the file only.
  std::ifstream in(node.dir() / "tessaly.toml");
  std::stringstream text;
  text << in.rdbuf();
  // Reading the file back with from_toml_str shows that the saved key comes through the config
  // format intact.
  auto stored = config::TessalyConfig::from_toml_str(text.str());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->security.zarnet_api_key, "zarnet_e2e");
  const auto r = node.stop();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // The key written to the file must never appear in the node's standard output.
  EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("zarnet_e2e")));
  // Only the two successful /cognitive/route rows reach the chat endpoint. The only /api/generate
  // call comes from the one run_inference that carried a prompt.
  EXPECT_EQ(endpoint_.request_count("/v1/chat/completions"), 2u);
  EXPECT_EQ(local_model_->request_count("/api/generate"), 1u);
}

TEST_F(RoutesE2e, KeyRoutesWithAuthOn) {
  // Set before the node starts, because its config is written when RunningNode is constructed.
  config_.auth.enabled = true;
  RunningNode node(config_);
  ASSERT_TRUE(node.ready());
  // The first key can be registered without one.
  const Answer made = exchange("POST", "/auth/register", R"({"name":"ci","tier":"pro"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const json first = json::parse(made.body);
  // Tier "pro" comes back as "Professional". The second key, sent with no tier, gets "Personal".
  expect_shape(json{{"created_at", "<offset-time>"},
                    {"key", "<key>"},
                    {"name", "ci"},
                    {"status", "success"},
                    {"tier", "Professional"}},
               first, "$");
  const std::string key = first["key"];
  const std::vector<std::pair<std::string, std::string>> with_key = {{"x-api-key", key}};
  // An empty text_prefix lets the 401 row accept any body.
  const std::vector<Row> rows = {
      {"without a key", "GET", "/auth/keys", "", {}, 401, true, {}, ""},
      {"a second key",
       "POST",
       "/auth/register",
       R"({"name":"two"})",
       {{"created_at", "<offset-time>"},
        {"key", "<key>"},
        {"name", "two"},
        {"status", "success"},
        {"tier", "Personal"}},
       200,
       true,
       with_key},
      {"the listing shows previews",
       "GET",
       "/auth/keys",
       "",
       {{"count", 2}, {"keys", "<any>"}, {"status", "success"}},
       200,
       true,
       with_key},
  };
  run_rows(rows);
  // The listing is fetched again so each entry's shape can be checked, since that row's template
  // accepts any keys value.
  const json listed = json::parse(exchange("GET", "/auth/keys", "", with_key).body);
  std::vector<std::string> previews;
  for (const json& k : listed["keys"]) {
    expect_shape(json{{"created_at", "<offset-time>"},
                      {"enabled", true},
                      {"key", "<any>"},
                      {"name", "<any>"},
                      {"tier", "<any>"}},
                 k, "$.keys[]");
    previews.push_back(k["key"]);
  }
  // A preview is the key's first 10 characters followed by "...", which is "qv_" plus 7 hex
  // digits.
  EXPECT_THAT(previews, ::testing::Contains(key.substr(0, 10) + "..."));
  const auto r = node.stop();
  // The full key must never appear in the node's standard output.
  EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr(key)));
}

// Inside the namespace the node's loopback carries the broadcast, so its own heartbeat comes
// back; then the broadcast route is taken away.
TEST_F(RoutesE2e, DiscoveryInAPrivateNetwork) {
  // Outside a namespace, this test reruns itself in a new one with a 100-second limit, or is
  // skipped when none can be made. The outer run checks nothing.
  if (!testing::in_netns()) {
    (void)testing::rerun_in_own_namespace("RoutesE2e.DiscoveryInAPrivateNetwork",
                                          std::chrono::milliseconds(100'000),
                                          testing::WithoutNamespace::kSkip);
    return;
  }
  RunningNode node(config_);
  ASSERT_TRUE(node.ready());
  const std::string own = "tessaly-" + host_name();
  // known_peers is 1 because the node's own heartbeat comes back over the loopback.
  const json found = {{"known_peers", 1},
                      {"message", "Discovery broadcast sent"},
                      {"node_id", own},
                      {"status", "success"}};
  run_rows({
      {"the own heartbeat comes back", "POST", "/swarm/discover", "", found},
      {"a second exchange", "POST", "/swarm/discover", "ignored body", found},
      {"the table",
       "GET",
       "/swarm/peers",
       "",
       {{"node_id", own},
        {"peer_count", 1},
        {"peers", json::array({{{"capabilities", {"remote_execution"}},
                                {"id", own},
                                {"name", host_name()},
                                {"node_type", "Desktop"},
                                {"status", "Online"}}})},
        {"status", "success"},
        {"swarm_state", "<any>"}}},
  });
  // With the broadcast route gone, discovery still answers, but with status "partial".
  ASSERT_EQ(testing::set_broadcast_route(false), std::nullopt);
  const Answer partial = exchange("POST", "/swarm/discover", "");
  const json got = json::parse(partial.body);
  EXPECT_EQ(got["status"], "partial");
  EXPECT_THAT(got["message"].get<std::string>(),
              ::testing::StartsWith("Broadcast sent but peer listening had issues: "));
}

}  // namespace
}  // namespace tessaly
