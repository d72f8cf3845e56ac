// Error values: a message and the chain of causes beneath it. Every fallible operation of the
// program returns `Result<T>`; exceptions never leave a module.
#pragma once

#include <string>
#include <system_error>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace tessaly {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }
  // Underlying causes, nearest first.
  const std::vector<std::string>& causes() const { return causes_; }

  // This error becomes the first cause of a new error with message `outer`.
  Error context(std::string outer) && {
    Error e(std::move(outer));
    e.causes_.reserve(causes_.size() + 1);
    e.causes_.push_back(std::move(message_));
    for (auto& c : causes_) e.causes_.push_back(std::move(c));
    return e;
  }

  // The message, then a blank line, "Caused by:" and one indented line per cause.
  std::string report() const {
    std::string out = message_;
    if (!causes_.empty()) {
      out += "\n\nCaused by:";
      for (const auto& c : causes_) {
        out += "\n    ";
        out += c;
      }
    }
    return out;
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <typename T = void>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

// The operating system's text for errno `code`, in the form "Error text (os error N)".
inline std::string os_error_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace tessaly
