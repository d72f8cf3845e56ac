#include <cstdio>

#include "chat_history/chat_history.h"

// Opens a chat store in a process of its own: prints the error and exits 1, or exits 0.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto history = tessaly::chat_history::ChatHistory::open(argv[1]);
  if (!history) {
    std::fputs(history.error().message().c_str(), stdout);
    return 1;
  }
  return 0;
}
