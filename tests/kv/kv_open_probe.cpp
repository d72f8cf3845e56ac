/*
 * Opens and closes the store at its argument, printing any open error; exit codes tell outcomes
 * apart.
 */
#include <cstdio>

#include "kv/kv.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto store = tessaly::kv::Store::open(argv[1]);
  if (!store) {
    std::fputs(store.error().message().c_str(), stdout);
    return 1;
  }
  return store->close() ? 0 : 3;
}
