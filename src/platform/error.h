#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace pelmar::platform {

// An error value as the platform reports it: the domain that defines the code, the integer code
// itself (an errno value in the "posix" domain), the readable message that a user may see, and,
// for a failed system call, the call's name.
struct Error {
  std::string domain;
  std::int64_t code = 0;
  std::string message;
  std::string call;

  bool operator==(const Error&) const = default;
};

inline constexpr const char* kPosixErrorDomain = "posix";

// Builds a "posix" error from an errno value: the message is "<what>: <strerror>".
Error posixError(int errnoValue, std::string call, const std::string& what);

template <typename T>
using Result = std::expected<T, Error>;

using Status = Result<void>;

inline Status ok() {
  return {};
}

}  // namespace pelmar::platform
