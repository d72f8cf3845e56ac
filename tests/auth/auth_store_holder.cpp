// Holds an API-key store open in a process of its own: prints "held" once the store is open and
// then waits (at most 30 seconds) until the test ends it. Prints the error and exits 1 when the
// store cannot be opened.
#include <unistd.h>

#include <cstdio>

#include "auth/auth.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto manager = tessaly::auth::AuthManager::open(argv[1], true);
  if (!manager) {
    std::printf("%s\n", manager.error().message().c_str());
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  ::alarm(30);
  for (;;) ::pause();
}
