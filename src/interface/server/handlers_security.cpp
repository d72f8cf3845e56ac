#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/utf8.h"
#include "config/config.h"
#include "interface/server/handlers.h"
#include "security/zarnet_client.h"

namespace tessaly::interface::server {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tessaly::interface::server";
Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(os_error_text(n < 0 ? errno : EIO));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  const int rc = ::fsync(fd);
  const int code = errno;
  ::close(fd);
  if (rc != 0) return fail(os_error_text(code));
  return {};
}

// Writes `text` to a new file beside `path`, with the old file's mode and owner, flushes it and
// renames it over `path`: a failure at any step leaves the old file whole. A link is followed
// so the file it names is replaced, not the link.
Result<void> replace_file(fs::path path, std::string_view text) {
  struct stat old {};
  const bool had_file = ::stat(path.c_str(), &old) == 0;
  struct stat link {};
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    std::error_code ec;
    fs::path target = fs::canonical(path, ec);
    if (ec) return fail(os_error_text(ec.value()));
    path = std::move(target);
  }
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string name = ".";
  name += path.filename().string();
  name += ".XXXXXX";
  std::string temp = (dir / name).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  auto abandon_temp = [&](Error error) -> Result<void> {
    ::unlink(temp.c_str());
    return fail(std::move(error));
  };
  const mode_t mode = had_file ? (old.st_mode & 07777) : 0600;
  if (::fchmod(fd, mode) != 0) {
    const int code = errno;
    ::close(fd);
    return abandon_temp(Error(os_error_text(code)));
  }
  if (had_file && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
      // Not ours to give away: the new file stays the writer's.
    }
  }
  if (auto written = write_all(fd, text); !written) {
    ::close(fd);
    return abandon_temp(std::move(written).error());
  }
  if (::fsync(fd) != 0) {
    const int code = errno;
    ::close(fd);
    return abandon_temp(Error(os_error_text(code)));
  }
  if (::close(fd) != 0) return abandon_temp(Error(os_error_text(errno)));
  if (::rename(temp.c_str(), path.c_str()) != 0) return abandon_temp(Error(os_error_text(errno)));
  return sync_directory(dir);
}

Response answer(std::string_view status, std::string message) {
  return json_answer({{"message", std::move(message)}, {"status", status}});
}

}  // namespace

// One rewrite at a time: the lock covers the read, the check and the replacement, so a later
// request sees or replaces an earlier one's result whole. The key is never logged or echoed.
asio::awaitable<Response> handle_security_config(AppState, SecurityConfigRequest request,
                                                 std::shared_ptr<SecurityConfigFile> file) {
  auto guard = co_await file->lock.lock();
  auto text = config::read_text_file(file->path);
  if (!text)
    co_return answer("error", fmt::format("Failed to read config: {}", text.error().message()));
  auto config = config::TessalyConfig::from_toml_str(*text);
  if (!config) {
    co_return answer("error", fmt::format("Failed to parse config: {}", config.error().message()));
  }
  if (!request.zarnet_api_key) co_return answer("error", "No zarnet_api_key provided");
  if (!request.zarnet_api_key->starts_with(security::ZARNET_KEY_PREFIX)) {
    co_return answer(
        "error", fmt::format("Zarnet API key must start with '{}'", security::ZARNET_KEY_PREFIX));
  }
  config->security.zarnet_api_key = std::move(*request.zarnet_api_key);
  auto toml = config->to_toml_pretty();
  if (!toml) {
    co_return answer("error",
                     fmt::format("Failed to serialize config: {}", toml.error().message()));
  }
  if (auto written = replace_file(file->path, *toml); !written) {
    co_return answer("error", fmt::format("Failed to write config: {}", written.error().message()));
  }
  TLOG_INFO(kTarget, "Zarnet API key configured successfully");
  co_return answer("success", "Zarnet API key saved successfully");
}

}  // namespace tessaly::interface::server
