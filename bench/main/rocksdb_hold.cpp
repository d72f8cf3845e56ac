// The baseline for the start-up and idle-memory figures: a program that opens one RocksDB
// directory with the library's default options, says so with the node's own ready line, and
// holds it open until SIGINT or SIGTERM.
#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include <csignal>
#include <cstdio>
#include <memory>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  // Blocked before any thread exists, so that every thread RocksDB starts inherits the mask
  // and the signal waits for `sigwait` below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  rocksdb::Options options;
  options.create_if_missing = true;
  rocksdb::DB* raw = nullptr;
  const auto s = rocksdb::DB::Open(options, argv[1], &raw);
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.ToString().c_str());
    return 1;
  }
  std::unique_ptr<rocksdb::DB> db(raw);
  std::printf("  Press Ctrl+C to stop\n");
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  return db->Close().ok() ? 0 : 1;
}
