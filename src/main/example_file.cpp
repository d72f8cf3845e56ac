/*
 * Creates the example configuration file with one exclusive open and a write loop, and removes the
 * file when a write fails, so only a complete copy can remain.
 */
#include "main/example_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tessaly::cli {

Result<void> write_new_file(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted write has written nothing, so it is simply retried.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int code = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());  // never leave half an example behind
      return fail(os_error_text(code));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(os_error_text(errno));
  return {};
}

}  // namespace tessaly::cli
