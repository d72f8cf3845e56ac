// The offline informational commands: fixed blocks of lines on standard output that echo their
// arguments. They read no configuration, open no store and touch no network.
#pragma once

#include <string>

#include "main/cli.h"

namespace tessaly::cli {

std::string status_text();
std::string memory_text(const MemoryCommands& action);
std::string swarm_text(const SwarmCommands& action);

}  // namespace tessaly::cli
