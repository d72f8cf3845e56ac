// A private network namespace for tests of UDP broadcast: a test re-executes a helper program
// through `unshare -rn`, and the helper brings its loopback up and routes the limited broadcast
// address there. Nothing in it ever reaches a real interface.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "process.h"

namespace tessaly::testing {

// Environment variable set for a program re-executed inside a namespace.
inline constexpr const char* kNetnsMarker = "TESSALY_IN_NETNS";

// The `unshare` program, when it can make a user and network namespace here; otherwise nothing
// and, in `why`, the reason.
std::optional<std::filesystem::path> netns_launcher(std::string* why);

// Runs `program` with `args` inside a new namespace through `launcher` and waits for it.
ProcessResult run_in_netns(const std::filesystem::path& launcher,
                           const std::filesystem::path& program,
                           const std::vector<std::string>& args, std::chrono::milliseconds timeout);

// Inside the namespace: loopback up and 255.255.255.255 routed to it. Returns an error text.
std::optional<std::string> setup_loopback_broadcast();
// Adds or removes the route of 255.255.255.255 over loopback. Returns an error text.
std::optional<std::string> set_broadcast_route(bool present);

// True when this process runs inside a namespace made by `run_in_netns`.
bool in_netns();

}  // namespace tessaly::testing
