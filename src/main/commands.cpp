/*
 * Renders the fixed replies of the status, memory and swarm commands as strings for the caller to
 * print. `memory_text` and `swarm_text` each call `std::visit` with an `Overloaded` set holding
 * one lambda per alternative of the command variant. The visitor must accept every alternative, so
 * adding an alternative without a lambda fails to compile.
 */
#include "main/commands.h"

#include <fmt/format.h>

#include "common/overloaded.h"

namespace tessaly::cli {

// The version here is its own literal, separate from `kVersion`.
std::string status_text() {
  return "\n"
         "=== Tessaly Status ===\n"
         "\n"
         "  Version:    0.1.0\n"
         "  Status:     Ready\n"
         "  Mode:       Desktop/Mobile capable\n"
         "\n"
         "  Use 'tessaly start --desktop' for full node\n";
}

std::string memory_text(const MemoryCommands& action) {
  return std::visit(
      Overloaded{
          [](const MemoryStore& m) {
            // Only the value's length in bytes is shown, not its content.
            return fmt::format(
                "\n=== Storing Memory ===\n\n  Key: {}\n  Value: {} bytes\n\n✓ Memory stored\n",
                m.key, m.value.size());
          },
          [](const MemoryRecall& m) {
            return fmt::format("\n=== Recalling Memory ===\n\n  Key: {}\n\n✓ Memory recalled\n",
                               m.key);
          },
          [](const MemoryList& m) {
            std::string out = "\n=== Memory List ===\n\n";
            // The tag line appears only when --tag was given; the list itself is always reported
            // empty.
            if (m.tag) out += fmt::format("  Tag: {}\n", *m.tag);
            return out + "  No memories stored yet\n";
          },
          [](const MemoryClear&) {
            return std::string("\n=== Clearing Memory ===\n\n\n✓ Memory cleared\n");
          },
      },
      action);
}

std::string swarm_text(const SwarmCommands& action) {
  return std::visit(
      Overloaded{
          [](const SwarmConnect& s) {
            return fmt::format(
                "\n=== Connecting to Peer ===\n\n  Peer: {}\n\n✓ Connection established\n", s.peer);
          },
          [](const SwarmPeers&) {
            return std::string("\n=== Connected Peers ===\n\n  No peers connected\n");
          },
          [](const SwarmDisconnect& s) {
            return fmt::format(
                "\n=== Disconnecting from Peer ===\n\n  Peer: {}\n\n✓ Disconnected\n", s.peer);
          },
      },
      action);
}

}  // namespace tessaly::cli
