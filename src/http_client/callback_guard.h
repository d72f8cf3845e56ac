// The rule for every function that libcurl calls back: no exception unwinds through its C frames.
// A callback's body runs inside `guarded`, which turns anything thrown into the error value that
// libcurl expects from that callback and keeps the exception's text for the transfer's error.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace tessaly::http_client::detail {

// Stores `what` in `*why` (when given) without letting the copy itself throw.
inline void note_failure(std::string* why, const char* what) noexcept {
  if (why == nullptr) return;
  try {
    *why = what;
  } catch (...) {  // NOLINT(bugprone-empty-catch): losing the text is the only option left
  }
}

// `body()`, or `on_error` when it throws; the exception's text goes to `*why`.
template <typename R, typename Body>
R guarded(R on_error, std::string* why, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const std::exception& e) {
    note_failure(why, e.what());
  } catch (...) {
    note_failure(why, "unknown exception");
  }
  return on_error;
}

}  // namespace tessaly::http_client::detail
