#include "shared/error.hpp"

#include <cerrno>
#include <cstring>

namespace tunewick {

Error Error::system(int errno_value) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in buffer.
  const char* text = strerror_r(errno_value, buffer, sizeof buffer);
  Error error(text);
  error.system_code_ = errno_value;
  if (errno_value == ENOSPC || errno_value == EDQUOT) error.kind_ = ErrorKind::no_space;
  return error;
}

std::string Error::chain_text() const {
  std::string text;
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    if (!text.empty()) text += ": ";
    text += *it;
  }
  return text;
}

}  // namespace tunewick
