// What each execution fact of an accepted attempt changes of a version's
// record, and the events it logs, with no store and no disk: a table of
// facts applied in turn to a record in memory. The few facts whose written
// form matters as well (a start, a refused range, the two ends of a run
// that keep or clear a pending stop) stand in the store's table instead,
// which checks what they change and that it reaches the disk.
#include "tunewick/daemon/execution_fact.hpp"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/tests/support.hpp"
#include "tunewick/daemon/event_log.hpp"
#include "tunewick/tests/fact_support.hpp"

namespace tunewick::daemon {
namespace {

using namespace fact_support;
using test_support::js;

// Feeds facts to apply_fact() and checks the change that comes back. Each table row builds its own
// record, applies its earlier facts by carrying the returned job into the next call, and then
// compares the record and the rendered log lines after the fact under test. The facts are text
// whose marks fill() must replace before js() parses them. The single tests after the table cover
// what its rows do not: progress that is kept but not logged, the flag for committed audio, and
// reading a fact's origin without a record.
class ApplyFact : public ::testing::TestWithParam<FactCase> {};

TEST_P(ApplyFact, ChangesTheRecordOrIsRefused) {
  const FactCase& c = GetParam();
  Job job = new_job(kId, c.initial);
  // Set before the earlier facts run, so a pending intent has to survive those as well as the fact
  // under test.
  if (c.intent) job.intent = c.intent;
  std::uint64_t seq = 0;  // of the last event logged so far
  for (const std::string& f : c.before) {
    auto change = apply_fact(job, js(fill(f)));
    // An earlier fact that is refused ends the row here, since the record would not be in the
    // state that the row's expectations assume.
    ASSERT_TRUE(change) << f << ": " << change.error().chain_text();
    job = change->job;
    seq += change->events.size();
  }
  // Both values are taken after the earlier facts, so the checks below measure the one fact under
  // test. The time is a lower bound for a new stamp.
  const std::uint64_t seq_before = job.engine_seq;
  const double before = now();

  auto change = apply_fact(job, js(fill(c.fact)));
  // One comparison covers both results: an accepted fact must read "applied", and a refused one
  // must give exactly the refusal text of the row.
  EXPECT_EQ(change ? "applied" : change.error().chain_text(), fill(c.outcome));

  // A refusal carries no new record, so the checks fall back on the record from before the fact.
  // The expected values of a refused row are therefore those its earlier facts left, such as 48000
  // samples after kRunning.
  const Job& after = change ? change->job : job;
  EXPECT_EQ(after.status.text(), c.status);
  EXPECT_EQ(after.samples, c.samples);
  EXPECT_EQ(saved_text(after), c.saved_status);
  EXPECT_EQ(after.checkpoint, c.checkpoint ? std::optional(fill(c.checkpoint)) : std::nullopt);
  EXPECT_EQ(after.saved_samples, c.saved_samples);
  // The row names the intent once, for before and after; intent_cleared turns the expected value
  // afterwards into none.
  const char* intent = c.intent_cleared ? nullptr : c.intent;
  EXPECT_EQ(after.intent, intent ? std::optional<std::string>(intent) : std::nullopt);
  // Compared with the record just before this fact, not with the 1.0 of new_job(), because an
  // earlier checkpoint may already have moved the stamp.
  EXPECT_EQ(after.updated != job.updated, c.stamped);
  if (c.stamped) {
    EXPECT_GE(after.updated, before);
  }
  // What follows reads the change itself, which a refused fact does not have.
  if (!change) return;
  // An accepted fact moves the record's sequence by one even when it logs nothing, as the
  // checkpoint rows show.
  EXPECT_EQ(after.engine_seq, seq_before + 1);
  EXPECT_FALSE(change->progress);
  std::vector<std::string> lines, expected;
  for (const json::Value& event : change->events) {
    // log_line() adds the id, the number and the record's elapsed time, but an elapsed that the
    // event already carries stays: progress_logged_as_sent keeps its 1.50 and gets no second one.
    // The number is raised first, so the first line after two earlier ones is 3.
    std::string line = log_line(event, after.id, ++seq, after.elapsed);
    // Drops the closing line feed, which the rows leave out.
    lines.push_back(line.substr(0, line.size() - 1));
  }
  for (const std::string& l : c.logged) expected.push_back(fill(l));
  EXPECT_EQ(lines, expected);
}

// Fields a row leaves out are still checked, against the defaults of FactCase: no samples, no
// checkpoint, no intent, no new stamp. Designated initializers must keep the order in which
// FactCase declares its fields. Rows built on kRunning start with 48000 committed samples: audio
// from 48000 to 96000 joins on, 48000 to 48000 is an accepted empty range, and a start at 0 or an
// end at 47999 is refused. A checkpoint at 24000 is refused for the same record, and a run that
// ends as complete or paused with no checkpoint becomes failed.
INSTANTIATE_TEST_SUITE_P(
    Table, ApplyFact,
    ::testing::Values(
        FactCase{.name = "started_without_seed_logs_null",
                 .fact = started(1, ""),
                 .outcome = "applied",
                 .status = "running",
                 .logged = {R"({"event":"status","status":"running","seed":null,"id":"@J","seq":1,"elapsed":0.0})"}},
        FactCase{.name = "started_while_preparing",
                 .fact = started(1, ""),
                 .outcome = "applied",
                 .status = "running",
                 .logged = {R"({"event":"status","status":"running","seed":null,"id":"@J","seq":1,"elapsed":0.0})"},
                 .initial = "preparing"},
        FactCase{.name = "unknown_kind_refused",
                 .fact = R"({"kind":"wobble","job":"@J","attempt":"@A","sequence":1})",
                 .outcome = "Unknown execution fact",
                 .status = "dispatching"},
        FactCase{.name = "missing_kind_refused",
                 .fact = R"({"job":"@J","attempt":"@A","sequence":1})",
                 .outcome = "Unknown execution fact",
                 .status = "dispatching"},
        FactCase{.name = "kind_not_text_refused",
                 .fact = R"({"kind":["started"],"job":"@J","attempt":"@A","sequence":1})",
                 .outcome = "Unknown execution fact",
                 .status = "dispatching"},
        // Committed audio.
        FactCase{.name = "audio_ranges_join",
                 .before = kRunning,
                 .fact = audio(3, 48000, 96000),
                 .outcome = "applied",
                 .status = "running",
                 .samples = 96000,
                 .logged = {R"({"event":"audio","start":48000,"end":96000,"id":"@J","seq":3,"elapsed":0.0})"}},
        FactCase{.name = "audio_overlap_refused",
                 .before = kRunning,
                 .fact = audio(3, 0, 96000),
                 .outcome = "Invalid committed audio range",
                 .status = "running",
                 .samples = 48000},
        FactCase{.name = "audio_ending_before_start_refused",
                 .before = kRunning,
                 .fact = audio(3, 48000, 47999),
                 .outcome = "Invalid committed audio range",
                 .status = "running",
                 .samples = 48000},
        FactCase{.name = "audio_without_start_refused",
                 .before = kRunning,
                 .fact = progress(3, R"({"event":"audio","end":96000})"),
                 .outcome = "Invalid committed audio range",
                 .status = "running",
                 .samples = 48000},
        FactCase{.name = "audio_empty_range",
                 .before = kRunning,
                 .fact = audio(3, 48000, 48000),
                 .outcome = "applied",
                 .status = "running",
                 .samples = 48000,
                 .logged = {R"({"event":"audio","start":48000,"end":48000,"id":"@J","seq":3,"elapsed":0.0})"}},
        // Checkpoints.
        FactCase{.name = "checkpoint_commits_without_event",
                 .before = kRunning,
                 .fact = checkpoint(3, 48000),
                 .outcome = "applied",
                 .status = "running",
                 .samples = 48000,
                 .saved_status = "running",
                 .checkpoint = "compute-@A.npz",
                 .saved_samples = 48000,
                 .stamped = true},
        FactCase{.name = "checkpoint_without_status_keeps_the_records",
                 .before = kRunning,
                 .fact = checkpoint(3, 48000, ""),
                 .outcome = "applied",
                 .status = "running",
                 .samples = 48000,
                 .saved_status = "running",
                 .checkpoint = "compute-@A.npz",
                 .saved_samples = 48000,
                 .stamped = true},
        FactCase{.name = "checkpoint_keeps_the_workers_status",
                 .before = kRunning,
                 .fact = checkpoint(3, 48000, R"(,"status":"pausing")"),
                 .outcome = "applied",
                 .status = "running",
                 .samples = 48000,
                 .saved_status = "pausing",
                 .checkpoint = "compute-@A.npz",
                 .saved_samples = 48000,
                 .stamped = true},
        FactCase{.name = "checkpoint_of_another_attempt_refused",
                 .before = kRunning,
                 .fact = checkpoint(3, 48000, "", "compute-ffffffffffffffffffffffffffffffff.npz"),
                 .outcome = "Invalid checkpoint reference",
                 .status = "running",
                 .samples = 48000},
        FactCase{.name = "checkpoint_short_of_the_audio_refused",
                 .before = kRunning,
                 .fact = checkpoint(3, 24000),
                 .outcome = "Checkpoint does not match committed audio",
                 .status = "running",
                 .samples = 48000},
        FactCase{.name = "checkpoint_without_samples_refused",
                 .before = kRunning,
                 .fact = R"({"kind":"checkpoint","job":"@J","attempt":"@A","sequence":3,"file":"compute-@A.npz"})",
                 .outcome = "Checkpoint does not match committed audio",
                 .status = "running",
                 .samples = 48000},
        // Ends of a run.
        FactCase{.name = "complete_without_checkpoint_fails",
                 .before = kRunning,
                 .fact = finished(3, "complete"),
                 .outcome = "applied",
                 .status = "failed",
                 .samples = 48000,
                 .logged = {R"({"event":"status","status":"failed","samples":48000,"id":"@J","seq":3,"elapsed":0.0})"}},
        FactCase{.name = "paused_keeps_a_pending_stop",
                 .before = {started(1), audio(2, 0, 48000), checkpoint(3, 48000, R"(,"status":"paused")")},
                 .fact = finished(4, "paused"),
                 .outcome = "applied",
                 .status = "paused",
                 .samples = 48000,
                 .saved_status = "paused",
                 .logged = {R"({"event":"status","status":"paused","samples":48000,"id":"@J","seq":3,"elapsed":0.0})"},
                 .checkpoint = "compute-@A.npz",
                 .saved_samples = 48000,
                 .intent = "stop"},
        FactCase{.name = "paused_without_checkpoint_fails",
                 .before = kRunning,
                 .fact = finished(3, "paused"),
                 .outcome = "applied",
                 .status = "failed",
                 .samples = 48000,
                 .logged = {R"({"event":"status","status":"failed","samples":48000,"id":"@J","seq":3,"elapsed":0.0})"},
                 .intent = "stop",
                 .intent_cleared = true},
        // Progress events.
        FactCase{.name = "progress_logged_as_sent",
                 .before = {started(1)},
                 .fact = progress(2, R"({"event":"plan","text":"x","bpm":120,"elapsed":1.50})"),
                 .outcome = "applied",
                 .status = "running",
                 .logged = {R"({"event":"plan","text":"x","bpm":120,"elapsed":1.50,"id":"@J","seq":2})"}},
        FactCase{.name = "null_data_logs_a_bare_event",
                 .before = {started(1)},
                 .fact = progress(2, "null"),
                 .outcome = "applied",
                 .status = "running",
                 .logged = {R"({"id":"@J","seq":2,"elapsed":0.0})"}},
        FactCase{.name = "data_not_an_object_refused",
                 .before = {started(1)},
                 .fact = progress(2, "[1,2]"),
                 .outcome = "Invalid progress data",
                 .status = "running"},
        FactCase{.name = "elapsed_never_decreases",
                 .before = {started(1, R"(,"seed":7,"elapsed":5)")},
                 .fact = progress(2, R"({"event":"stage_end"})", R"(,"elapsed":3)"),
                 .outcome = "applied",
                 .status = "running",
                 .logged = {R"({"event":"stage_end","id":"@J","seq":2,"elapsed":5.0})"}},
        FactCase{.name = "negative_elapsed_ignored",
                 .before = {started(1, R"(,"seed":7,"elapsed":5)")},
                 .fact = progress(2, R"({"event":"stage_end"})", R"(,"elapsed":-1)"),
                 .outcome = "applied",
                 .status = "running",
                 .logged = {R"({"event":"stage_end","id":"@J","seq":2,"elapsed":5.0})"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Generation progress comes many times a second: it moves the record's
// sequence and computing time, is kept as it came, and logs nothing.
TEST(ApplyFact, GenerationProgressIsKeptAndNotLogged) {
  // The start has sequence 1 and no elapsed time, so the 2 and the 9.0 expected below come from
  // the progress fact alone.
  const Job running = apply_fact(new_job(kId, "dispatching"), js(fill(started(1))))->job;
  auto change =
      apply_fact(running, js(fill(progress(2, R"({"event":"generation_progress","step":3})", R"(,"elapsed":9)"))));
  ASSERT_TRUE(change) << change.error().chain_text();
  // Stops the test before the next line reads through an empty value.
  ASSERT_TRUE(change->progress);
  // What is kept is the fact's data alone; the elapsed time stands beside the data in the fact and
  // goes to the record instead.
  EXPECT_EQ(change->progress->dump(), R"({"event":"generation_progress","step":3})");
  EXPECT_TRUE(change->events.empty());
  EXPECT_FALSE(change->committed_audio);
  EXPECT_EQ(change->job.engine_seq, 2u);
  EXPECT_EQ(change->job.elapsed, 9.0);
  EXPECT_EQ(change->job.status.text(), "running");
}

// Only a fact that moves the committed audio ends the generation progress
// that pages show.
TEST(ApplyFact, OnlyAudioCommits) {
  // The record is const and each call below starts from it afresh, which is why four different
  // facts can all carry sequence 2.
  const Job running = apply_fact(new_job(kId, "dispatching"), js(fill(started(1))))->job;
  EXPECT_TRUE(apply_fact(running, js(fill(audio(2, 0, 4800))))->committed_audio);
  // An empty range adds no samples and still sets the flag, so the flag follows the audio event
  // and not a growth in samples.
  EXPECT_TRUE(apply_fact(running, js(fill(audio(2, 0, 0))))->committed_audio);
  // An audio fact is also of kind "progress", so the event inside the data decides, not the kind
  // of the fact.
  EXPECT_FALSE(apply_fact(running, js(fill(progress(2, R"({"event":"stage_end"})"))))->committed_audio);
  // The samples must be 0 here to match a record with no audio yet; another count would be
  // refused, as in the table's checkpoint_short_of_the_audio_refused.
  EXPECT_FALSE(apply_fact(running, js(fill(checkpoint(2, 0))))->committed_audio);
}

TEST(FactOrigin, ReadsWhoseFactItIs) {
  // No record is involved, so a sequence of 4 with no facts before it is fine here.
  const json::Value fact = js(fill(started(4)));
  const FactOrigin origin = fact_origin(fact);
  EXPECT_EQ(origin.job, kId);
  EXPECT_EQ(origin.attempt, kAttempt);
  EXPECT_EQ(origin.sequence, 4u);

  // Members of the wrong type are read as absent rather than converted: the number 7 does not
  // become the text "7", and -1 gives 0 instead of wrapping round to a huge unsigned number.
  const FactOrigin odd = fact_origin(js(R"({"job":7,"attempt":null,"sequence":-1})"));
  EXPECT_FALSE(odd.job);
  EXPECT_FALSE(odd.attempt);
  EXPECT_EQ(odd.sequence, 0u);
}

}  // namespace
}  // namespace tunewick::daemon
