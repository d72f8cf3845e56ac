/*
 * Exercises MemoryStore against a database created in a temporary directory, with the fixture
 * opening it in SetUp and listing entries through get_all. The tests pin the compact JSON each
 * entry is stored as, the log lines, listing order, strict parsing through read_entry, and that
 * open, store and list failures pass their messages on. Lock contention is checked by running the
 * separate probe program in its own process, because the fixture already holds the database. A
 * damaged write-ahead log must make reopening fail.
 */
#include "memory_store/memory_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/process.h"
#include "support/store_log.h"
#include "support/temp_dir.h"

namespace tessaly::memory_store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Each test starts from an empty memory.db that only its own fixture opened.
class MemoryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = MemoryStore::with_storage_path((dir_ / "memory.db").string());
    ASSERT_TRUE(s) << s.error().message();
    // Kept in an optional so a test can reset it, closing the database before the same path is
    // opened again.
    store_.emplace(std::move(*s));
  }

  // On a failed listing this records a non-fatal failure and returns an empty vector, so later
  // size checks still run and report.
  std::vector<MemoryEntry> all() {
    auto entries = store_->get_all();
    EXPECT_TRUE(entries) << entries.error().message();
    return entries ? *entries : std::vector<MemoryEntry>{};
  }

  testing::TempDir dir_;
  std::optional<MemoryStore> store_;
};

TEST_F(MemoryStoreTest, EmptyStoreListsNothing) {
  testing::LogCapture logs;
  EXPECT_THAT(all(), IsEmpty());
  EXPECT_THAT(logs.events(),
              ElementsAre("INFO tessaly::memory_store: Retrieving all memory entries"));
  // storage_path gives back exactly the string passed to with_storage_path.
  EXPECT_EQ(store_->storage_path(), (dir_ / "memory.db").string());
}

TEST_F(MemoryStoreTest, StoredEntriesAreListedInIdOrderWithTheirContent) {
  testing::LogCapture logs(*log::Filter::parse("debug"));
  const auto before = now_utc();
  auto first = store_->store("first");
  // Empty content is accepted and gets its own id like any other entry.
  auto second = store_->store("");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->size(), 36U);
  EXPECT_THAT(logs.events(),
              ElementsAre("INFO tessaly::memory_store: Storing memory entry: " + *first,
                          "DEBUG tessaly::memory_store: Memory entry stored successfully",
                          "INFO tessaly::memory_store: Storing memory entry: " + *second,
                          "DEBUG tessaly::memory_store: Memory entry stored successfully"));

  auto entries = all();
  ASSERT_EQ(entries.size(), 2U);
  // Listing returns entries sorted by id, whatever order they were stored in.
  EXPECT_LT(entries[0].id, entries[1].id);
  for (const auto& e : entries) {
    EXPECT_EQ(e.content, e.id == *first ? "first" : "");
    // before was taken ahead of both store calls, so each timestamp must be at or after it.
    EXPECT_GE(e.timestamp, before);
    EXPECT_THAT(e.tags, IsEmpty());
    EXPECT_THAT(e.metadata, IsEmpty());
  }
}

TEST_F(MemoryStoreTest, EntryIsStoredAsCompactJsonUnderItsId) {
  auto id = *store_->store("plan \u00e9");
  // Reads the raw stored value from the default tree, bypassing read_entry; raw must succeed and
  // also hold a value.
  auto raw = store_->db().default_tree().get(id);
  ASSERT_TRUE(raw && *raw);
  const auto& json = **raw;
  // Pins field order and the absence of spaces, and shows the accented character is written as raw
  // UTF-8 rather than escaped.
  const std::string head = R"({"id":")" + id +
                           R"(","content":"plan )"
                           "\u00e9"
                           R"(","timestamp":")";
  EXPECT_THAT(json, StartsWith(head));
  // The rest must be a timestamp ending in Z, then an empty tags array and an empty metadata
  // object.
  EXPECT_THAT(json.substr(head.size()),
              ::testing::MatchesRegex(R"([0-9T:.-]+Z","tags":\[\],"metadata":\{\}\})"));
  // Storing creates no trees besides the default one.
  EXPECT_EQ(store_->db().tree_names(), std::vector<std::string>{"default"});
}

TEST_F(MemoryStoreTest, CopiesShareOneStoreAndEntriesSurviveReopening) {
  // The copy is a second handle to the same database: an entry stored through it shows in store_'s
  // listing.
  MemoryStore copy = *store_;
  auto id = *copy.store("shared");
  ASSERT_EQ(all().size(), 1U);
  // With store_ reset and copy reassigned, no handle to memory.db remains, so the reopen below can
  // take the database.
  store_.reset();
  copy = *MemoryStore::with_storage_path(dir_.path().string() + "/other.db");  // drops the last
  auto again = MemoryStore::with_storage_path((dir_ / "memory.db").string());
  ASSERT_TRUE(again) << again.error().message();
  auto entries = again->get_all();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1U);
  EXPECT_EQ((*entries)[0].id, id);
}

TEST_F(MemoryStoreTest, StoredValuesAreReadStrictly) {
  struct Case {
    std::string value;
    std::string error;  // empty: readable
    std::string timestamp = "2026-01-05T08:30:00Z";
  };
  // Readable cases show that unknown fields are ignored, a +01:00 offset is accepted, the
  // five-element array form is read in field order and surrounding whitespace is allowed. Each
  // error names the line and column where parsing stopped.
  const std::vector<Case> cases = {
      {R"({"id":"k","content":"c","timestamp":"2026-01-05T08:30:00Z","tags":["a"],"metadata":{"m":"v"},"extra":[1,{"x":null}]})",
       ""},
      {R"({"id":"k","content":"c","timestamp":"2026-01-05T09:30:00+01:00","tags":[],"metadata":{}})",
       ""},
      {R"(["k","c","2026-01-05T08:30:00Z",[],{}])", ""},
      {R"( {"id":"k","content":"c","timestamp":"2026-01-05T08:30:00Z","tags":[],"metadata":{}}
)",
       ""},
      {R"({"id":"k","content":"c","timestamp":"2026-01-05T08:30:00Z","metadata":{}})",
       "missing field `tags` at line 1 column 73"},
      {R"({"id":"k","content":"c","timestamp":"2026-01-05T08:30:00Z","tags":[]})",
       "missing field `metadata` at line 1 column 69"},
      {R"({"id":"k","content":"c","timestamp":"2026-01-05T08:30:00Z","tags":[1],"metadata":{}})",
       "invalid type: integer `1`, expected a string at line 1 column 68"},
      {R"({"id":"k","id":"k","content":"c"})", "duplicate field `id` at line 1 column 14"},
      {R"(["k","c","2026-01-05T08:30:00Z",[]])",
       "invalid length 4, expected struct MemoryEntry with 5 elements at line 1 column 35"},
      {R"("k")", "invalid type: string \"k\", expected struct MemoryEntry at line 1 column 3"},
      {R"({"id":"k","content":"c","timestamp":"2026-01-05T08:30:00Z","tags":[],"metadata":{}}x)",
       "trailing characters at line 1 column 84"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto entry = read_entry(c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(entry) << entry.error().message();
      EXPECT_EQ(entry->id, "k");
      // Timestamps are normalised to UTC: 09:30:00+01:00 formats as 08:30:00Z.
      EXPECT_EQ(format_rfc3339(entry->timestamp), c.timestamp);
    } else {
      ASSERT_FALSE(entry);
      EXPECT_EQ(entry.error().message(), c.error);
    }
  }
}

// A single bad value fails the whole listing instead of being skipped; asking twice shows the
// failure persists.
TEST_F(MemoryStoreTest, OneUnreadableValueFailsEveryListing) {
  store_->store("good");
  ASSERT_TRUE(store_->db().default_tree().put("zzz", R"({"id":"zzz"})"));
  for (int i = 0; i < 2; ++i) {
    auto entries = store_->get_all();
    ASSERT_FALSE(entries);
    EXPECT_THAT(entries.error().message(), StartsWith("missing field `content`"));
  }
}

TEST_F(MemoryStoreTest, StoreFailuresArePassedOnUnchanged) {
  ASSERT_TRUE(store_->store("before"));
  // Closes the underlying database directly, behind the MemoryStore wrapper.
  ASSERT_TRUE(store_->db().close());
  testing::LogCapture logs(*log::Filter::parse("debug"));
  EXPECT_EQ(store_->store("after").error().message(), "store is closed");
  EXPECT_EQ(store_->get_all().error().message(), "store is closed");
  // After a failed store no success line may be logged.
  for (const auto& line : logs.events()) EXPECT_THAT(line, Not(HasSubstr("stored successfully")));
}

TEST_F(MemoryStoreTest, OpenFailuresCarryTheStoreMessage) {
  // A regular file at the path makes the open fail with an IO error.
  std::ofstream(dir_ / "file") << "x";
  auto blocked = MemoryStore::with_storage_path((dir_ / "file").string());
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().message(), StartsWith("Failed to open memory database: IO error: "));

  // Runs in a separate process because the fixture's store_ still holds memory.db, so the probe's
  // open meets the held lock and prints the message to stdout.
  auto r = testing::run_process(MEMORY_OPEN_PROBE, {(dir_ / "memory.db").string()});
  EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, StartsWith("Failed to open memory database: IO error: While lock file: "));
  EXPECT_THAT(r.out, HasSubstr("LOCK"));
}

// Acknowledged entries live in the write-ahead log until a flush; damage before the last one must
// not silently drop the rest.
TEST_F(MemoryStoreTest, ALogDamagedInTheMiddleFailsTheOpen) {
  // Three acknowledged entries; closing the store leaves them in the log on disk, and the damage
  // lands in the middle record.
  for (const char* content : {"first memory", "second memory", "third memory"}) {
    ASSERT_TRUE(store_->store(content));
  }
  store_.reset();
  ASSERT_TRUE(testing::flip_byte_in_store_log(dir_ / "memory.db", "second memory"));
  auto reopened = MemoryStore::with_storage_path((dir_ / "memory.db").string());
  ASSERT_FALSE(reopened);
  EXPECT_THAT(reopened.error().message(),
              StartsWith("Failed to open memory database: Corruption: "));
}

}  // namespace
}  // namespace tessaly::memory_store
