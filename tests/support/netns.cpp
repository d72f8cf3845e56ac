/*
 * Finds an `unshare` that can make user and network namespaces and re-runs test programs inside
 * one with a marker variable set. From inside, it brings loopback up and routes the limited
 * broadcast address over it through ioctl calls on a throwaway datagram socket. netns_launcher
 * must succeed before run_in_netns is used, and setup_loopback_broadcast runs in the process
 * started there.
 */
#include "netns.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace tessaly::testing {
namespace {

std::optional<std::filesystem::path> find_unshare() {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    std::filesystem::path p = std::filesystem::path(dir) / "unshare";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

std::string sys_error(std::string_view what) {
  // Appended piecewise: GCC 12 warns falsely (-Wrestrict) about chained string additions.
  std::string out(what);
  out.append(": ").append(std::strerror(errno));
  return out;
}

}  // namespace

// Probes by really running `unshare -rn true` for at most 10 s; a nonzero exit gives nothing, with
// its stderr in `why`.
std::optional<std::filesystem::path> netns_launcher(std::string* why) {
  auto unshare = find_unshare();
  if (!unshare) {
    if (why) *why = "no unshare program";
    return std::nullopt;
  }
  ProcessOptions options;
  options.timeout = std::chrono::milliseconds(10'000);
  auto r = run_process(*unshare, {"-rn", "true"}, options);
  if (r.exit_status != 0) {
    if (why) *why = std::string("network namespaces refused: ").append(r.err);
    return std::nullopt;
  }
  return unshare;
}

ProcessResult run_in_netns(const std::filesystem::path& launcher,
                           const std::filesystem::path& program,
                           const std::vector<std::string>& args,
                           std::chrono::milliseconds timeout) {
  // -r maps the caller to root in a new user namespace and -n gives it a fresh network namespace,
  // which is what lets the helper change interfaces and routes.
  std::vector<std::string> full = {"-rn", program.string()};
  full.insert(full.end(), args.begin(), args.end());
  ProcessOptions options;
  // Built this way because GCC 12 at -O3 warns falsely (-Wrestrict) on assigning a literal.
  options.env.insert_or_assign(kNetnsMarker, std::optional<std::string>(std::string(1, '1')));
  options.timeout = timeout;
  return run_process(launcher, full, options);
}

bool in_netns() {
  const char* v = std::getenv(kNetnsMarker);
  return v != nullptr && std::string_view(v) == "1";
}

std::optional<std::string> setup_loopback_broadcast() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sys_error("socket");
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  std::optional<std::string> error;
  // Reads the current flags first so that OR-ing in IFF_UP keeps the others.
  if (::ioctl(fd, SIOCGIFFLAGS, &req) != 0) {
    error = sys_error("SIOCGIFFLAGS");
  } else {
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &req) != 0) error = sys_error("SIOCSIFFLAGS");
  }
  ::close(fd);
  if (error) return error;
  return set_broadcast_route(true);
}

std::optional<std::string> set_broadcast_route(bool present) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sys_error("socket");
  rtentry route{};
  auto* dst = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
  dst->sin_family = AF_INET;
  dst->sin_addr.s_addr = htonl(INADDR_BROADCAST);
  auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
  mask->sin_family = AF_INET;
  mask->sin_addr.s_addr = htonl(INADDR_BROADCAST);
  route.rt_flags = RTF_UP | RTF_HOST;
  // rt_dev takes a non-const char*, hence a writable local array that lives through the ioctl.
  char dev[] = "lo";
  route.rt_dev = dev;
  std::optional<std::string> error;
  if (::ioctl(fd, present ? SIOCADDRT : SIOCDELRT, &route) != 0) {
    error = sys_error(present ? "SIOCADDRT" : "SIOCDELRT");
  }
  ::close(fd);
  return error;
}

}  // namespace tessaly::testing
