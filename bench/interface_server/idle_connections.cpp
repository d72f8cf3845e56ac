// A bounded client for the idle-connection measurement: opens COUNT connections to 127.0.0.1:PORT
// one after the other, sends one GET /health on each and reads its answer, so that each is a
// kept-alive connection waiting for its next request; then holds them all until a line (or the
// end) arrives on standard input or HOLD_SECONDS pass, and closes them.
//
//   bench_idle_connections PORT COUNT HOLD_SECONDS [h1|h2]
//
// Prints "open COUNT" once every connection has had its answer. Raises its own soft limit of
// open files to what COUNT needs. Exits 1 when a connection fails or an answer takes over 10 s.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kAnswerBoundMs = 10'000;

// The first bytes of an HTTP/2 client: preface, an empty SETTINGS frame and a HEADERS frame on
// stream 1 (END_STREAM | END_HEADERS) whose block is GET, http, /health, authority "b", each a
// literal without indexing so no table is assumed.
std::string h2_request() {
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  out.append("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  std::string block;
  auto literal = [&block](std::string_view name, std::string_view value) {
    block.push_back('\x00');
    block.push_back(static_cast<char>(name.size()));
    block.append(name);
    block.push_back(static_cast<char>(value.size()));
    block.append(value);
  };
  literal(":method", "GET");
  literal(":scheme", "http");
  literal(":path", "/health");
  literal(":authority", "b");
  const std::size_t n = block.size();
  const char head[9] = {
      0, static_cast<char>(n >> 8), static_cast<char>(n & 0xff), 0x01, 0x05, 0, 0, 0, 1};
  out.append(head, 9);
  return out + block;
}

// Whether `bytes` hold a whole HTTP/1.1 answer (head and Content-Length body).
bool h1_answer_complete(const std::string& bytes) {
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string head = bytes.substr(0, end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t length = 0;
  const auto at = head.find("content-length:");
  if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
  return bytes.size() >= end + 4 + length;
}

// Whether `bytes` (after the server's frames so far) end stream 1: a HEADERS or DATA frame with
// END_STREAM on it.
bool h2_answer_complete(const std::string& bytes) {
  std::size_t at = 0;
  while (at + 9 <= bytes.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    const std::size_t length = (std::size_t(p[0]) << 16) | (std::size_t(p[1]) << 8) | p[2];
    const unsigned type = p[3];
    const unsigned flags = p[4];
    const unsigned stream = ((p[5] & 0x7fu) << 24) | (p[6] << 16) | (p[7] << 8) | p[8];
    if (at + 9 + length > bytes.size()) return false;
    if (stream == 1 && (type == 0 || type == 1) && (flags & 0x1) != 0) return true;
    at += 9 + length;
  }
  return false;
}

int open_one(unsigned short port, const std::string& request, bool h2) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  std::string got;
  char chunk[4096];
  for (int reads = 0; reads < 64; ++reads) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kAnswerBoundMs) != 1) break;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
    if (h2 ? h2_answer_complete(got) : h1_answer_complete(got)) return fd;
  }
  ::close(fd);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT COUNT HOLD_SECONDS [h1|h2]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const long count = std::atol(argv[2]);
  const int hold_seconds = std::atoi(argv[3]);
  const bool h2 = argc > 4 && std::string_view(argv[4]) == "h2";
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t needed = static_cast<rlim_t>(count) + 64;
  if (files.rlim_cur < needed) {
    if (files.rlim_max < needed) {
      std::fprintf(stderr, "the hard limit of open files (%lu) is below %lu\n",
                   static_cast<unsigned long>(files.rlim_max), static_cast<unsigned long>(needed));
      return 1;
    }
    files.rlim_cur = needed;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  const std::string request = h2 ? h2_request() : "GET /health HTTP/1.1\r\nhost: b\r\n\r\n";
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(count));
  int status = 0;
  for (long i = 0; i < count; ++i) {
    const int fd = open_one(port, request, h2);
    if (fd < 0) {
      std::fprintf(stderr, "connection %ld failed: %s\n", i, std::strerror(errno));
      status = 1;
      break;
    }
    fds.push_back(fd);
  }
  if (status == 0) {
    std::printf("open %zu\n", fds.size());
    std::fflush(stdout);
    pollfd in{STDIN_FILENO, POLLIN, 0};
    ::poll(&in, 1, hold_seconds * 1000);
  }
  for (const int fd : fds) ::close(fd);
  return status;
}
