// Holds something in a process of its own until the test ends it (at most 30 seconds), and
// prints "held" once it does:
//   auth_store_holder STORE             an API-key store, opened as the node opens it; prints
//                                       the error and exits 1 when it cannot be opened
//   auth_store_holder fcntl|flock FILE  a write lock of that kind on FILE, created when missing
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "auth/auth.h"

namespace {

[[noreturn]] void hold() {
  std::printf("held\n");
  std::fflush(stdout);
  ::alarm(30);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    auto manager = tessaly::auth::AuthManager::open(argv[1], true);
    if (!manager) {
      std::printf("%s\n", manager.error().message().c_str());
      return 1;
    }
    hold();
  }
  if (argc != 3) return 2;
  const std::string_view kind = argv[1];
  const int fd = ::open(argv[2], O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  if (kind == "fcntl") {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &lock) != 0) return 1;
  } else if (kind == "flock") {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return 1;
  } else {
    return 2;
  }
  hold();
}
