// Stores on a full disk: a small tmpfs mounted in a private mount namespace, filled by a file
// beside the store. Started by kv_test.cpp through `unshare -rm`; outside one, every test skips.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kv/kv.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace tessaly::kv {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr std::string_view kNoSpace = "IO error: No space left on device";

// 16 KiB, one letter after the key's own text.
std::string value_of(int n) {
  std::string v = std::to_string(n);
  v.resize(16 << 10, static_cast<char>('a' + n % 26));
  return v;
}

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tessaly::testing::in_netns()) GTEST_SKIP() << "only inside a private namespace";
    fs::create_directory(disk_);
    ASSERT_EQ(::mount("tessaly-test", disk_.c_str(), "tmpfs", 0, "size=16m,mode=0700"), 0)
        << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) {
      EXPECT_EQ(::umount2(disk_.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    }
  }

  // Grows the filler until the disk takes no byte more.
  void fill() const {
    const int fd = ::open(filler_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string chunk(64 << 10, 'f');
    int error = 0;
    for (const std::size_t size : {chunk.size(), std::size_t{512}}) {
      for (int i = 0; i < 2048; ++i) {
        if (::write(fd, chunk.data(), size) <= 0) {
          error = errno;
          break;
        }
      }
    }
    ::close(fd);
    ASSERT_EQ(error, ENOSPC) << std::strerror(error);
  }
  void free_space() const { ASSERT_TRUE(fs::remove(filler_)); }

  Store open() const {
    auto store = Store::open(disk_ / "store", {"t"});
    EXPECT_TRUE(store) << store.error().message();
    return std::move(*store);
  }

  static void expect_holds(const Tree& tree, const std::map<std::string, std::string>& acked) {
    std::size_t found = 0;
    for (const auto& [key, value] : acked) {
      auto got = tree.get(key);
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_TRUE(got->has_value()) << key;
      EXPECT_EQ(**got, value) << key;
      ++found;
    }
    EXPECT_EQ(found, acked.size());
  }

  tessaly::testing::TempDir dir_;
  fs::path disk_ = dir_ / "disk";
  fs::path filler_ = disk_ / "filler";
  bool mounted_ = false;
};

// The disk fills before the log holds anything (RocksDB's own resume would keep the writer
// that failed and abort at the next write) and with records in the memtable, which then cannot
// be flushed either. A write while it is full fails with the error, reads go on, and once space
// is back writes go on without losing one acknowledged record.
TEST_F(FullDisk, WritesFailWhileFullAndGoOnOnceSpaceIsBackLosingNothing) {
  for (const int before : {0, 20}) {
    SCOPED_TRACE(fmt::format("{} records before the disk fills", before));
    std::map<std::string, std::string> acked;
    {
      auto store = open();
      auto tree = *store.tree("t");
      int n = 0;
      auto put = [&] {
        const std::string key = fmt::format("k{:06}", n);
        const std::string value = value_of(n++);
        auto r = tree.put(key, value);
        if (r) acked.emplace(key, value);
        return r;
      };
      for (int i = 0; i < before; ++i) ASSERT_TRUE(put()) << i;
      // A reopen frees what the closed log had taken in advance, so the disk is filled again
      // after each failure until three writes in a row fail.
      int failures = 0;
      for (int i = 0; i < 20000 && failures < 3; ++i) {
        if (i == 0 || failures > 0) {
          ASSERT_NO_FATAL_FAILURE(fill());
        }
        auto r = put();
        if (r) {
          failures = 0;
          continue;
        }
        ++failures;
        EXPECT_THAT(r.error().message(), HasSubstr(kNoSpace));
        ASSERT_NO_FATAL_FAILURE(expect_holds(tree, acked));
      }
      ASSERT_EQ(failures, 3);
      ASSERT_NO_FATAL_FAILURE(free_space());
      for (int i = 0; i < 50; ++i) {
        auto r = put();
        ASSERT_TRUE(r) << i << ": " << r.error().message();
      }
      auto batch = store.write(std::vector<Put>{{tree, "batch", "b"}});
      EXPECT_TRUE(batch) << batch.error().message();
      acked.emplace("batch", "b");
      ASSERT_TRUE(store.close());
    }
    auto store = open();
    ASSERT_NO_FATAL_FAILURE(expect_holds(*store.tree("t"), acked));
    ASSERT_TRUE(store.close());
    fs::remove_all(disk_ / "store");
  }
}

// Writers and readers on several threads while the disk fills and empties: each write either
// fails with the error or holds after the store is reopened, and every thread's reads see its
// own acknowledged records throughout.
TEST_F(FullDisk, ConcurrentWritersAllRecoverAndKeepEveryAcknowledgedRecord) {
  constexpr int kThreads = 4;
  constexpr int kWritesAfter = 40;
  std::vector<std::map<std::string, std::string>> acked(kThreads);
  std::vector<std::string> errors(kThreads);
  {
    auto store = open();
    auto tree = *store.tree("t");
    ASSERT_NO_FATAL_FAILURE(fill());
    std::atomic<int> failed_threads{0};
    std::atomic<bool> freed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        bool failed = false;
        int after = 0;
        for (int n = 0; n < 20000 && after < kWritesAfter; ++n) {
          const bool was_freed = freed.load();
          const std::string key = fmt::format("t{}-{:06}", t, n);
          const std::string value = value_of(n * kThreads + t);
          auto r = tree.put(key, value);
          if (r) {
            acked[t].emplace(key, value);
            if (was_freed) ++after;
          } else if (was_freed) {
            errors[t] = "after the space came back: " + r.error().message();
            return;
          } else if (r.error().message().find(kNoSpace) == std::string::npos) {
            errors[t] = r.error().message();
            return;
          } else if (!failed) {
            failed = true;
            ++failed_threads;
          }
          if (acked[t].empty()) continue;
          const auto& [first, first_value] = *acked[t].begin();
          auto read = tree.get(first);
          if (!read || *read != first_value) {
            errors[t] = "read: " + (read ? std::string("another value") : read.error().message());
            return;
          }
        }
        if (after < kWritesAfter) errors[t] = "too few writes after the space came back";
      });
    }
    for (int i = 0; i < 30'000 && failed_threads.load() < kThreads; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(failed_threads.load(), kThreads);
    free_space();
    freed.store(true);
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], "") << t;
    ASSERT_TRUE(store.close());
  }
  auto store = open();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    ASSERT_NO_FATAL_FAILURE(expect_holds(*store.tree("t"), acked[t]));
  }
}

}  // namespace
}  // namespace tessaly::kv
