// The command line: the parsed record and the parser that produces it or ends the process with
// help, version or a usage error.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessaly::cli {

struct MemoryStore {
  std::string key;
  std::string value;
};
struct MemoryRecall {
  std::string key;
};
struct MemoryList {
  std::optional<std::string> tag;
};
struct MemoryClear {};
using MemoryCommands = std::variant<MemoryStore, MemoryRecall, MemoryList, MemoryClear>;

struct SwarmConnect {
  std::string peer;
};
struct SwarmPeers {};
struct SwarmDisconnect {
  std::string peer;
};
using SwarmCommands = std::variant<SwarmConnect, SwarmPeers, SwarmDisconnect>;

struct Start {
  bool desktop = false;
  bool mobile = false;
  bool tui = false;
  std::string config;
};
struct Status {};
struct Mission {
  std::string name;
  std::optional<std::string> params;
};
struct Memory {
  MemoryCommands action;
};
struct Swarm {
  SwarmCommands action;
};
using Commands = std::variant<Start, Status, Mission, Memory, Swarm>;

struct Cli {
  Commands command;
};

// What the parser decided when it did not produce a `Cli`: text for one stream and an exit status.
struct Exit {
  int status = 0;
  bool to_stderr = false;
  std::string text;
};

using ParseOutcome = std::variant<Cli, Exit>;

// Parses the argument vector; the first element names the program in usage lines.
ParseOutcome parse(const std::vector<std::string>& args);

inline constexpr std::string_view kVersion = "0.1.0";

}  // namespace tessaly::cli
