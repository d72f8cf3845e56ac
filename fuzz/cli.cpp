// The command line: NUL-separated arguments (the first names the program). Every outcome is a
// command or an exit whose text goes to the right stream: status 0 (help, version) to standard
// output, status 2 (usage errors) to standard error; the text is whole lines of valid UTF-8 when
// the program name is.
#include "main/cli.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "check.h"
#include "common/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaly;
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  const auto outcome = cli::parse(args);
  const auto* exit = std::get_if<cli::Exit>(&outcome);
  if (exit == nullptr) return 0;
  FUZZ_CHECK(exit->status == 0 || exit->status == 2);
  FUZZ_CHECK(exit->to_stderr == (exit->status != 0));
  FUZZ_CHECK(!exit->text.empty() && exit->text.back() == '\n');
  if (utf8::is_valid(args[0])) FUZZ_CHECK(utf8::is_valid(exit->text));
  return 0;
}
