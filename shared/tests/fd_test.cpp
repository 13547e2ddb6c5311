// The descriptor holder closes exactly once, wherever ownership went.
#include "shared/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <gtest/gtest.h>

namespace tunewick {
namespace {

// Asks the kernel about the number, without changing the descriptor. Only EBADF means closed, and
// a number reused by a later open would count as open.
bool open_descriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(Fd, ClosesWhenItGoesOutOfScope) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    Fd held(raw);
    EXPECT_EQ(held.get(), raw);
  }
  EXPECT_FALSE(open_descriptor(raw));
}

TEST(Fd, AMoveHandsTheDescriptorOver) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  Fd first(raw);
  Fd second(std::move(first));
  EXPECT_EQ(first.get(), -1);  // NOLINT: the moved-from state is the point
  EXPECT_EQ(second.get(), raw);
  Fd third;
  third = std::move(second);
  EXPECT_TRUE(open_descriptor(raw));
  // Ownership has passed through three holders by now, so only this one may close it.
  third.reset();
  EXPECT_EQ(third.get(), -1);
  EXPECT_FALSE(open_descriptor(raw));
}

TEST(Fd, TakingAnotherClosesTheOneHeld) {
  int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  Fd held(a);
  // The temporary is destroyed at the end of this statement; it must have given b up by then, or b
  // would be closed too.
  held = Fd(b);
  EXPECT_FALSE(open_descriptor(a));
  EXPECT_TRUE(open_descriptor(b));
}

}  // namespace
}  // namespace tunewick
