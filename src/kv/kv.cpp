#include "kv/kv.h"

#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/listener.h>
#include <rocksdb/options.h>
#include <rocksdb/slice.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/log.h"

namespace tessaly::kv {

namespace detail {

struct TreeState {
  std::string name;
  rocksdb::ColumnFamilyHandle* handle = nullptr;  // owned by the store
};

struct StoreState {
  std::filesystem::path path;
  // Null only when a reopen could open the directory in neither way.
  std::unique_ptr<rocksdb::DB> db;
  rocksdb::DBOptions db_options;
  rocksdb::ColumnFamilyOptions tree_options;  // for trees created after the open

  // Calls in flight; `close` and `reopen_if_stopped` wait for them so that no call sees a
  // destroyed database. A call that finds the gate held waits until it opens or closes.
  enum class Gate { kOpen, kHeld, kClosed };
  std::atomic<int> active{0};
  std::atomic<Gate> gate{Gate::kOpen};
  std::mutex close_mutex;  // serialises `close` and `reopen_if_stopped`

  // Set by RocksDB when it stops for a background error, a failed log write among them: the
  // next write reopens the directory first. RocksDB's own recovery (`DB::Resume`) is off: when
  // no memtable holds data, or after a resume that failed while the disk was still full, it goes
  // on with the log writer that failed, and the next write into that writer aborts.
  std::atomic<bool> stopped{false};
  // Reopens attempted: writers queued behind an attempt take its outcome instead of another.
  std::atomic<std::uint64_t> reopens{0};
  // Why the last reopen left the store read-only (or shut): every write answers it until a
  // reopen succeeds. Changed only while the gate is held.
  rocksdb::Status reopen_error;

  std::mutex trees_mutex;  // guards `trees`, `order` and tree creation
  std::map<std::string, std::shared_ptr<TreeState>, std::less<>> trees;
  std::vector<std::string> order;

  ~StoreState() { (void)close(); }

  // Default first, whatever order the directory lists them in.
  std::shared_ptr<TreeState> add_tree(const std::string& name,
                                      rocksdb::ColumnFamilyHandle* handle) {
    auto tree = std::make_shared<TreeState>(TreeState{name, handle});
    trees.emplace(name, tree);
    if (name == rocksdb::kDefaultColumnFamilyName) {
      order.insert(order.begin(), name);
    } else {
      order.push_back(name);
    }
    return tree;
  }

  // With `close_mutex` held: stops new calls and waits for those in flight.
  void hold() {
    gate.store(Gate::kHeld);
    for (int n = active.load(); n != 0; n = active.load()) active.wait(n);
  }
  void release(Gate to) {
    gate.store(to);
    gate.notify_all();
  }

  // With the gate held: the handles and the database go; the first failure is returned.
  rocksdb::Status shut() {
    if (!db) return {};
    rocksdb::Status first;
    {
      std::lock_guard trees_lock(trees_mutex);
      for (auto& [name, tree] : trees) {
        auto s = db->DestroyColumnFamilyHandle(tree->handle);
        tree->handle = nullptr;
        if (first.ok() && !s.ok()) first = s;
      }
    }
    auto s = db->Close();
    db.reset();
    if (first.ok() && !s.ok()) first = s;
    return first;
  }

  Result<void> close() {
    std::lock_guard lock(close_mutex);
    if (gate.load() == Gate::kClosed) return {};
    hold();
    auto s = shut();
    release(Gate::kClosed);
    if (!s.ok()) return fail(s.ToString());
    return {};
  }

  // Opens the directory anew with every tree, once RocksDB has stopped; a call that waited
  // while another one reopened takes that attempt's outcome. Never called inside a call.
  void reopen_if_stopped();
};

}  // namespace detail

namespace {

using detail::StoreState;
using detail::TreeState;

rocksdb::Slice slice(std::string_view s) { return {s.data(), s.size()}; }
std::string_view view(const rocksdb::Slice& s) { return {s.data(), s.size()}; }

tl::unexpected<Error> status_error(const rocksdb::Status& s) { return fail(s.ToString()); }

constexpr std::string_view kTarget = "tessaly::kv";

// RocksDB's own log: its warnings and errors go to the node's log at debug level, the rest is
// dropped. Its default is a LOG file in each store directory, rewritten at every open with a header
// that lists every option (a sixth of the open's time) after renaming the last one aside, up to
// 1,000 of them kept.
class RocksDbLog final : public rocksdb::Logger {
 public:
  explicit RocksDbLog(std::string store)
      : rocksdb::Logger(rocksdb::InfoLogLevel::WARN_LEVEL), store_(std::move(store)) {}

  using rocksdb::Logger::Logv;
  void Logv(const rocksdb::InfoLogLevel level, const char* format, va_list ap) override {
    if (level < GetInfoLogLevel() || level == rocksdb::InfoLogLevel::HEADER_LEVEL) return;
    if (!log::Logger::instance().enabled(kTarget, log::Level::Debug)) return;
    std::array<char, 1024> text{};
    std::vsnprintf(text.data(), text.size(), format, ap);
    // Nothing may unwind into RocksDB.
    try {
      TLOG_DEBUG(kTarget, "{}: {}", store_, text.data());
    } catch (...) {
    }
  }

 private:
  std::string store_;
};

// The stores hold kilobytes, yet RocksDB's defaults are sized for servers: 16 threads to open
// table files at each open, a 64 MiB write buffer and an 8 MiB block cache per tree, 4 MiB
// preallocated for each manifest, statistics dumped every ten minutes.
constexpr std::size_t kWriteBufferSize = 4 << 20;
constexpr std::size_t kBlockCacheSize = 1 << 20;
constexpr std::size_t kManifestPreallocation = 64 << 10;

// Marks the store stopped whenever RocksDB sets a background error, and keeps RocksDB from
// resuming by itself: the store reopens instead.
class StopListener final : public rocksdb::EventListener {
 public:
  explicit StopListener(std::atomic<bool>& stopped) : stopped_(stopped) {}

  void OnBackgroundError(rocksdb::BackgroundErrorReason /*reason*/,
                         rocksdb::Status* error) override {
    if (!error->ok()) stopped_.store(true);
  }
  void OnErrorRecoveryBegin(rocksdb::BackgroundErrorReason /*reason*/, rocksdb::Status /*error*/,
                            bool* auto_recovery) override {
    *auto_recovery = false;
  }

 private:
  std::atomic<bool>& stopped_;
};

rocksdb::DBOptions store_options(const std::filesystem::path& path, std::atomic<bool>& stopped) {
  rocksdb::DBOptions o;
  o.create_if_missing = true;
  o.info_log = std::make_shared<RocksDbLog>(path.string());
  // The listener turns off the recovery of a full disk, the count the retries of other errors.
  o.listeners.push_back(std::make_shared<StopListener>(stopped));
  o.max_bgerror_resume_count = 0;
  o.max_file_opening_threads = 1;
  // One flush and one compaction thread, in the pools that every store of the process shares:
  // RocksDB keeps at least one of each whatever the setting.
  o.max_background_jobs = 2;
  o.stats_dump_period_sec = 0;
  o.stats_persist_period_sec = 0;
  o.manifest_preallocation_size = kManifestPreallocation;
  o.skip_stats_update_on_db_open = true;
  // Writers from several workers share only the log write; each then fills the memtable on its
  // own instead of waiting for the whole group, which on a busy node cost more than the writes
  // (two more wake-ups each). What it relaxes is a point-in-time view across keys, which no
  // reader here needs: a read during a batch may see part of it.
  o.unordered_write = true;
  // A torn last record is what a crash leaves; damage before it is reported, since replaying up
  // to it would drop every later acknowledged write without a word.
  o.wal_recovery_mode = rocksdb::WALRecoveryMode::kTolerateCorruptedTailRecords;
  return o;
}

// One small block cache serves every tree of a store.
rocksdb::ColumnFamilyOptions tree_options(const std::shared_ptr<rocksdb::Cache>& cache) {
  rocksdb::ColumnFamilyOptions o;
  o.write_buffer_size = kWriteBufferSize;
  rocksdb::BlockBasedTableOptions table;
  table.block_cache = cache;
  o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  return o;
}

tl::unexpected<Error> closed_error() { return fail("store is closed"); }

// Holds off `close` and `reopen_if_stopped` for the duration of one call; a write first reopens
// a stopped store.
class Entry {
 public:
  enum class Access { kRead, kWrite };

  Entry(StoreState& state, Access access) : state_(state) {
    if (access == Access::kWrite) state_.reopen_if_stopped();
    for (;;) {
      state_.active.fetch_add(1);
      const auto gate = state_.gate.load();
      if (gate != StoreState::Gate::kHeld) {
        open_ = gate == StoreState::Gate::kOpen;
        return;
      }
      leave();
      state_.gate.wait(StoreState::Gate::kHeld);
    }
  }
  ~Entry() { leave(); }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  // The database to read or to write, or why there is none: the store is closed, or the last
  // reopen failed (reads then go to a read-only open, when that worked).
  Result<rocksdb::DB*> readable() const { return usable(state_.db != nullptr); }
  Result<rocksdb::DB*> writable() const { return usable(state_.reopen_error.ok()); }

 private:
  void leave() {
    if (state_.active.fetch_sub(1) == 1) state_.active.notify_all();
  }

  Result<rocksdb::DB*> usable(bool usable) const {
    if (!open_) return closed_error();
    if (!usable) return status_error(state_.reopen_error);
    return state_.db.get();
  }

  StoreState& state_;
  bool open_ = false;
};

// Creates `path` and its missing parents as 0700: the stores hold conversations, memories and
// key records. Directories that exist keep their mode.
void create_private_directories(const std::filesystem::path& path) {
  std::error_code ignored;
  if (path.empty() || std::filesystem::exists(path, ignored)) return;
  create_private_directories(path.parent_path());
  ::mkdir(path.c_str(), S_IRWXU);
}

Result<void> scan(StoreState& store, const TreeState& tree, std::string_view prefix,
                  const Visitor& visit) {
  Entry entry(store, Entry::Access::kRead);
  auto db = entry.readable();
  if (!db) return tl::unexpected(std::move(db).error());
  rocksdb::ReadOptions options;
  std::unique_ptr<rocksdb::Iterator> it((*db)->NewIterator(options, tree.handle));
  for (it->Seek(slice(prefix)); it->Valid(); it->Next()) {
    auto key = view(it->key());
    if (!key.starts_with(prefix)) break;
    if (!visit(key, view(it->value()))) return {};
  }
  if (!it->status().ok()) return status_error(it->status());
  return {};
}

}  // namespace

void detail::StoreState::reopen_if_stopped() {
  if (!stopped.load()) return;
  const auto seen = reopens.load();
  std::lock_guard lock(close_mutex);
  if (reopens.load() != seen || !stopped.load() || gate.load() == Gate::kClosed) return;
  hold();
  // The log writer that failed reports its error once more as it closes; it is what goes.
  (void)shut();
  stopped.store(false);
  std::lock_guard trees_lock(trees_mutex);
  std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
  descriptors.reserve(order.size());
  for (const auto& name : order) descriptors.emplace_back(name, tree_options);
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* raw = nullptr;
  reopen_error = rocksdb::DB::Open(db_options, path.string(), descriptors, &handles, &raw);
  if (!reopen_error.ok()) {
    // Still short of space, most likely: the next write tries again, and reads go on from what
    // the directory holds, which an open that writes nothing can give.
    stopped.store(true);
    handles.clear();
    raw = nullptr;
    auto s = rocksdb::DB::OpenForReadOnly(db_options, path.string(), descriptors, &handles, &raw);
    if (!s.ok()) raw = nullptr;
  }
  db.reset(raw);
  if (db) {
    for (std::size_t i = 0; i < order.size(); ++i)
      trees.find(order[i])->second->handle = handles[i];
  }
  reopens.fetch_add(1);
  release(Gate::kOpen);
}

// Tree

Tree::Tree(std::shared_ptr<StoreState> store, std::shared_ptr<TreeState> tree)
    : store_(std::move(store)), tree_(std::move(tree)) {}

const std::string& Tree::name() const { return tree_->name; }

Result<std::optional<std::string>> Tree::get(std::string_view key) const {
  Entry entry(*store_, Entry::Access::kRead);
  auto db = entry.readable();
  if (!db) return tl::unexpected(std::move(db).error());
  std::string value;
  auto s = (*db)->Get(rocksdb::ReadOptions(), tree_->handle, slice(key), &value);
  if (s.IsNotFound()) return std::optional<std::string>();
  if (!s.ok()) return status_error(s);
  return std::optional<std::string>(std::move(value));
}

Result<void> Tree::put(std::string_view key, std::string_view value) const {
  Entry entry(*store_, Entry::Access::kWrite);
  auto db = entry.writable();
  if (!db) return tl::unexpected(std::move(db).error());
  auto s = (*db)->Put(rocksdb::WriteOptions(), tree_->handle, slice(key), slice(value));
  if (!s.ok()) return status_error(s);
  return {};
}

Result<void> Tree::put_durable(std::string_view key, std::string_view value) const {
  Entry entry(*store_, Entry::Access::kWrite);
  auto db = entry.writable();
  if (!db) return tl::unexpected(std::move(db).error());
  rocksdb::WriteOptions options;
  options.sync = true;
  auto s = (*db)->Put(options, tree_->handle, slice(key), slice(value));
  if (!s.ok()) return status_error(s);
  return {};
}

Result<void> Tree::scan_prefix(std::string_view prefix, const Visitor& visit) const {
  return scan(*store_, *tree_, prefix, visit);
}

Result<void> Tree::for_each(const Visitor& visit) const { return scan(*store_, *tree_, {}, visit); }

// Store

Store::Store(std::shared_ptr<StoreState> state) : state_(std::move(state)) {}

Result<Store> Store::open(const std::filesystem::path& path,
                          const std::vector<std::string_view>& trees) {
  // RocksDB creates only the last directory of the path, and with the umask's mode; its own
  // error speaks for any failure here.
  create_private_directories(path);

  auto state = std::make_shared<StoreState>();
  state->db_options = store_options(path, state->stopped);
  const rocksdb::DBOptions& db_options = state->db_options;

  std::vector<std::string> names;
  std::error_code ignored;
  if (std::filesystem::exists(path / "CURRENT", ignored)) {
    auto s = rocksdb::DB::ListColumnFamilies(db_options, path.string(), &names);
    if (!s.ok()) return status_error(s);
  }
  if (names.empty()) names.push_back(rocksdb::kDefaultColumnFamilyName);

  state->tree_options = tree_options(rocksdb::NewLRUCache(kBlockCacheSize));
  std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
  descriptors.reserve(names.size());
  for (const auto& name : names) descriptors.emplace_back(name, state->tree_options);
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* raw = nullptr;
  auto s = rocksdb::DB::Open(db_options, path.string(), descriptors, &handles, &raw);
  if (!s.ok()) return status_error(s);

  state->path = path;
  state->db.reset(raw);
  for (std::size_t i = 0; i < names.size(); ++i) state->add_tree(names[i], handles[i]);

  // Missing trees in one batch: RocksDB then writes its options file once for all of them,
  // where its own create-when-missing at open writes (and syncs) it once per tree.
  std::vector<rocksdb::ColumnFamilyDescriptor> missing;
  for (const auto wanted : trees) {
    const bool known = std::find(names.begin(), names.end(), wanted) != names.end() ||
                       std::any_of(missing.begin(), missing.end(),
                                   [wanted](const auto& d) { return d.name == wanted; });
    if (!known) missing.emplace_back(std::string(wanted), state->tree_options);
  }
  if (!missing.empty()) {
    std::vector<rocksdb::ColumnFamilyHandle*> created;
    s = state->db->CreateColumnFamilies(missing, &created);
    for (auto* handle : created) state->add_tree(handle->GetName(), handle);
    if (!s.ok()) return status_error(s);
  }
  return Store(std::move(state));
}

Tree Store::default_tree() const {
  std::lock_guard lock(state_->trees_mutex);
  return {state_, state_->trees.find(rocksdb::kDefaultColumnFamilyName)->second};
}

Result<Tree> Store::tree(std::string_view name) const {
  Entry entry(*state_, Entry::Access::kRead);
  if (auto db = entry.readable(); !db) return tl::unexpected(std::move(db).error());
  std::lock_guard lock(state_->trees_mutex);
  if (auto it = state_->trees.find(name); it != state_->trees.end())
    return Tree(state_, it->second);
  auto db = entry.writable();
  if (!db) return tl::unexpected(std::move(db).error());
  rocksdb::ColumnFamilyHandle* handle = nullptr;
  auto s = (*db)->CreateColumnFamily(state_->tree_options, std::string(name), &handle);
  if (!s.ok()) return status_error(s);
  return Tree(state_, state_->add_tree(std::string(name), handle));
}

std::vector<std::string> Store::tree_names() const {
  std::lock_guard lock(state_->trees_mutex);
  return state_->order;
}

Result<void> Store::close() const { return state_->close(); }

const std::filesystem::path& Store::path() const { return state_->path; }

Result<void> Store::write(std::span<const Put> puts) const {
  Entry entry(*state_, Entry::Access::kWrite);
  auto db = entry.writable();
  if (!db) return tl::unexpected(std::move(db).error());
  rocksdb::WriteBatch batch;
  for (const auto& put : puts) {
    if (put.tree.store_ != state_)
      return fail("tree `" + put.tree.name() + "` is not of this store");
    auto s = batch.Put(put.tree.tree_->handle, slice(put.key), slice(put.value));
    if (!s.ok()) return status_error(s);
  }
  auto s = (*db)->Write(rocksdb::WriteOptions(), &batch);
  if (!s.ok()) return status_error(s);
  return {};
}

}  // namespace tessaly::kv
