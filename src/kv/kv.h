// The embedded ordered key-value store: one RocksDB directory with named trees (column
// families). Keys and values are bytes; iteration runs in byte order of the keys.
//
// Thread-safety: a `Store` and its `Tree`s are cheap handles that share one open directory and
// may be used from any number of threads at once. Every call is synchronous and short (no
// network, at most one fsync for `put_durable`). A write is whole once it returns, for every
// reader and in the log; a read that runs while a batch is written may see part of it.
//
// One process per directory: RocksDB's own lock file keeps a second process out, and its error
// text is passed on unchanged. Errors carry RocksDB's status text (`Status::ToString`).
//
// A write that fails in the log or in the background (a full disk, say) stops RocksDB; the next
// write first reopens the directory, which replays the log, so nothing written before is lost.
// While the reopen fails, every write answers its error and reads answer from a read-only open
// of the directory. Calls that start during a reopen wait for it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessaly::kv {

namespace detail {
struct StoreState;
struct TreeState;
}  // namespace detail

// Called once per entry in key order; return false to stop early. It must not write to the
// store: a write may wait for every call in flight, the scan among them.
using Visitor = std::function<bool(std::string_view key, std::string_view value)>;

// One named tree of an open store. Stays usable while any handle of its store exists; after
// `Store::close` every call fails with "store is closed".
class Tree {
 public:
  const std::string& name() const;

  // The value under `key`, or nothing when the key is absent.
  Result<std::optional<std::string>> get(std::string_view key) const;
  // Inserts or replaces; durable once RocksDB writes its log in the background.
  Result<void> put(std::string_view key, std::string_view value) const;
  // Inserts or replaces and waits until the write-ahead log is synced to disk.
  Result<void> put_durable(std::string_view key, std::string_view value) const;

  // Every entry whose key begins with the bytes of `prefix` (all entries for ""), in key order.
  Result<void> scan_prefix(std::string_view prefix, const Visitor& visit) const;
  // Every entry of the tree, in key order.
  Result<void> for_each(const Visitor& visit) const;

 private:
  friend class Store;
  Tree(std::shared_ptr<detail::StoreState> store, std::shared_ptr<detail::TreeState> tree);
  std::shared_ptr<detail::StoreState> store_;
  std::shared_ptr<detail::TreeState> tree_;
};

// One insert-or-replace of a batch given to `Store::write`.
struct Put {
  const Tree& tree;
  std::string_view key;
  std::string_view value;
};

class Store {
 public:
  // Opens the directory at `path`, creating it (and its missing parents) with mode 0700,
  // together with every tree it already holds and the trees named in `trees`; the missing ones
  // are created together, with one options file written for all of them rather than one per
  // tree. Fails with RocksDB's message, among others when another process holds the directory
  // open, or with "Corruption: ..." when the write-ahead log is damaged anywhere but in its last
  // record. A torn last record, which a crash during an unsynced write leaves, is dropped.
  static Result<Store> open(const std::filesystem::path& path,
                            const std::vector<std::string_view>& trees = {});

  // The default tree, which every directory has.
  Tree default_tree() const;
  // The tree called `name`, created when missing. "default" names the default tree.
  Result<Tree> tree(std::string_view name) const;
  // Names of the trees now open, "default" first.
  std::vector<std::string> tree_names() const;

  // Closes the directory and releases its lock; later calls on any handle of this store fail.
  // Also done when the last handle is dropped. Closing twice is harmless.
  Result<void> close() const;

  const std::filesystem::path& path() const;

  // Applies the puts together in one log write, in order (a later put of the same key wins):
  // when it fails, none of them is in the store. Every tree must be one of this store's.
  Result<void> write(std::span<const Put> puts) const;

 private:
  explicit Store(std::shared_ptr<detail::StoreState> state);
  std::shared_ptr<detail::StoreState> state_;
};

}  // namespace tessaly::kv
