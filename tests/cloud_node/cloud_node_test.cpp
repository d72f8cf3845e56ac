#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "node_fixture.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace tessaly::cloud_node {
namespace {

using std::chrono::milliseconds;
using testing::FakeModelServer;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::Reply;
using ::testing::StartsWith;

std::vector<std::string> warnings(const LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& e : log.events()) {
    if (e.rfind("WARN ", 0) == 0) out.push_back(e);
  }
  return out;
}

TEST_F(NodeTest, SendsThePlainRequest) {
  FakeModelServer server;
  server.on("/v1/chat/completions", Reply::json(200, testing::chat_reply_json("answer")));
  auto with_key = endpoint("keyed", server.base_url() + "///");
  with_key.api_key = "sk-1";
  auto empty_key = endpoint("empty", server.base_url() + "/");
  empty_key.api_key = "";
  auto n = node({with_key, empty_key, endpoint("none", server.base_url())});
  for (const char* name : {"keyed", "empty", "none"}) {
    auto r = chat(*n, name);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->choices.at(0).message.content, "answer");
  }
  auto recs = server.requests();
  ASSERT_EQ(recs.size(), 3U);
  for (const auto& rec : recs) {
    EXPECT_EQ(rec.method, "POST");
    EXPECT_EQ(rec.target, "/v1/chat/completions");
    EXPECT_EQ(rec.header("Content-Type"), "application/json");
    EXPECT_EQ(
        rec.body,
        R"({"model":"test-model","messages":[{"role":"user","content":"hello"}],"stream":false})");
  }
  EXPECT_EQ(recs[0].header("Authorization"), "Bearer sk-1");
  // The fixture's parser drops the trailing blank of "Bearer ".
  EXPECT_THAT(recs[1].header("Authorization").value_or("absent"), StartsWith("Bearer"));
  EXPECT_EQ(recs[2].header("Authorization"), std::nullopt);
}

TEST_F(NodeTest, JoinsUrlsByDroppingEveryTrailingSlash) {
  EXPECT_EQ(join_url("http://h:1///", "/v1/models"), "http://h:1/v1/models");
  EXPECT_EQ(join_url("http://h:1/v1", "/v1/chat/completions"), "http://h:1/v1/v1/chat/completions");
  EXPECT_EQ(join_url("", "/v1/models"), "/v1/models");
}

TEST_F(NodeTest, LooksEndpointsUpByExactNameFirstMatchWins) {
  FakeModelServer first;
  FakeModelServer second;
  first.on("/v1/chat/completions", Reply::json(200, testing::chat_reply_json("first")));
  second.on("/v1/chat/completions", Reply::json(200, testing::chat_reply_json("second")));
  auto off = endpoint("off", first.base_url());
  off.enabled = false;
  auto n = node({endpoint("twin", first.base_url()), endpoint("twin", second.base_url()), off});
  EXPECT_EQ(chat(*n, "twin")->choices.at(0).message.content, "first");
  EXPECT_EQ(chat(*n, "Twin").error().message(), "Endpoint 'Twin' not found");
  EXPECT_EQ(chat(*n, "twin ").error().message(), "Endpoint 'twin ' not found");
  EXPECT_EQ(chat(*n, "off").error().message(), "Endpoint 'off' is disabled");
  EXPECT_EQ(first.request_count() + second.request_count(), 1U);
}

TEST_F(NodeTest, WhichFailuresRetry) {
  std::vector<Reply> busy_then_ok = {Reply::text(503, "busy"),
                                     Reply::json(200, testing::chat_reply_json("ok"))};
  struct Case {
    const char* name;
    std::vector<Reply> script;
    std::uint32_t max_retries;
    std::size_t tries;
    std::vector<std::string> warns;
    std::string error;  // empty: success
  } cases[] = {
      {"always-503",
       {Reply::text(503, "busy")},
       2,
       3,
       {"WARN tessaly::cloud_node: Retry 1/2 for endpoint 'e': status 503 Service Unavailable",
        "WARN tessaly::cloud_node: Retry 2/2 for endpoint 'e': status 503 Service Unavailable"},
       "Request to 'URL' failed: status 503 Service Unavailable \u2014 busy"},
      {"503-then-200",
       busy_then_ok,
       3,
       2,
       {"WARN tessaly::cloud_node: Retry 1/3 for endpoint 'e': status 503 Service Unavailable"},
       ""},
      {"unknown-5xx",
       {Reply::text(599, "odd")},
       0,
       1,
       {},
       "Request to 'URL' failed: status 599 <unknown status code> \u2014 odd"},
      {"429",
       {Reply::text(429, "slow down")},
       3,
       1,
       {},
       "Request to 'URL' failed: status 429 Too Many Requests \u2014 slow down"},
      {"404",
       {Reply::text(404, "")},
       3,
       1,
       {},
       "Request to 'URL' failed: status 404 Not Found \u2014 "},
      {"bad-json", {Reply::json(200, R"({"id":1})")}, 3, 1, {}, "error decoding response body"},
      {"no-choices",
       {Reply::json(200, R"({"id":"c","object":"o","created":1,"model":"m","choices":[]})")},
       3,
       1,
       {},
       ""},
      {"close", {Reply::close()}, 1, 2, {"connection error"}, "failed after 1 retries: "},
      {"reset", {Reply::reset()}, 0, 1, {}, "failed after 0 retries: "},
  };
  for (auto& c : cases) {
    FakeModelServer s;
    s.script("/v1/chat/completions", c.script);
    const std::string case_url = s.base_url() + "/v1/chat/completions";
    auto n = node({endpoint("e", s.base_url(), c.max_retries)});
    LogCapture log;
    auto r = chat(*n, "e");
    EXPECT_EQ(s.request_count(), c.tries) << c.name;
    auto w = warnings(log);
    ASSERT_EQ(w.size(), c.warns.size()) << c.name;
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (c.warns[i] == "connection error") {
        EXPECT_THAT(w[i], HasSubstr(fmt::format("Retry {}/{} for endpoint 'e': connection error: ",
                                                i + 1, c.max_retries)))
            << c.name;
      } else {
        EXPECT_EQ(w[i], c.warns[i]) << c.name;
      }
    }
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    std::string expected = c.error;
    if (auto at = expected.find("URL"); at != std::string::npos) {
      expected.replace(at, 3, case_url);
    }
    if (expected.rfind("failed after", 0) == 0) {
      std::string start = "Request to '";
      start.append(case_url).append("' ").append(expected);
      EXPECT_THAT(r.error().message(), StartsWith(start)) << c.name;
    } else {
      EXPECT_EQ(r.error().message(), expected) << c.name;
    }
  }
}

TEST_F(NodeTest, RetryScheduleGrowsBy500Ms) {
  FakeModelServer server;
  server.on("/v1/chat/completions", Reply::text(500, "down"));
  auto n = node({endpoint("e", server.base_url(), 3)});
  LogCapture log;
  auto r = chat(*n, "e");
  ASSERT_FALSE(r.has_value());
  auto recs = server.requests();
  ASSERT_EQ(recs.size(), 4U);
  for (std::size_t i = 1; i < recs.size(); ++i) {
    const auto gap =
        std::chrono::duration_cast<milliseconds>(recs[i].received - recs[i - 1].received).count();
    const long expected = 500 * static_cast<long>(i);
    EXPECT_GE(gap, expected - 5) << "pause " << i;
    EXPECT_LT(gap, expected + 1000) << "pause " << i;
  }
  EXPECT_EQ(warnings(log).size(), 3U);
}

// Cancelled while the endpoint answers (the node shutting down): the request ends there, with
// no retry and no warning about a failure that only the cancellation caused.
TEST_F(NodeTest, ACancelledRequestIsNeitherRetriedNorWarnedAbout) {
  FakeModelServer server;
  Reply held = Reply::json(200, testing::chat_reply_json("late"));
  held.delay = std::chrono::seconds(60);  // no head: the cancellation ends the send itself
  server.on("/v1/chat/completions", held);
  auto n = node({endpoint("e", server.base_url(), 3)});
  LogCapture log;
  asio::cancellation_signal cancel;
  const auto worker = rt_.next_executor();
  auto call = asio::co_spawn(
      worker,
      n->chat_completion("e", "test-model", {{"user", "hello"}}, std::nullopt, std::nullopt),
      asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(20)));
  asio::post(worker, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  try {
    (void)call.get();
    ADD_FAILURE() << "the cancelled request answered";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_EQ(warnings(log), std::vector<std::string>{});
  EXPECT_EQ(server.requests().size(), 1U);
}

TEST_F(NodeTest, RefusedConnectionsRetryThenFailWithTheCount) {
  testing::RefusingPort refusing;
  const std::string base = fmt::format("http://127.0.0.1:{}", refusing.port());
  for (std::uint32_t retries : {0U, 2U}) {
    auto n = node({endpoint("e", base, retries)});
    LogCapture log;
    auto r = chat(*n, "e");
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(
        r.error().message(),
        StartsWith(fmt::format(
            "Request to '{}/v1/chat/completions' failed after {} retries: ", base, retries)));
    auto w = warnings(log);
    ASSERT_EQ(w.size(), retries);
    for (std::size_t i = 0; i < w.size(); ++i) {
      EXPECT_THAT(w[i],
                  StartsWith(fmt::format(
                      "WARN tessaly::cloud_node: Retry {}/{} for endpoint 'e': connection error: ",
                      i + 1, retries)));
    }
  }
}

TEST_F(NodeTest, BaseUrlsThatAreNotHttpFailLikeARefusedConnection) {
  for (const std::string base : {"localhost:11434", "ftp://127.0.0.1:1", "not a url"}) {
    auto n = node({endpoint("e", base, 1)});
    LogCapture log;
    auto r = chat(*n, "e");
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), StartsWith("Request to '" + base +
                                                "/v1/chat/completions' failed after 1 retries: "));
    EXPECT_EQ(warnings(log).size(), 1U) << base;
  }
}

TEST_F(NodeTest, TimeOutIsPerTryAndCoversTheBody) {
  FakeModelServer server;
  Reply slow_head = Reply::json(200, testing::chat_reply_json("late"));
  slow_head.delay = milliseconds(2500);
  server.on("/slow-head/v1/chat/completions", slow_head);
  Reply stalled = Reply::json(200, testing::chat_reply_json("late"));
  stalled.stall = milliseconds(2500);
  server.on("/stalled/v1/chat/completions", stalled);
  server.on("/fast/v1/chat/completions", Reply::json(200, testing::chat_reply_json("ok")));

  // Before the head: retried, each try with a fresh second.
  auto n = node({endpoint("head", server.base_url() + "/slow-head", 1, 1),
                 endpoint("body", server.base_url() + "/stalled", 3, 1),
                 endpoint("zero", server.base_url() + "/fast", 0, 0)});
  auto head = chat(*n, "head");
  ASSERT_FALSE(head.has_value());
  EXPECT_THAT(head.error().message(), HasSubstr("failed after 1 retries: "));
  EXPECT_THAT(head.error().message(), HasSubstr("timed out"));
  EXPECT_EQ(server.request_count("/slow-head/v1/chat/completions"), 2U);
  // Within the body: the client's error at once, no retry.
  auto body = chat(*n, "body");
  ASSERT_FALSE(body.has_value());
  EXPECT_THAT(body.error().message(), HasSubstr("timed out"));
  EXPECT_THAT(body.error().message(), Not(HasSubstr("Request to")));
  EXPECT_EQ(server.request_count("/stalled/v1/chat/completions"), 1U);
  // Zero seconds: an immediate time-out, nothing sent.
  auto zero = chat(*n, "zero");
  ASSERT_FALSE(zero.has_value());
  EXPECT_THAT(zero.error().message(), HasSubstr("timed out"));
  EXPECT_EQ(server.request_count("/fast/v1/chat/completions"), 0U);
}

TEST_F(NodeTest, WorksOverTlsWithTheFixtureCertificate) {
  FakeModelServer server(FakeModelServer::Options{.tls = true});
  server.on("/v1/chat/completions", Reply::json(200, testing::chat_reply_json("secure")));
  ::setenv("SSL_CERT_FILE", server.cert_file().c_str(), 1);
  auto n = node({endpoint("e", server.base_url())});
  ::unsetenv("SSL_CERT_FILE");
  auto r = chat(*n, "e");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->choices.at(0).message.content, "secure");
}

TEST_F(NodeTest, CredentialsInABaseUrlStayOutOfErrorsAndLogLines) {
  testing::RefusingPort refusing;
  const std::string base = fmt::format("http://bob:hunter2@127.0.0.1:{}", refusing.port());
  auto n = node({endpoint("e", base, 1)});
  LogCapture log;
  auto r = chat(*n, "e");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), Not(HasSubstr("hunter2")));
  EXPECT_FALSE(log.contains("hunter2"));
  EXPECT_EQ(warnings(log).size(), 1U);
}

// Takes the write lock and keeps it until the server has seen a request, or for three seconds.
asio::awaitable<bool> hold_until_a_request(AsyncRwLock& lock, const FakeModelServer& server) {
  auto guard = co_await lock.write();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 300 && server.request_count() == 0; ++i) {
    timer.expires_after(milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return server.request_count() > 0;
}

bool wait_for_waiters(const CloudNode& n, std::size_t count) {
  (void)testing::eventually([&] { return n.config_waiters() >= count; }, milliseconds(5'000),
                            milliseconds(5));
  return n.config_waiters() == count;
}

TEST_F(NodeTest, AWriterQueuedBehindTheLookupDoesNotHoldUpTheChat) {
  FakeModelServer server;
  server.on("/v1/chat/completions", Reply::json(200, testing::chat_reply_json("ok")));
  auto n = node({endpoint("e", server.base_url())});
  // A writer holds the configuration, so the chat's lookup queues; a second writer queues after
  // it and keeps the lock once it has it. The chat must get its request out all the same.
  auto first_writer = n->config_lock().write_blocking();
  auto chat = asio::co_spawn(
      rt_.next_executor(),
      n->chat_completion("e", "test-model", {{"user", "hello"}}, std::nullopt, std::nullopt),
      asio::use_future);
  ASSERT_TRUE(wait_for_waiters(*n, 1));
  auto second_writer = asio::co_spawn(
      rt_.next_executor(), hold_until_a_request(n->config_lock(), server), asio::use_future);
  ASSERT_TRUE(wait_for_waiters(*n, 2));
  first_writer.unlock();
  EXPECT_TRUE(second_writer.get()) << "the chat waited for a writer that came after its lookup";
  auto r = chat.get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->choices.at(0).message.content, "ok");
}

TEST_F(NodeTest, PlainRepliesAreReadUpToTheReplyLimit) {
  FakeModelServer server;
  // Past the HTTP client's default limit, within the one for replies; then past that one.
  const std::string fits(http_client::kDefaultBodyLimit + 1000, 'x');
  server.script("/v1/chat/completions",
                {Reply::json(200, testing::chat_reply_json(fits)),
                 Reply::json(200, testing::chat_reply_json(std::string(kMaxReplyBytes, 'x')))});
  auto n = node({endpoint("e", server.base_url(), 3)});
  auto first = chat(*n, "e");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->choices.at(0).message.content, fits);
  auto over = chat(*n, "e");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(),
            fmt::format("error reading a body from connection: response body exceeds the limit of "
                        "{} bytes",
                        kMaxReplyBytes));
  EXPECT_EQ(server.request_count(), 2U);  // not retried
}

TEST(CloudNodeConfigTest, FilledFromTheLlmSection) {
  config::LlmConfig llm;
  llm.default_endpoint = "main";
  llm.default_model = "fallback-model";
  config::EndpointConfig a;
  a.name = "a";
  a.api_key = "k";
  a.max_retries = 7;
  config::EndpointConfig off = a;
  off.name = "off";
  off.enabled = false;
  llm.endpoints = {off, a};
  auto cfg = CloudNodeConfig::from_llm_config(llm);
  ASSERT_EQ(cfg.endpoints.size(), 1U);
  EXPECT_EQ(cfg.endpoints[0], LlmEndpoint::from_config(a));
  EXPECT_EQ(cfg.endpoints[0].api_key, "k");
  EXPECT_EQ(cfg.endpoints[0].max_retries, 7U);
  EXPECT_EQ(cfg.default_endpoint, "main");

  for (const auto& endpoints : {std::vector<config::EndpointConfig>{}, std::vector{off}}) {
    llm.endpoints = endpoints;
    auto d = CloudNodeConfig::from_llm_config(llm);
    ASSERT_EQ(d.endpoints.size(), 1U);
    EXPECT_EQ(d.endpoints[0], (LlmEndpoint{"default", "http://127.0.0.1:11434", std::nullopt,
                                           "fallback-model", 120, 3, true}));
  }
}

}  // namespace
}  // namespace tessaly::cloud_node
