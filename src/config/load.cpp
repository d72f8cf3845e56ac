// Loading: the file when it can be read and mapped, otherwise the defaults (one log line says
// why), then the environment overrides. Never fails.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "common/log.h"
#include "common/utf8.h"
#include "config/config.h"

namespace tessaly::config {
namespace {

constexpr const char* kTarget = "tessaly::config";

// Far beyond any configuration; keeps a device such as /dev/zero from filling the memory.
constexpr std::size_t kMaxFileSize = std::size_t{64} << 20;

TessalyConfig from_file(const std::filesystem::path& path) {
  const std::string shown = utf8::decode_lossy(path.native());
  struct stat metadata {};
  if (::stat(path.c_str(), &metadata) != 0) {
    TLOG_INFO(kTarget, "No config file at {} — using defaults", shown);
    return TessalyConfig::defaults();
  }
  auto text = read_text_file(path);
  if (!text) {
    TLOG_WARN(kTarget, "Can't read config {}: {} — using defaults", shown, text.error().message());
    return TessalyConfig::defaults();
  }
  auto config = TessalyConfig::from_toml_str(*text);
  if (!config) {
    // The reader frames its message over several lines around a line of the operator's own
    // file; the path is escaped like any other value.
    TLOG_WARN_LINES(kTarget, "Config parse error in {}: {} — using defaults",
                    log::escape_controls(shown), config.error().message());
    return TessalyConfig::defaults();
  }
  TLOG_INFO(kTarget, "Config loaded from {}", shown);
  return std::move(*config);
}

}  // namespace

Result<std::string> read_text_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(os_error_text(errno));
  std::string text;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return fail(os_error_text(code));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxFileSize) {
      ::close(fd);
      return fail(os_error_text(EFBIG));
    }
  }
  ::close(fd);
  if (!utf8::is_valid(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

TessalyConfig TessalyConfig::load(const std::filesystem::path& path) {
  return load(path, process_env);
}

TessalyConfig TessalyConfig::load(const std::filesystem::path& path, const EnvLookup& env) {
  TessalyConfig config = from_file(path);
  config.apply_env_overrides(env);
  return config;
}

}  // namespace tessaly::config
