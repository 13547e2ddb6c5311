// An open file descriptor that closes itself.
//
// Whoever holds the `Fd` owns the descriptor: it is closed exactly once, when
// the holder goes out of scope, is reset or takes another descriptor, so no
// early return leaks one. Moving hands the descriptor over and leaves -1
// behind. An `Fd` belongs to one thread at a time.
#pragma once

namespace tunewick {

class Fd {
 public:
  // Takes ownership of `fd`; -1 (or any negative value) holds nothing.
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept;
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  // The descriptor, still owned here; negative when none is held.
  int get() const { return fd_; }
  // Closes the descriptor now, if one is held.
  void reset();

 private:
  int fd_;
};

}  // namespace tunewick
