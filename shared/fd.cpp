/*
 * Keeps one owner per descriptor: a move leaves -1 behind, and reset ignores negative values, so
 * repeating it is harmless.
 */
#include "shared/fd.hpp"

#include <unistd.h>

#include <utility>

namespace tunewick {

Fd::Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace tunewick
