#include "platform/error.h"

#include <cstring>

namespace pelmar::platform {

Error posixError(int errnoValue, std::string call, const std::string& what) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in the buffer.
  const char* text = strerror_r(errnoValue, buffer, sizeof buffer);
  std::string message = what.empty() ? std::string(text) : what + ": " + text;
  return Error{kPosixErrorDomain, errnoValue, std::move(message), std::move(call)};
}

}  // namespace pelmar::platform
