// Kept listening mixes served from their files: only a file of exactly the
// frames it stands for is served, whole or in part, and a kept mix cut short
// (a worker that died writing it, a full disk) is made again rather than
// played as if it were whole.
#include "tunewick/daemon/playback.hpp"

#include <string>

#include <gtest/gtest.h>

#include "shared/tests/runtime_support.hpp"

namespace tunewick::daemon::playback {
namespace {

using testing::TempDir;
using testing::write_file;

// `frames` frames of float32 stereo, plus `extra` bytes of a frame begun.
std::string frames_of(std::uint64_t frames, std::size_t extra = 0) {
  return std::string(frames * kBytesPerFrame + extra, '\0');
}

struct RangeCase {
  std::string name;
  std::optional<std::string> file;  // none: no file at all
  std::uint64_t frames, start, end;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> served;  // offset and length in bytes
};
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }
class KeptFrames : public ::testing::TestWithParam<RangeCase> {};

TEST_P(KeptFrames, ServesOnlyAFileOfExactlyItsFrames) {
  const RangeCase& c = GetParam();
  TempDir dir;
  if (c.file) write_file(dir / "mix.f32", *c.file);
  const auto body = kept_frames(dir / "mix.f32", c.frames, c.start, c.end);
  ASSERT_EQ(body.has_value(), c.served.has_value());
  if (!body) return;
  EXPECT_GE(body->fd(), 0);
  EXPECT_EQ(std::make_pair(body->offset(), body->length()), *c.served);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeptFrames,
    ::testing::Values(RangeCase{"Whole", frames_of(10), 10, 0, 10, {{0, 80}}},
                      RangeCase{"APart", frames_of(10), 10, 2, 5, {{16, 24}}},
                      RangeCase{"NothingAtTheEnd", frames_of(10), 10, 10, 10, {{80, 0}}},
                      RangeCase{"CutShort", frames_of(9), 10, 0, 5, std::nullopt},
                      RangeCase{"LongerThanItsFrames", frames_of(11), 10, 0, 5, std::nullopt},
                      RangeCase{"AFrameBegun", frames_of(10, 4), 10, 0, 5, std::nullopt},
                      RangeCase{"PastTheEnd", frames_of(10), 10, 5, 11, std::nullopt},
                      RangeCase{"Backwards", frames_of(10), 10, 6, 5, std::nullopt},
                      RangeCase{"Missing", std::nullopt, 10, 0, 5, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// A finished song's folder with its recording and a kept mix of `mix` bytes
// for its first `samples` frames.
class Kept : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kSamples = 10;

  std::string keep(const std::string& mix) {
    write_file(dir_ / "versions/song/audio.f32", frames_of(kSamples));
    const auto name = listening_mix_name(dir_ / "versions/song", kSamples);
    EXPECT_TRUE(name);
    write_file(dir_ / "versions/song" / *name, mix);
    return *name;
  }

  TempDir dir_;
  EngineSlot no_worker_;
  KeptMixes mixes_{dir_ / "versions", no_worker_};
};

TEST_F(Kept, AWholeMixIsServed) {
  const std::string name = keep(frames_of(kSamples));
  EXPECT_EQ(mixes_.get("song", kSamples), name);
  const auto part = mixes_.kept("song", kSamples, 4, 10);
  ASSERT_TRUE(part);
  EXPECT_EQ(std::make_pair(part->offset(), part->length()), std::make_pair(std::uint64_t{32}, std::uint64_t{48}));
}

TEST_F(Kept, AMixCutShortIsNotServed) {
  keep(frames_of(kSamples - 1));
  // It would be made again; without a worker to make it there is none to be had.
  EXPECT_EQ(mixes_.get("song", kSamples), std::nullopt);
  EXPECT_FALSE(mixes_.kept("song", kSamples, 0, 5));
}

}  // namespace
}  // namespace tunewick::daemon::playback
