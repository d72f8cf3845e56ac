/*
 * Tests of the RocksDB-backed key-value store. They cover opening and directory creation, named
 * trees across reopens, atomic multi-tree batches, byte-ordered prefix scans and visitors, and
 * thread safety of tree creation and batch writes. Also covered are close semantics, the
 * cross-process lock, created directory modes, and recovery from a damaged write-ahead log. The
 * lock and full-disk checks run helper executables as child processes and read their exit status
 * and output.
 */
#include "kv/kv.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/netns.h"
#include "support/process.h"
#include "support/store_log.h"
#include "support/temp_dir.h"

namespace tessaly::kv {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Records a test failure carrying the store's error message when the open fails.
Store open_store(const std::filesystem::path& path) {
  auto store = Store::open(path);
  EXPECT_TRUE(store) << store.error().message();
  return std::move(*store);
}

// Collects every pair under `prefix` in visit order; returning true from the visitor keeps the
// scan going.
Pairs scan(const Tree& tree, std::string_view prefix) {
  Pairs out;
  auto r = tree.scan_prefix(prefix, [&](std::string_view k, std::string_view v) {
    out.emplace_back(k, v);
    return true;
  });
  EXPECT_TRUE(r) << r.error().message();
  return out;
}

// Missing parent directories are created. A new store has only the "default" tree, and a missing
// key reads as success with an empty value.
TEST(KvStore, OpenCreatesMissingDirectoryWithParents) {
  testing::TempDir dir;
  auto path = dir / "a" / "b" / "store.db";
  auto store = open_store(path);
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_THAT(store.tree_names(), ElementsAre("default"));
  auto got = store.default_tree().get("missing");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

TEST(KvStore, OpenFailsWithRocksDbMessageWhenPathIsAFile) {
  testing::TempDir dir;
  std::ofstream(dir / "file") << "x";
  auto store = Store::open(dir / "file");
  ASSERT_FALSE(store);
  EXPECT_THAT(store.error().message(), HasSubstr("IO error"));
}

// Both `put` and `put_durable` survive a close. Trees are listed with "default" first, then in
// creation order.
TEST(KvStore, TreesAndValuesSurviveReopen) {
  testing::TempDir dir;
  {
    auto store = open_store(dir.path());
    auto sessions = store.tree("chat_sessions");
    auto messages = store.tree("chat_messages");
    ASSERT_TRUE(sessions && messages);
    ASSERT_TRUE(sessions->put("k", "session"));
    ASSERT_TRUE(messages->put_durable("k", "message"));
    ASSERT_TRUE(store.default_tree().put("k", "plain"));
    ASSERT_TRUE(store.close());
  }
  auto store = open_store(dir.path());
  EXPECT_THAT(store.tree_names(), ElementsAre("default", "chat_sessions", "chat_messages"));
  auto value_in = [&](std::string_view tree) {
    auto t = store.tree(tree);
    EXPECT_TRUE(t);
    auto v = t->get("k");
    EXPECT_TRUE(v && v->has_value());
    return v && v->has_value() ? **v : std::string();
  };
  EXPECT_EQ(value_in("chat_sessions"), "session");
  EXPECT_EQ(value_in("chat_messages"), "message");
  EXPECT_EQ(value_in("default"), "plain");
}

TEST(KvStore, TreesNamedAtOpenJoinTheOnesTheDirectoryHolds) {
  struct Case {
    std::vector<std::string_view> first;   // named at the first open
    std::vector<std::string_view> second;  // named at the reopen
    std::vector<std::string> names;        // open after the reopen
  };
  // Names are merged with those already on disk, duplicates collapse, and "default" stays first.
  // In the third case a, then b, then the repeats give default, a, b.
  const std::vector<Case> cases = {
      {{}, {"a", "b"}, {"default", "a", "b"}},
      {{"a", "b"}, {}, {"default", "a", "b"}},
      {{"a"}, {"b", "a", "b", "default"}, {"default", "a", "b"}},
      {{"default"}, {}, {"default"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.names));
    testing::TempDir dir;
    {
      auto store = Store::open(dir.path(), c.first);
      ASSERT_TRUE(store) << store.error().message();
      // Each tree named at the first open stores its own name under "k", which is checked after
      // the reopen.
      for (const auto name : c.first) ASSERT_TRUE(store->tree(name)->put("k", std::string(name)));
      ASSERT_TRUE(store->close());
    }
    auto store = Store::open(dir.path(), c.second);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(store->tree_names(), c.names);
    for (const auto name : c.first) EXPECT_EQ(**store->tree(name)->get("k"), name);
    // Trees first named at the reopen must be writable and readable straight away.
    for (const auto name : c.second) {
      ASSERT_TRUE(store->tree(name)->put("new", "v"));
      EXPECT_EQ(**store->tree(name)->get("new"), "v");
    }
  }
}

// RocksDB's messages go to the node's log; its LOG file would be rewritten, and the last one
// renamed aside, at every open.
TEST(KvStore, DirectoryKeepsNoRocksDbLogFiles) {
  testing::TempDir dir;
  // Two opens, so a LOG file kept aside from an earlier open would also show up.
  for (int i = 0; i < 2; ++i) {
    auto store = open_store(dir.path());
    ASSERT_TRUE(store.default_tree().put("k", "v"));
    ASSERT_TRUE(store.close());
  }
  std::vector<std::string> logs;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("LOG")) logs.push_back(name);
  }
  EXPECT_THAT(logs, ::testing::IsEmpty());
}

TEST(KvStore, TreesKeepTheirKeysApartAndPutReplaces) {
  testing::TempDir dir;
  auto store = open_store(dir.path());
  auto a = store.tree("a");
  auto b = store.tree("b");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->put("k", "1"));
  ASSERT_TRUE(a->put("k", "2"));
  EXPECT_EQ(**a->get("k"), "2");
  EXPECT_FALSE(b->get("k")->has_value());
  EXPECT_FALSE(store.default_tree().get("k")->has_value());
}

// `foreign` comes from a second store in another directory, so a batch naming it must be rejected
// as a whole.
TEST(KvStore, WriteAppliesPutsToSeveralTreesTogetherOrNotAtAll) {
  testing::TempDir dir;
  auto store = open_store(dir / "one");
  auto other = open_store(dir / "two");
  auto a = *store.tree("a");
  auto b = *store.tree("b");
  auto foreign = *other.tree("a");

  // Two puts to a.k in one batch: the later value, "3", is the one kept.
  const Put puts[] = {{a, "k", "1"}, {b, "k", "2"}, {a, "k", "3"}};
  ASSERT_TRUE(store.write(puts));
  EXPECT_EQ(**a.get("k"), "3");  // the later put of a key wins
  EXPECT_EQ(**b.get("k"), "2");

  // A batch that cannot be written leaves every one of its trees as it was.
  const Put mixed[] = {{a, "x", "1"}, {foreign, "x", "2"}};
  // The batch is refused before anything is applied. Neither a.x nor the foreign x exists
  // afterwards, and the error names the offending tree.
  auto refused = store.write(mixed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "tree `a` is not of this store");
  EXPECT_FALSE(a.get("x")->has_value());
  EXPECT_FALSE(foreign.get("x")->has_value());

  ASSERT_TRUE(store.close());
  const Put late[] = {{b, "y", "1"}};
  // A batch after close fails, and the reopen shows that it wrote nothing.
  EXPECT_EQ(store.write(late).error().message(), "store is closed");
  auto again = open_store(dir / "one");
  EXPECT_EQ(**again.tree("a")->get("k"), "3");
  EXPECT_EQ(**again.tree("b")->get("k"), "2");
  EXPECT_FALSE(again.tree("b")->get("y")->has_value());
}

TEST(KvStore, PrefixScanIsByteOrderedAndStopsAtThePrefixEnd) {
  testing::TempDir dir;
  auto store = open_store(dir.path());
  auto tree = *store.tree("t");
  // Keys with high bytes and an embedded zero: byte order, not signed-char or text order.
  const Pairs entries = {{"abc:2", "x"},
                         {"abcd:1", "y"},
                         {"abc:1", "z"},
                         {"ab", "w"},
                         {"b", "v"},
                         {"abc\xff", "u"},
                         {std::string("abc\0", 4), "t"},
                         {"", "empty key"}};
  for (const auto& [k, v] : entries) ASSERT_TRUE(tree.put(k, v));

  struct Case {
    std::string prefix;
    std::vector<std::string> keys;
  };
  // Keys compare as unsigned bytes. Under "abc", "abc\0" (0x00) sorts before "abc:" (0x3a), then
  // "abcd" (0x64), then "abc\xff". The empty prefix returns every key, starting with the empty
  // one.
  const std::vector<Case> cases = {
      {"abc:", {"abc:1", "abc:2"}},
      {"abc", {std::string("abc\0", 4), "abc:1", "abc:2", "abcd:1", "abc\xff"}},
      {"abcd", {"abcd:1"}},
      {"abd", {}},
      {"c", {}},
      {"", {"", "ab", std::string("abc\0", 4), "abc:1", "abc:2", "abcd:1", "abc\xff", "b"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> keys;
    for (auto& [k, v] : scan(tree, c.prefix)) keys.push_back(k);
    EXPECT_EQ(keys, c.keys) << "prefix " << c.prefix;
  }
  std::vector<std::string> all;
  ASSERT_TRUE(tree.for_each([&](std::string_view k, std::string_view) {
    all.emplace_back(k);
    return true;
  }));
  // `for_each` visits the same order as a scan with the empty prefix.
  EXPECT_EQ(all, cases.back().keys);
}

TEST(KvStore, VisitorCanStopEarly) {
  testing::TempDir dir;
  auto store = open_store(dir.path());
  auto tree = store.default_tree();
  for (char c = 'a'; c <= 'e'; ++c) ASSERT_TRUE(tree.put(std::string(1, c), "v"));
  int seen = 0;
  // The visitor returns false on its second call. The walk stops there, and that stop still counts
  // as success.
  ASSERT_TRUE(tree.for_each([&](std::string_view, std::string_view) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
}

// Eight threads ask for the same new tree at once: exactly one tree is created, and all eight keys
// land in it.
TEST(KvStore, ConcurrentCreationOfOneTreeMakesOneTree) {
  testing::TempDir dir;
  auto store = open_store(dir.path());
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&store, i] {
      auto tree = store.tree("shared");
      ASSERT_TRUE(tree) << tree.error().message();
      ASSERT_TRUE(tree->put(std::to_string(i), "v"));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_THAT(store.tree_names(), ElementsAre("default", "shared"));
  EXPECT_EQ(scan(*store.tree("shared"), "").size(), 8U);
}

// Writers on many threads share the log write and then fill the memtable each on its own: every
// batch must still be readable by its writer at once, whole, and whole again after a reopen.
TEST(KvStore, BatchesFromManyThreadsAreReadAtOnceAndAllSurviveReopen) {
  // Each batch pairs a unique message key with a per-thread record key that is overwritten by the
  // batch count. Both are read back right after the write, so a half-applied batch would show at
  // once.
  constexpr int kThreads = 8;
  constexpr int kBatches = 200;
  testing::TempDir dir;
  {
    auto store = open_store(dir.path());
    auto messages = *store.tree("messages");
    auto records = *store.tree("records");
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string record = std::to_string(t);
        for (int i = 0; i < kBatches; ++i) {
          // Zero-padded indices make scan order match numeric order, so after the reopen the last
          // message scanned is batch 199.
          const std::string key = fmt::format("{}/{:03}", t, i);
          const std::string message = "m" + key;
          const std::string count = std::to_string(i + 1);
          const Put puts[] = {{messages, key, message}, {records, record, count}};
          ASSERT_TRUE(store.write(puts));
          ASSERT_EQ(**messages.get(key), message);
          ASSERT_EQ(**records.get(record), count);
        }
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(store.close());
  }
  auto again = open_store(dir.path());
  for (int t = 0; t < kThreads; ++t) {
    const auto stored = scan(*again.tree("messages"), fmt::format("{}/", t));
    ASSERT_EQ(stored.size(), std::size_t{kBatches});
    EXPECT_EQ(stored.back().second, fmt::format("m{}/{:03}", t, kBatches - 1));
    // The record was overwritten by every batch, so its final value is the count, 200.
    EXPECT_EQ(**again.tree("records")->get(std::to_string(t)), std::to_string(kBatches));
  }
}

// Close may be called twice. Every handle taken earlier then fails with "store is closed", and a
// reopen still sees the data.
TEST(KvStore, CloseEndsEveryHandleAndReleasesTheDirectory) {
  testing::TempDir dir;
  auto store = open_store(dir.path());
  auto tree = *store.tree("t");
  ASSERT_TRUE(tree.put("k", "v"));
  ASSERT_TRUE(store.close());
  EXPECT_TRUE(store.close());  // twice is harmless

  EXPECT_EQ(tree.get("k").error().message(), "store is closed");
  EXPECT_EQ(tree.put("k", "w").error().message(), "store is closed");
  EXPECT_EQ(tree.for_each([](auto, auto) { return true; }).error().message(), "store is closed");
  EXPECT_EQ(store.tree("other").error().message(), "store is closed");

  auto again = open_store(dir.path());
  EXPECT_EQ(**again.tree("t")->get("k"), "v");
}

TEST(KvStore, SecondProcessIsRefusedWithTheLockErrorUntilTheFirstCloses) {
  testing::TempDir dir;
  auto store = open_store(dir / "held.db");

  // The probe opens the same directory in another process. While this one holds it, the open fails
  // (exit 1) with RocksDB's lock error naming the LOCK file.
  auto refused = testing::run_process(KV_OPEN_PROBE, {(dir / "held.db").string()});
  EXPECT_EQ(refused.exit_status, 1) << refused.out << refused.err;
  EXPECT_THAT(refused.out + refused.err, HasSubstr("IO error: While lock file:"));
  EXPECT_THAT(refused.out + refused.err, HasSubstr("LOCK"));

  ASSERT_TRUE(store.close());
  // Once the first store is closed, the probe opens and closes it cleanly (exit 0).
  auto admitted = testing::run_process(KV_OPEN_PROBE, {(dir / "held.db").string()});
  EXPECT_EQ(admitted.exit_status, 0) << admitted.out << admitted.err;
}

// The scenarios of full_disk_scenarios.cpp, on a small tmpfs in a private mount namespace.
TEST(KvStore, AFullDiskFailsWritesUntilSpaceIsBackAndLosesNothing) {
  std::string why;
  // The test is skipped, with the reason given, where no namespace launcher is available.
  const auto launcher = testing::netns_launcher(&why);
  if (!launcher) GTEST_SKIP() << "full disk scenarios skipped: " << why;
  testing::ProcessOptions options;
  // Marks the child's environment with "1" under `kNetnsMarker` before it starts.
  options.env.insert_or_assign(testing::kNetnsMarker,
                               std::optional<std::string>(std::string(1, '1')));
  options.timeout = std::chrono::milliseconds(100'000);
  // Runs the scenarios under the launcher with "-rm". The test requires both scenarios to pass and
  // none to skip.
  const auto r = testing::run_process(*launcher, {"-rm", KV_FULL_DISK_SCENARIOS}, options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("[  PASSED  ] 2 tests"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("SKIPPED")));
}

// Only the permission bits, including setuid, setgid and sticky.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Directories the store creates are 0700, at every level. The existing parent keeps 0750 and an
// existing store directory keeps 0755.
TEST(KvStore, CreatedDirectoriesArePrivateAndExistingOnesKeepTheirMode) {
  testing::TempDir dir;
  for (const auto& [name, mode] : {std::pair{"parent", 0750}, std::pair{"existing.db", 0755}}) {
    std::filesystem::create_directory(dir / name);
    ASSERT_EQ(::chmod((dir / name).c_str(), mode), 0);
  }
  struct Case {
    std::filesystem::path store;
    std::vector<std::pair<std::filesystem::path, mode_t>> modes;
  };
  const std::vector<Case> cases = {
      {"a/b/new.db", {{"a", 0700}, {"a/b", 0700}, {"a/b/new.db", 0700}}},
      {"parent/new.db", {{"parent", 0750}, {"parent/new.db", 0700}}},
      {"existing.db", {{"existing.db", 0755}}},
  };
  for (const auto& c : cases) {
    auto store = open_store(dir / c.store);
    ASSERT_TRUE(store.close());
    for (const auto& [path, mode] : c.modes) {
      EXPECT_EQ(mode_of(dir / path), mode) << c.store << ": " << path;
    }
  }
}

// Entries written in one session and closed without a flush, so that only the write-ahead log
// holds them.
class DamagedLogTest : public ::testing::Test {
 protected:
  static constexpr int kEntries = 200;

  // Zero-padded keys, "k000" to "k199", so byte order equals index order, which the torn-log walk
  // relies on.
  static std::string key(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "k%03d", i);
    return text;
  }
  // The key is embedded in the value, so each value is a distinct byte pattern that can be located
  // inside the log.
  static std::string value(int i) { return "entry " + key(i) + std::string(100, '.'); }

  // Writes every entry and closes without a flush, then requires the store to have a log file to
  // damage.
  void SetUp() override {
    auto store = open_store(path());
    auto tree = store.tree("t");
    ASSERT_TRUE(tree);
    for (int i = 0; i < kEntries; ++i) ASSERT_TRUE(tree->put(key(i), value(i)));
    ASSERT_TRUE(store.close());
    ASSERT_FALSE(testing::store_log_file(path()).empty());
  }

  std::filesystem::path path() const { return dir_ / "store.db"; }

  testing::TempDir dir_;
};

TEST_F(DamagedLogTest, DamageInTheMiddleFailsTheOpenWithRocksDbsCorruption) {
  // Flips a byte inside the middle entry's value as it sits in the log.
  ASSERT_TRUE(testing::flip_byte_in_store_log(path(), value(kEntries / 2)));
  // The second attempt shows that the first failed open left the log as it was, so it fails the
  // same way.
  for (int attempt = 0; attempt < 2; ++attempt) {  // the failed open drops nothing either
    auto store = Store::open(path());
    ASSERT_FALSE(store) << "attempt " << attempt;
    EXPECT_THAT(store.error().message(), StartsWith("Corruption: ")) << "attempt " << attempt;
  }
}

TEST_F(DamagedLogTest, ATornLastRecordIsDroppedAndEverythingBeforeItKept) {
  // Shortens the log so that its last record is incomplete.
  ASSERT_TRUE(testing::cut_store_log(path(), 10));
  auto store = open_store(path());
  auto tree = store.tree("t");
  ASSERT_TRUE(tree);
  int count = 0;
  // Entries come back in key order, so each visited pair must be entry `count`, with no gap.
  ASSERT_TRUE(tree->for_each([&](std::string_view k, std::string_view v) {
    EXPECT_EQ(k, key(count));
    EXPECT_EQ(v, value(count));
    ++count;
    return true;
  }));
  // Only the torn last record is missing.
  EXPECT_EQ(count, kEntries - 1);
}

}  // namespace
}  // namespace tessaly::kv
