#include <cstdio>

#include "memory_store/memory_store.h"

// Opens a memory store in a process of its own: prints the error and exits 1, or exits 0.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto store = tessaly::memory_store::MemoryStore::with_storage_path(argv[1]);
  if (!store) {
    std::fputs(store.error().message().c_str(), stdout);
    return 1;
  }
  return 0;
}
