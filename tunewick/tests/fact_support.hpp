// One version and the execution facts of its attempt, as the tests of the
// song store and of applying facts write them: the facts are text with @J
// for the version id and @A for its attempt, filled in by fill().
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "shared/tests/support.hpp"
#include "tunewick/daemon/job_record.hpp"

namespace tunewick::daemon::fact_support {

inline const std::string kId = "0123456789abcdef0123456789abcdef";
inline const std::string kAttempt = "fedcba9876543210fedcba9876543210";
inline const std::string kOther = "ffffffffffffffffffffffffffffffff";

// Replaces @J with the version id and @A with its attempt.
inline std::string fill(std::string text) {
  for (auto [mark, value] : {std::pair{"@J", kId}, std::pair{"@A", kAttempt}}) {
    for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, 2, value);
  }
  return text;
}

inline Job new_job(const std::string& id = kId, const char* status = "queued") {
  Job job;
  job.id = id;
  job.status = SongStatus::read(status);
  job.options = test_support::js(R"({"caption":"rain on glass"})");
  job.input = json::Value::object();
  job.attempt = kAttempt;
  job.group_key = "g";
  job.capacity = 1;
  job.updated = 1.0;
  return job;
}

inline std::string started(int seq, const char* extra = R"(,"seed":7)") {
  return fmt::format(R"({{"kind":"started","job":"@J","attempt":"@A","sequence":{}{}}})", seq, extra);
}
inline std::string progress(int seq, std::string_view data, std::string_view extra = "") {
  return fmt::format(R"({{"kind":"progress","job":"@J","attempt":"@A","sequence":{},"data":{}{}}})", seq, data, extra);
}
inline std::string audio(int seq, std::uint64_t start, std::uint64_t end) {
  return progress(seq, fmt::format(R"({{"event":"audio","start":{},"end":{}}})", start, end));
}
inline std::string checkpoint(int seq, std::uint64_t samples, const char* status = R"(,"status":"running")",
                              const char* file = "compute-@A.npz") {
  return fmt::format(R"({{"kind":"checkpoint","job":"@J","attempt":"@A","sequence":{},"file":"{}","samples":{}{}}})",
                     seq, file, samples, status);
}
inline std::string finished(int seq, const char* outcome) {
  return fmt::format(R"({{"kind":"finished","job":"@J","attempt":"@A","sequence":{},"outcome":"{}"}})", seq, outcome);
}

inline const std::vector<std::string> kRunning = {started(1), audio(2, 0, 48000)};
inline const std::vector<std::string> kCheckpointed = {started(1), audio(2, 0, 48000), checkpoint(3, 48000)};

// A row of the fact tables: a version, the facts applied to it first, the
// fact under test and what the version is afterwards.
struct FactCase {
  const char* name = "";
  std::vector<std::string> before = {};  // facts applied first
  std::string fact = "";
  std::string outcome = "";  // "applied", "ignored" (by the store) or the refusal
  const char* status = "";   // afterwards
  std::uint64_t samples = 0;
  std::string saved_status = "";
  // The lines the fact's events become in the log, numbered on from the
  // events of the facts before it.
  std::vector<std::string> logged = {};
  const char* checkpoint = nullptr;  // afterwards, with @A
  std::uint64_t saved_samples = 0;
  const char* intent = nullptr;  // before, and afterwards unless cleared
  bool intent_cleared = false;
  const char* initial = "dispatching";
  bool stamped = false;  // `updated` moved to the time of the fact
};
inline void PrintTo(const FactCase& c, std::ostream* os) { *os << c.name; }

// The saved status as session.json writes it: "" for none.
inline std::string saved_text(const Job& job) {
  return job.saved_status ? std::string(job.saved_status->text()) : "";
}

}  // namespace tunewick::daemon::fact_support
