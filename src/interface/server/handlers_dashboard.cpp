#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include "common/utf8.h"
#include "interface/server/handlers.h"

namespace tessaly::interface::server {

namespace {

constexpr const char* kDashboardPath = "interface/index.html";
constexpr std::string_view kNotFoundPage =
    "<h1>Tessaly Dashboard Not Found</h1><p>Please ensure interface/index.html exists.</p>";

// The whole file, or nothing when any read fails (a directory fails with EISDIR).
std::optional<std::string> read_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  std::array<char, 16384> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Read afresh at every request so the page can be edited while the node runs.
Response dashboard() {
  auto page = read_file(kDashboardPath);
  if (!page || !utf8::is_valid(*page)) page = std::string(kNotFoundPage);
  return text_response(200, "text/html; charset=utf-8", std::move(*page));
}

}  // namespace

std::string local_node_id() {
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return "tessaly-local";
  return "tessaly-" + utf8::decode_lossy(std::string_view(name.data()));
}

asio::awaitable<Response> serve_index(AppState, Request) { co_return dashboard(); }
asio::awaitable<Response> serve_app(AppState, Request) { co_return dashboard(); }

}  // namespace tessaly::interface::server
