#include "http_client/callback_guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace tessaly::http_client::detail {
namespace {

TEST(CallbackGuard, TurnsWhateverIsThrownIntoTheErrorValue) {
  struct Case {
    const char* name;
    std::function<long()> body;
    long result;
    std::string why;
  } cases[] = {
      {"returns", [] { return 7L; }, 7, "untouched"},
      {"std exception", []() -> long { throw std::runtime_error("disk on fire"); }, -1,
       "disk on fire"},
      {"bad_alloc", []() -> long { throw std::bad_alloc(); }, -1, std::bad_alloc().what()},
      {"not an exception", []() -> long { throw 42; }, -1, "unknown exception"},
  };
  for (const auto& c : cases) {
    std::string why = "untouched";
    EXPECT_EQ(guarded(-1L, &why, c.body), c.result) << c.name;
    EXPECT_EQ(why, c.why) << c.name;
    EXPECT_EQ(guarded(-1L, nullptr, c.body), c.result) << c.name;
  }
}

}  // namespace
}  // namespace tessaly::http_client::detail
