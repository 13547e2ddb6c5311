// Request bodies written to a file as they arrive: the spool on its own,
// then through the front end with a scripted router, and in the real service
// with large bodies on many connections at once.
#include "tunewick/daemon/spool.hpp"

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include "shared/atomic_file.hpp"
#include "shared/tests/support.hpp"
#include "tunewick/tests/api_fixture.hpp"
#include "tunewick/tests/service_fixture.hpp"

namespace tunewick::daemon::api {
namespace {

using test_api::ApiTest;
using test_api::body_of;
using test_api::kTooLarge;
using test_api::Wire;

using namespace std::chrono_literals;

// A folder of its own for each test, removed after it.
class SpoolFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() / ("spool-" + random_hex32());
    std::filesystem::create_directories(folder);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }
  std::size_t files_left() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()));
  }
  std::filesystem::path folder;
};

TEST_F(SpoolFolder, TheBodyIsInAFileOfItsOwnUntilTheSpoolEnds) {
  std::filesystem::path path;
  {
    Spool spool;
    ASSERT_TRUE(spool.open(folder));
    path = spool.path();
    EXPECT_EQ(path.parent_path(), folder);
    EXPECT_TRUE(path.filename().string().starts_with(".upload-")) << path;
    EXPECT_EQ(path.extension(), ".part");
    ASSERT_TRUE(spool.write("RIFF"));
    ASSERT_TRUE(spool.write("WAVE"));
    ASSERT_TRUE(spool.close());
    EXPECT_EQ(test_support::slurp(path), "RIFFWAVE");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(files_left(), 0u);
}

TEST_F(SpoolFolder, AFileMovedAwayStaysWhereItWent) {
  const std::filesystem::path kept = folder / "kept";
  {
    Spool spool;
    ASSERT_TRUE(spool.open(folder));
    ASSERT_TRUE(spool.write("RIFF"));
    ASSERT_TRUE(spool.close());
    std::filesystem::rename(spool.path(), kept);
  }
  EXPECT_EQ(test_support::slurp(kept), "RIFF");
  EXPECT_EQ(files_left(), 1u);
}

TEST_F(SpoolFolder, DiscardRemovesAFileStillOpen) {
  Spool spool;
  ASSERT_TRUE(spool.open(folder));
  ASSERT_TRUE(spool.write("half a bo"));
  spool.discard();
  EXPECT_TRUE(spool.path().empty());
  EXPECT_EQ(files_left(), 0u);
}

TEST_F(SpoolFolder, AFolderThatIsGoneFailsTheOpen) {
  Spool spool;
  EXPECT_FALSE(spool.open(folder / "missing"));
  EXPECT_TRUE(spool.path().empty());
}

// Uploads written to a file as they arrive, as the service runs.
class SpooledUpload : public ApiTest {
 protected:
  void SetUp() override {
    upload_folder = std::filesystem::temp_directory_path() / ("spool-" + random_hex32());
    std::filesystem::create_directories(upload_folder);
    ApiTest::SetUp();
  }
  void TearDown() override {
    ApiTest::TearDown();
    std::filesystem::remove_all(upload_folder);
  }
  std::size_t files_left() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(upload_folder),
                                                  std::filesystem::directory_iterator()));
  }
};

TEST_F(SpooledUpload, TheRouteReadsTheBodyFromAFileThatIsGoneAfterTheReply) {
  std::string in_memory, on_disk;
  route = [&](const Request& r) {
    in_memory = r.body;
    on_disk = test_support::slurp(r.body_file);
    return Result<Reply>(Reply::json(json::Value()));
  };
  std::string bytes(3'000'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  auto answer = client().Post("/api/library/upload", bytes, "application/octet-stream");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(in_memory.empty());
  EXPECT_EQ(on_disk, bytes);
  EXPECT_EQ(files_left(), 0u);
}

TEST_F(SpooledUpload, AFileTheRouteMovedAwayStaysWhereItWent) {
  const std::filesystem::path kept = upload_folder / "kept";
  route = [&](const Request& r) {
    std::filesystem::rename(r.body_file, kept);
    return Result<Reply>(Reply::json(json::Value()));
  };
  auto answer = client().Post("/api/library/upload", "RIFF", "application/octet-stream");
  ASSERT_TRUE(answer);
  EXPECT_EQ(test_support::slurp(kept), "RIFF");
  EXPECT_EQ(files_left(), 1u);
}

TEST_F(SpooledUpload, ACoverBodyGoesToAFileToo) {
  std::string in_memory, on_disk;
  route = [&](const Request& r) {
    in_memory = r.body;
    on_disk = test_support::slurp(r.body_file);
    return Result<Reply>(Reply::json(json::Value()));
  };
  const std::string picture = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(2'000'000, 'p');
  auto answer = client().Post("/api/sessions/0123456789abcdef0123456789abcdef/cover", picture, "image/png");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(in_memory.empty());
  EXPECT_TRUE(on_disk == picture);
  EXPECT_EQ(files_left(), 0u);
}

TEST_F(SpooledUpload, ABodyThatGrowsPastTheLimitLeavesNoFile) {
  // Chunked, so no declared length warns the server: the limit is found
  // while the body is written.
  auto c = client();
  const int before = routed;
  std::size_t sent = 0;
  auto answer = c.Post(
      "/api/library/upload",
      [&](std::size_t, httplib::DataSink& sink) {
        static const std::string block(1 << 20, 'x');
        if (sent > 310'000'000) {
          sink.done();
          return true;
        }
        sent += block.size();
        return sink.write(block.data(), block.size());
      },
      "application/octet-stream");
  if (answer) {
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->body, R"({"error":"The audio file must be smaller than 300 MB"})");
  }
  EXPECT_EQ(routed.load(), before);
  EXPECT_EQ(files_left(), 0u);
}

// The peak resident memory of a process, in kB.
std::size_t peak_resident_kb(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// The real service, with large bodies arriving on many connections at once:
// the front end writes them to files as they come, so none of them sits in
// its memory, and none is left behind.
class LargeBodies : public test_service::Serve {};

TEST_F(LargeBodies, SixteenCoverBodiesOfThreeHundredMegabytesStayOutOfMemory) {
  auto service = serve("bodies");
  const int port = service->announced_port();
  ASSERT_NE(port, 0) << service->output();
  const std::string song = "0123456789abcdef0123456789abcdef";
  const std::string head = fmt::format("POST /api/sessions/{}/cover HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                       "Content-Type: image/png\r\nConnection: close\r\n", song);
  static const std::string block(1 << 20, 'x');
  std::atomic<int> refused{0}, routed_whole{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 16; ++i) {
    // 300 MB, chunked: no declared length can refuse it, so it is read (to
    // a file) until it passes the cover limit.
    senders.emplace_back([&] {
      Wire wire(port);
      wire.send(head + "Transfer-Encoding: chunked\r\n\r\n");
      const std::string chunk = fmt::format("{:x}\r\n", block.size()) + block + "\r\n";
      for (std::size_t sent = 0; sent < 300'000'000 && !wire.answered(); sent += block.size()) {
        if (!wire.send(chunk)) break;
      }
      const std::string answer = wire.response(30s);
      if (answer.rfind("HTTP/1.1 400", 0) == 0 && body_of(answer) == kTooLarge) ++refused;
    });
    // 30 MB within the limit: read whole, to a file, and routed (to a song
    // that does not exist).
    senders.emplace_back([&] {
      Wire wire(port);
      wire.send(head + "Content-Length: 30000000\r\n\r\n");
      for (std::size_t sent = 0; sent < 30'000'000; sent += 1'000'000) {
        if (!wire.send(std::string_view(block).substr(0, 1'000'000))) break;
      }
      const std::string answer = wire.response(30s);
      if (answer.rfind("HTTP/1.1 400", 0) == 0 && body_of(answer) == fmt::format(R"({{"error":"'{}'"}})", song)) {
        ++routed_whole;
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(refused.load(), 16);
  EXPECT_EQ(routed_whole.load(), 16);
  const std::size_t peak = peak_resident_kb(service->pid());
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, 100u * 1024) << "peak resident memory in kB";
  std::size_t left = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root / "library" / "versions")) {
    left += entry.path().filename().string().rfind(".upload-", 0) == 0;
  }
  EXPECT_EQ(left, 0u) << "no body file is left behind";
  ::kill(service->pid(), SIGTERM);
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
}

}  // namespace
}  // namespace tunewick::daemon::api
