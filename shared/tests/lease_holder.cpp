// A second process that holds a lock of a models folder until its standard
// input closes: "lease" takes the running service's shared lease,
// "activate" the downloader's exclusive lock on the same file, "download" the
// lock of a download in progress. Prints "held" once it holds it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "shared/fetch.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::filesystem::path models = argv[1];
  const std::string what = argv[2];
  std::optional<tunewick::fetch::Lease> lease;
  int fd = -1;
  if (what == "lease") {
    auto taken = tunewick::fetch::model_read_lease(models);
    if (!taken || !*taken) {
      std::printf("%s\n", taken ? "no folder" : taken.error().chain_text().c_str());
      return 1;
    }
    lease = std::move(**taken);
  } else {
    const char* name = what == "activate" ? ".tunewick-models.lock" : ".tunewick-download.lock";
    fd = ::open((models / name).c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      std::printf("busy\n");
      return 1;
    }
  }
  std::printf("held\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
