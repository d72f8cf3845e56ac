/*
 * Exercises ChatHistory, which keeps chat sessions and messages in a key-value store (a sessions
 * tree and a messages tree) behind an in-memory per-session cache guarded by a shared lock. The
 * fixture opens the store in a temporary directory and runs the coroutine operations to completion
 * on a four-thread runtime. reopen() swaps in a new instance over the same store, so a test can
 * compare cached answers with answers restored from the store. ChatHistoryPeer exposes the cache
 * lock, so a test can hold it and wait with queued() until background operations line up behind
 * it. The test can then change the store before letting them continue.
 */
#include "chat_history/chat_history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tessaly::chat_history {

// Reaches the cache lock and entries: a test holds the lock so that operations queue up behind
// it in a known order.
class ChatHistoryPeer {
 public:
  using Lock = ChatHistory::CacheLock;
  // Hands out the live lock rather than a copy, so holding it shared or exclusive really blocks
  // the history's own operations. Its readers_waiting and writers_waiting counts are what queued()
  // polls.
  static Lock& lock(ChatHistory& h) { return h.cache_lock_; }
  // Takes the shared cache lock and then the entry's own mutex, so the copy cannot interleave with
  // an append to that entry. Returns nullopt when the session has no cache entry.
  static std::optional<SessionBuffer> entry(ChatHistory& h, const std::string& id) {
    std::shared_lock guard(h.cache_lock_);
    auto it = h.cache_.find(id);
    if (it == h.cache_.end()) return std::nullopt;
    std::lock_guard entry_lock(it->second.mutex);
    return it->second.buffer;
  }
};

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class ChatHistoryTest : public ::testing::Test {
 protected:
  // Every test starts from a freshly opened store and an empty cache.
  void SetUp() override { reopen(); }

  // Drops the instance (closing the store) and opens the directory again with an empty cache.
  void reopen() {
    // The old instance is dropped before the same path is opened again, so the previous holder
    // releases the store first.
    history_.reset();
    auto h = ChatHistory::open(dir_ / "chat.db");
    ASSERT_TRUE(h) << h.error().message();
    history_ = *h;
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    // Blocks the calling thread until the coroutine finishes and returns its value. Several plain
    // threads may call this at once, as the concurrency tests do.
    return runtime_.block_on(std::move(task));
  }

  // Opens a named tree of the history's own store, so tests can read or plant raw records beneath
  // the cache.
  kv::Tree tree(std::string_view name) { return *history_->store().tree(name); }

  // An absent record quietly gives nullopt, which tests use to check that no record was written. A
  // failed read or an unreadable record also fails the test.
  std::optional<ChatSession> stored_session(const std::string& id) {
    auto raw = tree(kSessionsTree).get(id);
    EXPECT_TRUE(raw);
    if (!raw || !*raw) return std::nullopt;
    auto s = read_session(**raw);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::optional(*s) : std::nullopt;
  }

  // On failure this records the error and returns a default message, so the test can go on and
  // report later mismatches as well.
  ChatMessage add(const std::string& session, const std::string& content,
                  MessageRole role = MessageRole::User) {
    auto m = run(history_->add_message(session, role, content));
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : ChatMessage{};
  }

  // Alongside the contents, each call checks that get_history_json with the same limit yields the
  // same count and exactly the text append_messages_json makes from those messages.
  std::vector<std::string> history(const std::string& session,
                                   std::optional<std::uint64_t> limit = std::nullopt) {
    auto h = run(history_->get_history(session, limit));
    EXPECT_TRUE(h) << h.error().message();
    std::vector<std::string> contents;
    if (h) {
      for (const auto& m : *h) contents.push_back(m.content);
      // The answer text tells the same, from the cache or the store alike.
      auto text = run(history_->get_history_json(session, limit));
      EXPECT_TRUE(text) << text.error().message();
      if (text) {
        std::string expected;
        append_messages_json(expected, *h);
        EXPECT_EQ(text->count, h->size());
        EXPECT_EQ(text->json, expected);
      }
    }
    return contents;
  }

  // A message record put straight into the store, as another writer would leave it.
  void put_message(const std::string& key, const std::string& session, const std::string& id,
                   const std::string& content, Timestamp at) {
    // Only id, session, content and timestamp are set; the rest stay default. The key is passed
    // separately, so a test can plant a key whose prefix names one session while session_id names
    // another.
    ChatMessage m;
    m.id = id;
    m.session_id = session;
    m.content = content;
    m.timestamp = at;
    ASSERT_TRUE(tree(kMessagesTree).put(key, *write_message(m)));
  }

  // Starts `task` on the workers without waiting for it.
  template <typename T>
  std::future<T> spawn(asio::awaitable<T> task) {
    // The coroutine starts on a worker, so the test thread stays free to hold the cache lock while
    // the operation blocks on it.
    return asio::co_spawn(runtime_.next_executor(), std::move(task), asio::use_future);
  }

  // The operations started in the background hold the history themselves, so a test that
  // ends early leaves them nothing dangling.
  std::future<Result<ChatMessage>> add_later(std::string id, std::string text) {
    // The shared_ptr is a coroutine parameter, so the coroutine frame keeps its own copy, and
    // reopen() resetting history_ cannot free the instance under a pending operation.
    return spawn([](std::shared_ptr<ChatHistory> h, std::string id,
                    std::string text) -> asio::awaitable<Result<ChatMessage>> {
      co_return co_await h->add_message(std::move(id), MessageRole::User, std::move(text));
    }(history_, std::move(id), std::move(text)));
  }
  std::future<Result<std::string>> ensure_later(std::string id) {
    return spawn(
        [](std::shared_ptr<ChatHistory> h, std::string id) -> asio::awaitable<Result<std::string>> {
          co_return co_await h->ensure_session(std::move(id));
        }(history_, std::move(id)));
  }

  // Belongs to the current instance, so after reopen() this is a different lock.
  ChatHistoryPeer::Lock& cache_lock() { return ChatHistoryPeer::lock(*history_); }

  // Waits, at most 10 s, until exactly `readers` threads wait to read the cache and `writers` to
  // write it.
  bool queued(std::size_t readers, std::size_t writers) {
    // Polls every millisecond and gives false after 10 s, so callers assert on it instead of
    // hanging. The counts must match exactly, so an extra or missing waiter also fails.
    return testing::eventually(
        [&] {
          return cache_lock().readers_waiting() == readers &&
                 cache_lock().writers_waiting() == writers;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(1));
  }

  static std::vector<std::string> contents(const std::vector<ChatMessage>& messages) {
    std::vector<std::string> out;
    out.reserve(messages.size());
    for (const auto& m : messages) out.push_back(m.content);
    return out;
  }
  // Of cached messages, kept in their answer form.
  static std::vector<std::string> contents(const std::vector<std::string>& cached) {
    std::vector<std::string> out;
    // Cached messages are held as serialized text. value() throws if one no longer parses.
    for (const auto& text : cached) out.push_back(read_message(text).value().content);
    return out;
  }

  // Four workers serve both block_on and spawned tasks, enough for two blocked background
  // operations and the test's own reads at once.
  Runtime runtime_{4};
  testing::TempDir dir_;
  std::shared_ptr<ChatHistory> history_;
};

// Each call without an id makes a new 36-character id, stores a "New Chat" record with count 0,
// and logs one INFO line. create_session stores a given title instead.
TEST_F(ChatHistoryTest, EnsureWithoutIdMakesANewChatEachTimeAndLogsIt) {
  testing::LogCapture logs;
  auto a = run(history_->ensure_session(std::nullopt));
  auto b = run(history_->ensure_session(std::nullopt));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 36U);
  for (const auto& id : {*a, *b}) {
    auto s = stored_session(id);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->title, "New Chat");
    EXPECT_EQ(s->message_count, 0U);
    EXPECT_LE(s->created_at, s->updated_at);
  }
  EXPECT_THAT(
      logs.events(),
      ElementsAre("INFO tessaly::chat_history: Created chat session: " + *a + " (New Chat)",
                  "INFO tessaly::chat_history: Created chat session: " + *b + " (New Chat)"));
  auto titled = run(history_->create_session("Plans"));
  ASSERT_TRUE(titled);
  EXPECT_EQ(stored_session(*titled)->title, "Plans");
}

// A given unknown id is kept as is with title "Chat" and count 0. Unlike a created session, no log
// line is written. Later messages raise the stored count.
TEST_F(ChatHistoryTest, EnsureWithUnknownIdStoresChatRecordThatMessagesKeepCounting) {
  testing::LogCapture logs;
  ASSERT_EQ(*run(history_->ensure_session("given")), "given");
  auto s = stored_session("given");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (ChatSession{"given", "Chat", s->created_at, s->updated_at, 0}));
  EXPECT_THAT(logs.events(), IsEmpty());

  add(std::string("given"), "hi");
  s = stored_session("given");
  EXPECT_EQ(s->title, "Chat");
  EXPECT_EQ(s->message_count, 1U);
}

// After a restart, ensuring a stored id rewrites nothing and loads no cache entry. This is why a
// message planted afterwards still shows up in the history.
TEST_F(ChatHistoryTest, EnsureWithStoredIdChangesNothing) {
  auto id = *run(history_->create_session());
  const auto before = *tree(kSessionsTree).get(id);
  reopen();
  ASSERT_EQ(*run(history_->ensure_session(id)), id);
  EXPECT_EQ(*tree(kSessionsTree).get(id), before);
  // Still uncached: a message written behind its back shows up in the history.
  put_message(id + ":x", id, "x", "from the store", now_utc());
  EXPECT_THAT(history(id), ElementsAre("from the store"));
}

// The record lacks created_at, so ensure_session and add_message both return the reader's own
// error text. The record is left untouched and the message is not written.
TEST_F(ChatHistoryTest, UnreadableStoredSessionFailsWithTheReaderMessageAndIsKept) {
  const std::string bad = R"({"id":"bad","title":"Chat"})";
  ASSERT_TRUE(tree(kSessionsTree).put("bad", bad));
  auto ensured = run(history_->ensure_session("bad"));
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().message(), "missing field `created_at` at line 1 column 27");
  auto added = run(history_->add_message("bad", MessageRole::User, "dropped"));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(), ensured.error().message());
  EXPECT_EQ(**tree(kSessionsTree).get("bad"), bad);
  // The session is read before anything is written, so the failed message is not stored.
  EXPECT_THAT(history("bad"), IsEmpty());
}

// A first message to an unknown session writes the message but no session record and logs only at
// debug. The second message writes a record titled "Restored" whose count of 2 includes the first.
TEST_F(ChatHistoryTest, MessageToNewSessionIsRestoredAndItsSecondMessageWritesTheRecord) {
  testing::LogCapture logs(*log::Filter::parse("debug"));
  auto m = add("s", "first", MessageRole::Assistant);
  EXPECT_EQ(m.session_id, "s");
  EXPECT_EQ(m.id.size(), 36U);
  EXPECT_FALSE(m.tool_name);
  EXPECT_THAT(m.metadata, IsEmpty());
  EXPECT_FALSE(stored_session("s"));
  EXPECT_THAT(logs.events(),
              ElementsAre("DEBUG tessaly::chat_history: Added message to session s: Assistant"));

  add("s", "second");
  auto s = stored_session("s");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->title, "Restored");
  EXPECT_EQ(s->message_count, 2U);
  EXPECT_THAT(history("s"), ElementsAre("first", "second"));
}

// The key is the session id, a colon, then the message id, even when the session id has a colon of
// its own: "a:b" gives "a:b:<id>".
TEST_F(ChatHistoryTest, AddMessageStoresTheRecordUnderSessionColonId) {
  auto m = *run(history_->add_message("a:b", MessageRole::User, "", "tool",
                                      std::map<std::string, std::string>{{"k", "v"}}));
  auto raw = tree(kMessagesTree).get("a:b:" + m.id);
  ASSERT_TRUE(raw && *raw);
  auto back = read_message(**raw);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(m.tool_name, "tool");
  // The cached form reads back whole.
  EXPECT_THAT(*run(history_->get_history("a:b")), ElementsAre(m));
}

// The cache keeps what the store keeps, so a restart changes no answer.
TEST_F(ChatHistoryTest, CachedAndRestoredHistoriesReadTheSame) {
  (void)*run(history_->add_message("u", MessageRole::User, "bad \xff byte"));
  (void)*run(history_->add_message("u", MessageRole::Assistant, "caf\xc3\xa9", "t",
                                   std::map<std::string, std::string>{{"model", "m\x80"}}));
  // Invalid UTF-8 bytes are already replaced by U+FFFD in the cached form. Because of that, the
  // form restored after reopen() equals it byte for byte, in both structured and JSON answers.
  const auto cached = *run(history_->get_history("u"));
  const auto cached_text = run(history_->get_history_json("u"))->json;
  ASSERT_EQ(cached.size(), 2U);
  EXPECT_EQ(cached[0].content, "bad \xef\xbf\xbd byte");
  EXPECT_EQ(cached[1].metadata.at("model"), "m\xef\xbf\xbd");
  reopen();
  EXPECT_EQ(*run(history_->get_history("u")), cached);
  EXPECT_EQ(run(history_->get_history_json("u"))->json, cached_text);
  (void)*run(history_->add_message("u", MessageRole::User, "third"));
  // Appending after a restore keeps the restored messages first and unchanged.
  EXPECT_EQ(run(history_->get_history("u"))->front(), cached.front());
}

// "bare" gets messages without a record. After the restart, the titled session keeps its title and
// created_at, and its count is rebuilt from its stored messages: 3 plus "four" gives 4.
TEST_F(ChatHistoryTest, RestartedSessionKeepsItsRecordAndAllItsMessages) {
  auto id = *run(history_->create_session("Trip"));
  const auto created = stored_session(id)->created_at;
  for (const auto* text : {"one", "two", "three"}) add(id, text);
  add("bare", "only");  // no record of its own

  reopen();
  EXPECT_THAT(history(id), ElementsAre("one", "two", "three"));
  add(id, "four");
  EXPECT_THAT(history(id), ElementsAre("one", "two", "three", "four"));
  auto s = stored_session(id);
  EXPECT_EQ(s->title, "Trip");
  EXPECT_EQ(s->created_at, created);
  EXPECT_EQ(s->message_count, 4U);
  add(id, "five");
  EXPECT_EQ(stored_session(id)->message_count, 5U);

  add("bare", "again");
  EXPECT_THAT(history("bare"), ElementsAre("only", "again"));
  s = stored_session("bare");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->title, "Restored");
  EXPECT_EQ(s->message_count, 2U);
}

// Ensuring a session that already has messages but no record writes "Chat" with a count equal to
// the messages present, here 1. After a restart the stored messages are counted the same way.
TEST_F(ChatHistoryTest, EnsureAfterMessagesWithoutRecordWritesChatAndKeepsThem) {
  add("s", "one");
  ASSERT_FALSE(stored_session("s"));
  ASSERT_EQ(*run(history_->ensure_session("s")), "s");
  auto s = stored_session("s");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->title, "Chat");
  EXPECT_EQ(s->message_count, 1U);
  EXPECT_THAT(history("s"), ElementsAre("one"));
  add("s", "two");
  EXPECT_EQ(stored_session("s")->message_count, 2U);

  // The same after a restart: the stored messages join the new entry.
  add("t", "stored earlier");
  reopen();
  ASSERT_EQ(*run(history_->ensure_session("t")), "t");
  EXPECT_EQ(stored_session("t")->message_count, 1U);
  EXPECT_THAT(history("t"), ElementsAre("stored earlier"));
}

// With no limit the last 50 of the 60 come back; a limit of n gives the last n in time order; 0
// gives none; a limit at or above 60 gives all. Every case runs first from the cache, then from
// the store after reopen().
TEST_F(ChatHistoryTest, HistoryLimitsFromCacheAndFromStore) {
  std::vector<std::string> all;
  for (int i = 0; i < 60; ++i) {
    all.push_back(std::to_string(i));
    add("s", all.back());
  }
  const std::vector<std::string> last50(all.end() - 50, all.end());
  struct Case {
    std::optional<std::uint64_t> limit;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, last50}, {0, {}}, {1, {"59"}}, {3, {"57", "58", "59"}}, {60, all}, {1000, all},
  };
  for (bool cached : {true, false}) {
    if (!cached) reopen();
    for (const auto& c : cases) {
      EXPECT_THAT(history("s", c.limit), ElementsAreArray(c.expected))
          << (cached ? "cached" : "stored") << " limit " << c.limit.value_or(50);
    }
  }
  EXPECT_THAT(history("nothing here"), IsEmpty());
  EXPECT_THAT(history("nothing here", 0), IsEmpty());
}

// The keys of "abc:x" begin with "abc:", so the history of "abc" must tell them apart by more than
// the key prefix, both cached and restored.
TEST_F(ChatHistoryTest, SessionWhoseIdExtendsAnotherStaysApart) {
  add("abc", "mine");
  add("abcd", "theirs");
  add("abc:x", "colon");
  for (bool cached : {true, false}) {
    if (!cached) reopen();
    EXPECT_THAT(history("abc"), ElementsAre("mine"));
    EXPECT_THAT(history("abcd"), ElementsAre("theirs"));
    EXPECT_THAT(history("abc:x"), ElementsAre("colon"));
  }
}

// The empty id's keys begin with a bare colon, and only that session's message is returned after
// the restart.
TEST_F(ChatHistoryTest, EmptySessionIdFindsOnlyItsOwnMessages) {
  add("", "empty");
  add("x", "other");
  reopen();
  EXPECT_THAT(history(""), ElementsAre("empty"));
}

// A value that is not JSON, a record missing fields, and a record naming another session are all
// skipped. Messages come back by timestamp; of the two with equal times, "c" comes before "d"
// although "d" was put first.
TEST_F(ChatHistoryTest, StoredHistorySkipsUnreadableAndForeignValuesAndOrdersByTime) {
  const auto t0 = now_utc();
  const auto t1 = t0 + std::chrono::seconds(1);
  ASSERT_TRUE(tree(kMessagesTree).put("s:0", "not json"));
  ASSERT_TRUE(tree(kMessagesTree).put("s:1", R"({"id":"1","session_id":"s"})"));
  put_message("s:2", "other", "2", "foreign", t0);
  put_message("s:b", "s", "b", "late", t1);
  put_message("s:d", "s", "d", "tie second", t0);
  put_message("s:c", "s", "c", "tie first", t0);
  EXPECT_THAT(history("s"), ElementsAre("tie first", "tie second", "late"));
  // Loading the session for a new message takes the same view of the store.
  add("s", "new");
  EXPECT_THAT(history("s"), ElementsAre("tie first", "tie second", "late", "new"));
}

// Eight threads race to restore the same stored session through their first add_message. Every
// message must end up in the cache exactly once, and in the stored count, and after another
// restart: 1 + 8 × 25 = 201.
TEST_F(ChatHistoryTest, ConcurrentMessagesToARestoredSessionAreEachCachedOnce) {
  auto id = *run(history_->create_session());
  add(id, "before");
  reopen();
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, &id, t] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(run(history_->add_message(id, MessageRole::User, std::to_string(t))));
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::uint64_t total = 1 + kThreads * kEach;
  auto cached = history(id, 1000);
  EXPECT_EQ(cached.size(), total);
  EXPECT_EQ(stored_session(id)->message_count, total);
  reopen();
  EXPECT_EQ(history(id, 1000).size(), total);
}

TEST_F(ChatHistoryTest, RestoreReadsTheStoreWhileOthersHoldTheCache) {
  // While a reader holds the cache, the restore of another session still reads the store: a
  // message put there after that read is not in the entry it caches.
  struct Case {
    const char* name;
    bool through_ensure;
    std::vector<std::string> cached;
  };
  const Case cases[] = {
      {"add_message", false, {"one", "two", "three"}},
      {"ensure_session", true, {"one", "two"}},
  };
  const auto t0 = now_utc() - std::chrono::seconds(60);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("restored-") + c.name;
    put_message(id + ":1", id, "1", "one", t0);
    put_message(id + ":2", id, "2", "two", t0 + std::chrono::seconds(1));

    // A held shared lock lets the restore's look-up and store read go ahead but blocks its
    // exclusive insert. queued(0, 1) therefore marks the moment after the read.
    std::shared_lock reader(cache_lock(), std::try_to_lock);
    ASSERT_TRUE(reader.owns_lock());
    std::future<Result<std::string>> ensured;
    std::future<Result<ChatMessage>> added;
    if (c.through_ensure) {
      ensured = ensure_later(id);
    } else {
      added = add_later(id, "three");
    }
    ASSERT_TRUE(queued(0, 1));  // read and decoded; waiting to insert
    // Written after the restore read the store, so the cached entry lacks "late". add_message
    // caches one, two, three; ensure_session caches one, two. The stored count matches the cache,
    // and after reopen() the store yields one more.
    put_message(id + ":3", id, "3", "late", t0 + std::chrono::seconds(2));
    reader.unlock();
    EXPECT_TRUE(c.through_ensure ? ensured.get().has_value() : added.get().has_value());

    EXPECT_THAT(history(id), ElementsAreArray(c.cached));
    EXPECT_EQ(stored_session(id)->message_count, c.cached.size());
    reopen();
    EXPECT_EQ(history(id).size(), c.cached.size() + 1);
  }
}

TEST_F(ChatHistoryTest, TwoRestoresOfOneSessionCacheEachMessageOnce) {
  auto id = *run(history_->create_session());
  add(id, "before");
  reopen();

  // Both additions look the session up together, then read the store while the test holds
  // the cache. The first to get the write lock inserts its entry; the second finds it, drops
  // what it read and only appends.
  std::unique_lock writer(cache_lock(), std::try_to_lock);
  ASSERT_TRUE(writer.owns_lock());
  auto a = add_later(id, "a");
  auto b = add_later(id, "b");
  ASSERT_TRUE(queued(2, 0));
  std::shared_lock<ChatHistoryPeer::Lock> reader;
  // This thread queues as a third reader behind the held writer. When the writer unlocks, all
  // three shared requests are granted together, and the test's read then blocks both inserts.
  std::thread take([&] { reader = std::shared_lock(cache_lock()); });
  const bool test_queued = queued(3, 0);
  writer.unlock();  // both look-ups and the test's read are granted together
  take.join();
  ASSERT_TRUE(test_queued);
  ASSERT_TRUE(queued(0, 2));  // both have read the store and wait to insert
  reader.unlock();
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());

  auto cached = history(id);
  ASSERT_EQ(cached.size(), 3U);
  EXPECT_EQ(cached[0], "before");
  EXPECT_THAT(std::vector<std::string>(cached.begin() + 1, cached.end()),
              ::testing::UnorderedElementsAre("a", "b"));
  EXPECT_EQ(stored_session(id)->message_count, 3U);
  // A count of 3 in the entry shows the second restore appended to the first's entry instead of
  // replacing it with its own read.
  EXPECT_EQ(ChatHistoryPeer::entry(*history_, id)->session.message_count, 3U);
  reopen();
  EXPECT_EQ(history(id).size(), 3U);
}

TEST_F(ChatHistoryTest, FailedWriteStoresAndCachesNeitherMessageNorCount) {
  // The message and its session's record are written together: when that write fails, the
  // error is returned and both the store and the cache stay as they were.
  for (bool restart_first : {false, true}) {
    SCOPED_TRACE(restart_first ? "restored session" : "cached session");
    auto id = *run(history_->create_session("Trip"));
    add(id, "one");
    std::future<Result<ChatMessage>> added;
    if (restart_first) {
      // The session is loaded from the store, then the store closes before the write.
      reopen();
      std::shared_lock reader(cache_lock(), std::try_to_lock);
      ASSERT_TRUE(reader.owns_lock());
      added = add_later(id, "two");
      ASSERT_TRUE(queued(0, 1));  // loaded, waiting to insert
      // The store closes while the restored add waits for the cache, so its combined write fails
      // after the load.
      ASSERT_TRUE(history_->store().close());
      reader.unlock();
    } else {
      ASSERT_TRUE(history_->store().close());
      added = add_later(id, "two");
    }
    auto result = added.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "store is closed");

    // In both paths an entry for the session stays cached, holding only "one" and a count of 1.
    auto entry = ChatHistoryPeer::entry(*history_, id);
    ASSERT_TRUE(entry);
    EXPECT_THAT(contents(entry->messages), ElementsAre("one"));
    EXPECT_EQ(entry->session.message_count, 1U);
    EXPECT_THAT(history(id), ElementsAre("one"));

    reopen();
    auto record = stored_session(id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->title, "Trip");
    EXPECT_EQ(record->message_count, 1U);
    EXPECT_THAT(history(id), ElementsAre("one"));
    add(id, "three");
    EXPECT_EQ(stored_session(id)->message_count, 2U);
    // The store was closed in this round, so the next round needs a fresh open.
    reopen();
  }
}

TEST_F(ChatHistoryTest, SessionsWrittenFromConcurrentTasksCountEveryStoredMessage) {
  // Two tasks write to the same two sessions at once, in opposite turns, so that both rewrite
  // each session's record together; after every round the stored record must count every
  // stored message.
  struct Case {
    const char* name;
    bool created;  // with a record from the start, or first seen through a message
  };
  constexpr int kRounds = 150;
  constexpr int kEach = 2;  // messages per task and session in a round
  auto writer = [](std::shared_ptr<ChatHistory> h, std::vector<std::string> ids,
                   std::size_t first) -> asio::awaitable<bool> {
    for (std::size_t i = 0; i < 2 * kEach; ++i) {
      // Task 0 starts with the first session and task 1 with the second, and both alternate. At
      // each step they write to opposite sessions, and each session's record gets rewritten from
      // both tasks.
      const auto& id = ids[(i + first) % 2];
      if (!co_await h->add_message(id, MessageRole::User, id)) co_return false;
    }
    co_return true;
  };
  for (const Case c : {Case{"created", true}, Case{"first seen through messages", false}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
      ids.push_back(c.created ? *run(history_->create_session())
                              : std::string(c.name) + std::to_string(i));
    }
    for (int round = 1; round <= kRounds; ++round) {
      auto a = spawn(writer(history_, ids, 0));
      auto b = spawn(writer(history_, ids, 1));
      ASSERT_TRUE(a.get());
      ASSERT_TRUE(b.get());
      // Each task writes kEach messages to each session per round and there are two tasks, so
      // after round 3 each session holds 2 × 2 × 3 = 12.
      const std::uint64_t expected = 2U * kEach * static_cast<std::uint64_t>(round);
      for (const auto& id : ids) {
        std::uint64_t stored = 0;
        // Counts the keys under the session's prefix directly in the store, independently of the
        // cache and the record.
        ASSERT_TRUE(tree(kMessagesTree).scan_prefix(id + ":", [&](auto, auto) {
          ++stored;
          return true;
        }));
        ASSERT_EQ(stored, expected) << id << " round " << round;
        auto record = stored_session(id);
        ASSERT_TRUE(record);
        ASSERT_EQ(record->message_count, stored) << id << " round " << round;
      }
    }
    for (const auto& id : ids) {
      EXPECT_EQ(history(id, 1000).size(), 2U * kEach * kRounds);
      // The cached entry's count must match the total too, not only the stored record.
      EXPECT_EQ(ChatHistoryPeer::entry(*history_, id)->session.message_count, 2U * kEach * kRounds);
    }
  }
}

// Once the store is closed, operations that need it return its error text unchanged and log
// nothing, even at debug. A session already cached is still answered from the cache.
TEST_F(ChatHistoryTest, StoreFailuresArePassedOnUnchanged) {
  add("cached", "kept");
  ASSERT_TRUE(history_->store().close());
  testing::LogCapture logs(*log::Filter::parse("debug"));
  EXPECT_EQ(run(history_->create_session()).error().message(), "store is closed");
  EXPECT_EQ(run(history_->ensure_session("x")).error().message(), "store is closed");
  EXPECT_EQ(run(history_->add_message("cached", MessageRole::User, "lost")).error().message(),
            "store is closed");
  EXPECT_EQ(run(history_->get_history("uncached")).error().message(), "store is closed");
  EXPECT_THAT(history("cached"), ElementsAre("kept"));
  EXPECT_THAT(logs.events(), IsEmpty());
}

TEST_F(ChatHistoryTest, SecondProcessCannotOpenTheStore) {
  // The program named by CHAT_OPEN_PROBE opens the same path while this process holds it. It must
  // exit 1 and print the store's lock-file error.
  auto r = testing::run_process(CHAT_OPEN_PROBE, {(dir_ / "chat.db").string()});
  EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("IO error: While lock file:"));
}

}  // namespace
}  // namespace tessaly::chat_history
