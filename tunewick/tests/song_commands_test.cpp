// The song commands as a user runs them, against the real service in the
// background with the real model worker and the tiny model processes: make,
// follow, save, list, show, export, score, edit, retake, upload and plan;
// pause, stop, resume and Ctrl-C; and what fails before any service starts.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <future>

#include "shared/tests/runtime_support.hpp"
#include "tunewick/tests/cli_support.hpp"
#include "tunewick/tests/terminal_screen.hpp"

namespace tunewick::test_cli {
namespace {

using test_service::parse;
using test_service::str;
using test_support::occurrences;

// Each test starts the service itself and SetUp does not, because two of the tests check that
// failing commands start none.
class Songs : public Cli {
 protected:
  // A service with the tiny models; `slow` makes the music stage take its time.
  void start_service(bool slow = false) { start_service_with(slow ? R"({"delay": {"music": 0.01}})" : ""); }

  // A service whose tiny language model is made with `lm` (its settings as
  // JSON; empty for the defaults).
  void start_service_with(const std::string& lm) {
    std::vector<std::string> args = service_start();
    if (!lm.empty()) {
      // The fixture's commands.json is left as it is: the changed commands go to a file of their
      // own, lm.json, and the service is pointed at that one.
      json::Value commands = parse(slurp(root / "commands.json"));
      // Element 2 of the command is the settings text of the tiny model. argv is a separate value,
      // so it has to be set back into commands before the dump.
      json::Value argv = commands["lm"];
      (*argv.as_array())[2] = lm;
      commands.set("lm", argv);
      std::ofstream(root / "lm.json") << commands.dump();
      // Replaces the element after "--commands", so the arguments from service_start must hold
      // that option followed by a value.
      args[std::find(args.begin(), args.end(), "--commands") - args.begin() + 1] = (root / "lm.json").string();
    }
    // The service runs in the background, so its own log is added to the message; the command's
    // output alone may not tell why it did not start.
    const Ran started = run("service-start", args);
    ASSERT_EQ(started.code, 0) << started.err << log();
  }

  fs::path work() const { return root / "work"; }

  json::Value song(const std::string& id) { return test_service::get_json(port, "/api/sessions/" + id); }

  // Waits until the service works on a song; its id.
  std::string running_song() {
    // A current song is not enough, its status must be "running" too. The outcome of the wait is
    // not reported: after 60 seconds the last id read is returned, empty if there was no current
    // song, so callers check for that.
    std::string id;
    test_support::eventually(
        [&] {
          id = str(test_service::get_json(port, "/api/info")["current"]);
          return !id.empty() && str(song(id)["status"]) == "running";
        },
        60s);
    return id;
  }
};

TEST_F(Songs, ASongIsMadeSavedListedAndExported) {
  start_service();
  const Ran made = run("run", {"run", "a bright test song", "--duration", "6", "--abc", "--json", "-o", "song.flac"});
  ASSERT_EQ(made.code, 0) << made.err;
  // With --json standard output holds the result alone, while the progress checked below goes to
  // standard error. That is why the output can be parsed whole.
  const json::Value result = parse(made.out);
  const std::string id = str(result["id"]);
  // The full id has 32 characters. Messages and lists show the first 8, which is why the tests
  // keep cutting it with substr(0, 8).
  ASSERT_EQ(id.size(), 32u) << made.out;
  // The program reports resolved absolute paths. canonical needs the file to exist, so the
  // comparison also fails when nothing was written.
  EXPECT_EQ(str(result["file"]), fs::canonical(work() / "song.flac").string());
  EXPECT_EQ(str(result["format"]), "flac");
  EXPECT_EQ(result["seconds"].dump(), "6");
  // No score path was given: the score goes beside the audio under the same name, song.flac giving
  // song.abc.
  EXPECT_EQ(str(result["score_file"]), fs::canonical(work() / "song.abc").string());
  EXPECT_EQ(str(result["score_format"]), "abc");
  EXPECT_TRUE(result["plan"].is_object() && result["plan"].size() > 0);
  // A FLAC stream opens with these four bytes, so this tells real audio from an empty or wrongly
  // encoded file.
  EXPECT_EQ(slurp(work() / "song.flac").substr(0, 4), "fLaC");
  EXPECT_EQ(slurp(work() / "song.abc"), "X:1\nM:4/4\nK:C\nCDEF|GABc|\n") << "the score alone, no closing marker";
  EXPECT_NE(made.err.find(fmt::format("Song {}: a bright test song", id.substr(0, 8))), std::string::npos) << made.err;
  EXPECT_NE(made.err.find("Plan: {"), std::string::npos) << made.err;
  EXPECT_NE(made.err.find("Audio: 6.0 s"), std::string::npos) << made.err;

  const Ran listed = run("list", {"list"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_TRUE(listed.out.starts_with("ID         TITLE                LENGTH   STATUS     MODIFIED\n")) << listed.out;
  // Of the last column just the "20" is matched, as the rest depends on when the test runs.
  EXPECT_NE(listed.out.find(id.substr(0, 8) + "   a bright test song   0:06     complete   20"), std::string::npos)
      << listed.out;

  // The song is found by its title, whatever the case of the letters.
  const Ran shown = run("show", {"show", "A BRIGHT test song"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  // The 2 bar lines are the two "|" in "CDEF|GABc|".
  EXPECT_TRUE(shown.out.starts_with(fmt::format("Title      a bright test song\nID         {}\nStatus     complete\n"
                                                "Length     0:06\nPlan       bpm 100, keyscale C major, timesignature 4, "
                                                "duration 6\nScore      yes, 2 bar lines\n\nDescription\n  a bright test song\n",
                                                id)))
      << shown.out;
  // Five characters of the id are enough to name the song. The score in the JSON has no newline at
  // its end, while the .abc file has one.
  const Ran score_only = run("show-score", {"show", id.substr(0, 5), "--score", "--json"});
  EXPECT_EQ(parse(score_only.out).dump(), R"({"score":"X:1\nM:4/4\nK:C\nCDEF|GABc|"})") << score_only.err;

  // The format comes from the file name here. Each of the three exports also writes the score, and
  // all three times it is out/x.abc, since only the extension of the audio changes.
  for (const char* format : {"wav", "mp3", "flac"}) {
    const std::string file = fmt::format("out/x.{}", format);
    const Ran exported = run(fmt::format("export-{}", format), {"export", id, "-o", file});
    ASSERT_EQ(exported.code, 0) << exported.err;
    EXPECT_EQ(exported.out, fmt::format("Audio  {}\nScore  {}\n", fs::canonical(work() / file).string(),
                                        fs::canonical(work() / "out" / "x.abc").string()));
  }
  EXPECT_EQ(slurp(work() / "out/x.wav").substr(0, 4), "RIFF");
  // An MP3 file opens with an ID3 tag or directly with a frame, whose first byte is 0xff. The mask
  // is needed where char is signed: the byte would otherwise be -1 and not equal 0xff.
  EXPECT_TRUE(slurp(work() / "out/x.mp3").starts_with("ID3") || (slurp(work() / "out/x.mp3")[0] & 0xff) == 0xff);
  EXPECT_EQ(slurp(work() / "out/x.flac").substr(0, 4), "fLaC");
  // Tagged with the title, as a music library reads it: a Vorbis comment, an ID3v2 title frame.
  EXPECT_NE(slurp(work() / "out/x.flac").find("title=a bright test song"), std::string::npos);
  EXPECT_TRUE(slurp(work() / "out/x.mp3").starts_with("ID3\x03")) << "an ID3v2.3 tag first";
  EXPECT_NE(slurp(work() / "out/x.mp3").find("TIT2"), std::string::npos);
  for (const auto& entry : fs::directory_iterator(work() / "out")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "no temporary file is left";
  }

  // Standard output is a file here: without --output the audio itself goes there.
  const Ran piped = run("export-pipe", {"export", id});
  ASSERT_EQ(piped.code, 0) << piped.err;
  // With neither a file nor a format named, FLAC is what comes out, and the next line requires the
  // same bytes as in the exported file.
  EXPECT_EQ(piped.out.substr(0, 4), "fLaC");
  EXPECT_EQ(piped.out, slurp(work() / "out/x.flac"));
  // With --json a file named after the title takes it.
  const Ran named = run("export-json", {"export", id, "--json", "--format", "wav"});
  ASSERT_EQ(named.code, 0) << named.err;
  EXPECT_EQ(str(parse(named.out)["file"]), fs::canonical(work() / "a bright test song.wav").string());

  // Without --format the extension decides, and the message quotes it: 'ogg' for the first and ''
  // for the name that has none.
  for (const auto& [file, extension] : {std::pair<std::string, std::string>{"song.ogg", "ogg"}, {"song", ""}}) {
    const Ran unknown = run("export-" + extension, {"export", id, "-o", file});
    EXPECT_EQ(unknown.code, 1);
    EXPECT_TRUE(unknown.err.ends_with(fmt::format("Error: Unknown audio format '{}': use flac, mp3 or wav\n", extension)))
        << unknown.err;
  }

  const Ran same = run("export-same", {"export", id, "-o", "same.flac", "--score-format", "abc", "--score-output", "same.flac"});
  EXPECT_EQ(same.code, 1);
  // Progress is printed before the failure, so the text is cut at the last "Error: " before it is
  // compared.
  EXPECT_EQ(same.err.substr(same.err.rfind("Error: ")), "Error: Audio and score output paths must be different\n");
  EXPECT_TRUE(fs::exists(work() / "same.flac")) << "the audio was written first and stays";
}

TEST_F(Songs, ScoresEditsRetakesUploadsAndPlans) {
  start_service();
  const Ran made = run("run", {"run", "a song to change", "--duration", "5", "--abc", "--json", "-o", "first.flac"});
  ASSERT_EQ(made.code, 0) << made.err;
  const std::string id = str(parse(made.out)["id"]);
  // The commands below are given this short form, so they also test that it is enough to find the
  // song.
  const std::string prefix = id.substr(0, 8);

  const Ran abc = run("score", {"score", prefix});
  ASSERT_EQ(abc.code, 0) << abc.err;
  EXPECT_EQ(abc.out, "X:1\nM:4/4\nK:C\nCDEF|GABc|\n");
  const Ran midi = run("score-midi", {"score", prefix, "--format", "midi"});
  ASSERT_EQ(midi.code, 0) << midi.err;
  // ABC text went to standard output above, but MIDI is binary: without -o it is saved in the
  // working folder under the name the song was called by, and the path is printed.
  EXPECT_EQ(midi.out, fs::canonical(work() / (prefix + ".mid")).string() + "\n");
  // The marker that opens a standard MIDI file.
  EXPECT_EQ(slurp(work() / (prefix + ".mid")).substr(0, 4), "MThd");
  // The converter beside the program makes MusicXML.
  const Ran xml = run("score-xml", {"score", prefix, "-o", "scores/s.musicxml", "--json"});
  ASSERT_EQ(xml.code, 0) << xml.err;
  const json::Value document = parse(xml.out);
  EXPECT_EQ(str(document["format"]), "musicxml");
  EXPECT_EQ(str(document["source"]), "song");
  EXPECT_NE(slurp(str(document["file"])).find("<score-partwise"), std::string::npos);
  // "-" stands for standard output, which --json needs for itself, so the two are refused
  // together.
  const Ran mixed = run("score-mixed", {"score", prefix, "-o", "-", "--json"});
  EXPECT_EQ(mixed.code, 1);
  EXPECT_NE(mixed.err.find("Use a score file with --json; stdout cannot contain both score data and JSON"),
            std::string::npos);

  const Ran nothing = run("edit-nothing", {"edit", prefix});
  EXPECT_EQ(nothing.code, 1);
  EXPECT_NE(nothing.err.find("Nothing to change: give --title, --description, --lyrics or --lyrics-file"),
            std::string::npos);
  // The title holds a terminal control sequence that clears the screen. The service must keep it
  // unchanged, as checked below, while the command's answer gives the short id and leaves the
  // title out.
  const Ran edited = run("edit", {"edit", prefix, "--title", "Renamed\x1b[2J song"});
  ASSERT_EQ(edited.code, 0) << edited.err;
  EXPECT_EQ(edited.out, fmt::format("Song {} updated\n", prefix));
  EXPECT_EQ(str(song(id)["song"]["title"]), "Renamed\x1b[2J song");

  // The seed begins with a dash and still has to be read as the value of --seed, not as another
  // option. A retake is a song of its own with a new id; the original stays as it is.
  const Ran retaken = run("retake", {"retake", prefix, "--at", "2", "--seed", "-3", "-o", "retake.flac", "--json"});
  ASSERT_EQ(retaken.code, 0) << retaken.err;
  const std::string version = str(parse(retaken.out)["id"]);
  EXPECT_NE(version, id);
  EXPECT_NE(retaken.err.find(fmt::format("Song {}: {} kept up to 2 s, the rest written again", version.substr(0, 8), prefix)),
            std::string::npos)
      << retaken.err;
  EXPECT_EQ(slurp(work() / "retake.flac").substr(0, 4), "fLaC");

  // first.flac was saved before the song was renamed, so the title read back from it is the old
  // one.
  const Ran uploaded = run("upload", {"upload", (work() / "first.flac").string()});
  ASSERT_EQ(uploaded.code, 0) << uploaded.err;
  // The saved file carries its title tag, which the upload reads back.
  EXPECT_EQ(uploaded.out.size(), 32 + 2 + std::string("a song to change").size() + 1) << uploaded.out;
  EXPECT_TRUE(uploaded.out.ends_with("  a song to change\n")) << uploaded.out;
  const Ran missing = run("upload-missing", {"upload", "nowhere.wav"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("Error: No file at nowhere.wav"), std::string::npos) << missing.err;
  // The device exists, so it is refused for its kind and not as missing. It has to be refused
  // before it is read, as it has no end.
  const Ran device = run("upload-device", {"upload", "/dev/zero"});
  EXPECT_EQ(device.code, 1);
  EXPECT_NE(device.err.find("Error: /dev/zero is not a regular file"), std::string::npos) << device.err;

  const Ran planned = run("plan-from", {"plan", "--from", prefix, "-o", "p.txt"});
  ASSERT_EQ(planned.code, 0) << planned.err;
  EXPECT_EQ(planned.out, "Plan saved: " + fs::canonical(work() / "p.txt").string() + "\n");
  // A plan file opens with a comment naming its song and seed, and the next command shows that
  // such a file is accepted by --plan.
  EXPECT_TRUE(slurp(work() / "p.txt").starts_with(fmt::format("# Plan of song {} (seed ", prefix)));
  // The plan comes from a song of 5 seconds, so the 3 found in the result can only be the command
  // line's.
  const Ran again = run("run-plan", {"run", "--plan", "p.txt", "played from the plan", "--duration", "3", "-o", "p.flac",
                                     "--json"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(parse(again.out)["plan"]["duration"].dump(), "3") << "the command line's duration wins";

  // A plan made by the service without music.
  const Ran fresh = run("plan", {"plan", "only a plan"});
  ASSERT_EQ(fresh.code, 0) << fresh.err;
  // The plan text is the command's output and goes to standard output; the notice "Planning song"
  // goes to standard error, so a redirected plan stays free of it.
  EXPECT_TRUE(fresh.out.starts_with("# Plan of song ")) << fresh.out;
  EXPECT_TRUE(fresh.out.ends_with("timesignature: 4\n")) << fresh.out;
  EXPECT_NE(fresh.err.find("Planning song "), std::string::npos);
  // Kept in the library, and listed as what it is.
  const std::string plan_id = fresh.out.substr(std::string("# Plan of song ").size(), 8);
  const Ran listed = run("list", {"list"});
  // The leading newline ties the id to the start of a row. The position is used to cut the row
  // out, so the check after it has to be fatal.
  const std::size_t row = listed.out.find("\n" + plan_id + "   only a plan ");
  ASSERT_NE(row, std::string::npos) << listed.out;
  // row points at the newline before the row, hence the search for its end from row + 1. Cutting
  // out the single row makes sure that "plan" and "0:00" belong to this song and not to another.
  EXPECT_NE(listed.out.substr(row, listed.out.find('\n', row + 1) - row).find("   0:00     plan       20"),
            std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("   complete   20"), std::string::npos) << "songs with audio stay complete\n" << listed.out;
}

// The tiny model is told to fail on the word "doomed", so the description decides the outcome: "a
// doomed song" fails and "a fine song", made later by the same service, does not.
TEST_F(Songs, AFailedSongShowsWhyItFailed) {
  start_service_with(R"({"fail": "doomed"})");
  const std::string reason = "tiny language model failed on doomed";
  const Ran made = run("run", {"run", "a doomed song", "--duration", "5", "-o", "doomed.flac"});
  EXPECT_EQ(made.code, 1);
  EXPECT_TRUE(made.err.ends_with("Error: " + reason + "\n")) << made.err;
  EXPECT_FALSE(fs::exists(work() / "doomed.flac"));

  const Ran shown = run("show", {"show", "a doomed song"});
  // Showing a failed song is itself a success; the failure is in the text, not in the exit code.
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_NE(shown.out.find("\nStatus     failed\nLength     0:00\nError      " + reason + "\n"), std::string::npos)
      << shown.out;
  const Ran as_json = run("show-json", {"show", "a doomed song", "--json"});
  ASSERT_EQ(as_json.code, 0) << as_json.err;
  const json::Value details = parse(as_json.out);
  EXPECT_EQ(str(details["status"]), "failed");
  EXPECT_EQ(str(details["error"]), reason);
  EXPECT_EQ(str(song(str(details["id"]))["error"]), reason) << "the song's own document names it for every client";

  // A song that did not fail has no error to show.
  const Ran fine = run("run-fine", {"run", "a fine song", "--duration", "2", "--json", "-o", "fine.flac"});
  ASSERT_EQ(fine.code, 0) << fine.err;
  const std::string id = str(parse(fine.out)["id"]);
  // The member has to be absent, not just empty.
  EXPECT_EQ(song(id).find("error"), nullptr);
  EXPECT_EQ(run("show-fine", {"show", id}).out.find("Error"), std::string::npos);
}

TEST_F(Songs, AnExportWritesThroughDevicesAndFifosAndFollowsLinks) {
  start_service();
  const Ran made = run("run", {"run", "a song to send", "--duration", "2", "--json", "-o", "made.flac"});
  ASSERT_EQ(made.code, 0) << made.err;
  const std::string id = str(parse(made.out)["id"]);
  // The copy that the exports below are compared with: the same song in the same format has to
  // give the same bytes each time.
  const std::string audio = slurp(work() / "made.flac");
  fs::create_directory(work() / "nodes");

  // A FIFO with a reader gets the audio itself and stays a FIFO.
  const fs::path fifo = work() / "nodes" / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO waits until the other end is opened too, so the reader needs a thread of its
  // own and must be started before the export runs.
  auto reader = std::async(std::launch::async, [&] { return slurp(fifo); });
  // The name has no extension, so the format must be given.
  const Ran piped = run("export-fifo", {"export", id, "-o", "nodes/pipe", "--format", "flac"});
  EXPECT_EQ(piped.code, 0) << piped.err;
  // The reader comes back when the writer closes the FIFO, and then holds all that was written.
  EXPECT_EQ(reader.get(), audio);
  struct stat node {};
  // lstat looks at the name itself and does not open the FIFO, which would wait for a writer.
  ASSERT_EQ(::lstat(fifo.c_str(), &node), 0);
  EXPECT_TRUE(S_ISFIFO(node.st_mode)) << "the FIFO was replaced";

  // Nobody reads: the wait for a reader ends on Ctrl-C.
  auto waiting = start("export-unread", {"export", id, "-o", "nodes/pipe", "--format", "flac"});
  // Gives the command time to reach the FIFO; it shows no sign of waiting there that could be
  // polled for.
  std::this_thread::sleep_for(1s);
  waiting->signal(SIGINT);
  // 130 is 128 plus 2, the number of SIGINT: the usual exit code of a command ended by Ctrl-C.
  EXPECT_EQ(waiting->wait(10s), 130);
  EXPECT_EQ(waiting->err().find("Error"), std::string::npos) << waiting->err();

  // A link is followed: its file gets the audio, the link stays.
  std::ofstream(work() / "nodes" / "real.flac") << "old";
  // The target is relative and is resolved from the folder of the link, nodes, not from the
  // working folder of the command.
  fs::create_symlink("real.flac", work() / "nodes" / "link.flac");
  const Ran linked = run("export-link", {"export", id, "-o", "nodes/link.flac"});
  EXPECT_EQ(linked.code, 0) << linked.err;
  EXPECT_EQ(slurp(work() / "nodes" / "real.flac"), audio);
  EXPECT_TRUE(fs::is_symlink(work() / "nodes" / "link.flac"));

  // A full device reports its error and stays a device.
  const fs::path full = work() / "nodes" / "full";
  // On Linux the character device 1, 7 is the one whose writes fail with "No space left on
  // device". Making a node takes privileges, so for an ordinary user the test ends here and is
  // reported as skipped, although the FIFO and link checks have run.
  if (::mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) GTEST_SKIP() << "this user cannot make device nodes";
  const Ran failed = run("export-full", {"export", id, "-o", "nodes/full", "--format", "flac"});
  EXPECT_EQ(failed.code, 1);
  // The message names the path as it was given, and comes on a line of its own after the progress.
  EXPECT_TRUE(failed.err.ends_with("\nError: Cannot write nodes/full: No space left on device\n")) << failed.err;
  ASSERT_EQ(::lstat(full.c_str(), &node), 0);
  EXPECT_TRUE(S_ISCHR(node.st_mode)) << "the device node was replaced";
}

TEST_F(Songs, WhatFailsBeforeAnyServiceStarts) {
  // Above the 300 that the message gives as the upper end, so the plan file is refused when it is
  // read.
  std::ofstream(work() / "bad.txt") << "bpm: 400\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;
  };
  // pause and stop have nothing to act on without a service, so they say so and do not start one.
  // The other cases are mistakes in the arguments: 201 is one past the last example, "inf" is read
  // as a number but is not finite, and empty lyrics do not replace a description.
  const Case cases[] = {
      {"pause", {"pause"}, fmt::format("No Tunewick service answers at {}; no song was changed.", address)},
      {"stop", {"stop", "abc"}, fmt::format("No Tunewick service answers at {}; no song was changed.", address)},
      {"plan-file", {"run", "x", "--plan", "bad.txt"}, "bad.txt: bpm must be a number from 0.08 to 300"},
      {"score-to-pipe", {"run", "x", "--score-format", "midi"}, "Set --score-output FILE when audio is written to stdout"},
      {"score-output", {"export", "x", "--score-output", "-"},
       "--score-output needs a file path; stdout is reserved for the audio or result"},
      {"duration", {"run", "x", "--duration", "inf"}, "duration must be finite"},
      {"example", {"run", "--example", "201"}, "No example 201; `tunewick examples` lists them (001 to 200)"},
      {"example-word", {"run", "--example", "seven"}, "No example seven; `tunewick examples` lists them (001 to 200)"},
      {"no-description", {"run", "--lyrics", ""}, "Give a description, or --example ID (see `tunewick examples`)"},
  };
  for (const Case& c : cases) {
    const Ran ran = run(c.name, c.args);
    EXPECT_EQ(ran.code, 1) << c.name;
    // The whole of standard error is compared, so the message is one line with nothing before it.
    EXPECT_EQ(ran.err, "Error: " + c.error + "\n") << c.name;
  }
  EXPECT_FALSE(fs::exists(config() / "service.json")) << "no service was started";

  // The style is matched without regard to case and as part of a name, against the style and its
  // family. So each entry is checked for "Rock" in the two joined together.
  const Ran offline = run("examples", {"examples", "--style", "ROCK", "--json"});
  ASSERT_EQ(offline.code, 0) << offline.err;
  const json::Value kept = parse(offline.out);
  ASSERT_GT(kept.size(), 17u) << "the family Rock and the styles that hold the word";
  for (const json::Value& entry : *kept.as_array()) {
    const std::string both = str(entry["style"]) + " " + str(entry["family"]);
    EXPECT_NE(both.find("Rock"), std::string::npos) << both;
  }
  EXPECT_EQ(run("examples-en", {"examples", "--language", "EN"}).out, "No example matches.\n");
  const Ran table = run("examples-table", {"examples", "--language", "af"});
  EXPECT_TRUE(table.out.starts_with("ID    LANGUAGE   STYLE")) << table.out;
  // The heading and one example make two lines.
  EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), 2) << table.out;
  EXPECT_FALSE(fs::exists(config() / "service.json"));
}

TEST_F(Songs, InputFilesAreReadOnlyAsFarAsTheirContentMayReach) {
  // One byte over the limit of 16384.
  std::ofstream(work() / "long.txt") << std::string(16385, 'a');
  // The two heading lines take 8 bytes, so the file has 2,000,008, over the limit of 2,000,000.
  std::ofstream(work() / "long.abc") << "X:1\nK:C\n" << std::string(2'000'000, 'C');
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;
  };
  // The devices have no end, so a command that read its input to the end before measuring would
  // hang; the refusal shows that reading stops at the limit. The limit goes with the use: 16384
  // bytes for lyrics and captions, 65536 for a plan and 2,000,000 for a score.
  const Case cases[] = {
      {"lyrics-zero", {"run", "x", "--lyrics-file", "/dev/zero"},
       "/dev/zero is larger than 16384 bytes, more than lyrics or a description can take"},
      {"lyrics-long", {"run", "x", "--lyrics-file", "long.txt"},
       "long.txt is larger than 16384 bytes, more than lyrics or a description can take"},
      {"caption-random", {"run", "x", "--plan-caption-file", "/dev/urandom"},
       "/dev/urandom is larger than 16384 bytes, more than lyrics or a description can take"},
      {"score-zero", {"run", "x", "--score", "/dev/zero"}, "/dev/zero is larger than 2000000 bytes, more than a score can take"},
      {"score-long", {"run", "x", "--score", "long.abc"}, "long.abc is larger than 2000000 bytes, more than a score can take"},
      {"plan-random", {"plan", "x", "--plan", "/dev/urandom"},
       "/dev/urandom is larger than 65536 bytes, more than a plan can take"},
  };
  for (const Case& c : cases) {
    const Ran ran = run(c.name, c.args);
    EXPECT_EQ(ran.code, 1) << c.name;
    EXPECT_EQ(ran.err, "Error: " + c.error + "\n") << c.name;
  }
  // What the commands get as standard input from here on. `run` without a lyrics option takes
  // piped input for its lyrics, so the limit must hold there too.
  input = "/dev/zero";
  const Ran piped = run("piped-lyrics", {"run", "x"});
  EXPECT_EQ(piped.code, 1);
  EXPECT_EQ(piped.err, "Error: Standard input is larger than 16384 bytes, more than lyrics or a description can take\n");
  // Put back before the next commands: with the endless input still in place they could be refused
  // for it before they came to wait on the FIFO.
  input = "/dev/null";

  // A FIFO that nobody writes: the wait ends on Ctrl-C, without a message.
  ASSERT_EQ(::mkfifo((work() / "silent").c_str(), 0600), 0);
  // The option is part of the name each command is started under, which keeps the three apart.
  for (const char* option : {"--lyrics-file", "--score", "--plan"}) {
    auto waiting = start(std::string("fifo") + option, {"run", "x", option, "silent"});
    // A command waiting to open the FIFO prints nothing, so there is no sign to poll for and a
    // fixed pause has to do.
    std::this_thread::sleep_for(500ms);
    waiting->signal(SIGINT);
    EXPECT_EQ(waiting->wait(10s), 130) << option;
    EXPECT_EQ(waiting->err(), "") << option;
  }
  EXPECT_FALSE(fs::exists(config() / "service.json")) << "no service was started";
}

TEST_F(Songs, CtrlCStopsTheSongARetakeGoesOn) {
  // The slow music stage leaves time to interrupt the song while it is being made; the same holds
  // for the retake below.
  start_service(true);
  auto command = start("run", {"run", "a long song", "--duration", "90", "-o", "long.flac"});
  const std::string id = running_song();
  ASSERT_FALSE(id.empty()) << log();
  // Once some audio is made, so that a retake has a part to keep.
  ASSERT_TRUE(test_support::eventually(
      [&] {
        // Asks for all events from the start at each try, so an audio event is found however late
        // the polling begins.
        const json::Value page = test_service::get_json(port, fmt::format("/api/sessions/{}/events?since=0", id));
        const json::Array* events = page["events"].as_array();
        // A page without a list of events gives null here, which counts as "not yet" and leads to
        // another try.
        return events && std::any_of(events->begin(), events->end(),
                                     [](const json::Value& e) { return str(e["event"]) == "audio"; });
      },
      60s));
  command->signal(SIGINT);
  EXPECT_EQ(command->wait(60s), 130);
  EXPECT_NE(command->err().find("Stopped song " + id.substr(0, 8)), std::string::npos) << command->err();
  // The command may end before the song's status has changed, so the status is waited for and not
  // read once.
  EXPECT_TRUE(test_support::eventually([&] { return str(song(id)["status"]) == "stopped"; }, 60s));
  // The export comes after the song is finished, so an interrupted run leaves no file.
  EXPECT_FALSE(fs::exists(work() / "long.flac"));
  const Ran exported = run("export-stopped", {"export", id, "-o", "kept.wav"});
  EXPECT_EQ(exported.code, 0) << "what was made is kept: " << exported.err;

  auto retake = start("retake", {"retake", id, "--at", "1", "-o", "r.flac"});
  std::string version;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        // The stopped song may still be named as current for a moment, so the wait is for an id
        // that differs from it.
        version = str(test_service::get_json(port, "/api/info")["current"]);
        return !version.empty() && version != id;
      },
      60s));
  retake->signal(SIGINT);
  EXPECT_EQ(retake->wait(60s), 130);
  // The difference between the two commands: Ctrl-C on `run` stops the song, on `retake` it ends
  // just the waiting. The `stop` below finds the retake still at work.
  EXPECT_EQ(retake->err().find("Stopped song"), std::string::npos);
  // No song is named, so the one being worked on is stopped, and the id in the answer tells which
  // it was.
  const Ran stopped = run("stop", {"stop", "--json"});
  ASSERT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_EQ(str(parse(stopped.out)["id"]), version) << "the retake went on until asked to stop";
  EXPECT_EQ(str(parse(stopped.out)["status"]), "stopped");
}

TEST_F(Songs, APauseFromElsewhereEndsTheWaitAndResumeFinishes) {
  start_service(true);
  auto command = start("run", {"run", "a song to pause", "--duration", "60", "-o", "paused.flac"});
  const std::string id = running_song();
  ASSERT_FALSE(id.empty()) << log();
  // Given without a name, pause takes the running song. The `run` started above is still waiting
  // for that song and has to notice.
  const Ran paused = run("pause", {"pause"});
  ASSERT_EQ(paused.code, 0) << paused.err;
  EXPECT_EQ(paused.out, fmt::format("Song {}: paused\n", id.substr(0, 8)));
  // Ends with 1 and not 130: the wait was cut short from elsewhere, not by Ctrl-C, and the file
  // asked for was not made.
  EXPECT_EQ(command->wait(60s), 1);
  EXPECT_NE(command->err().find(fmt::format("Error: Song {0} was paused. Continue it with `tunewick resume {0}`.",
                                            id.substr(0, 8))),
            std::string::npos)
      << command->err();

  // A paused song is neither running nor queued nor pausing, so there is nothing left for a pause
  // without a name to take.
  const Ran nothing = run("pause-again", {"pause"});
  EXPECT_EQ(nothing.code, 1);
  EXPECT_EQ(nothing.err, "Error: No song is running or queued or pausing; name one\n");

  const Ran resumed = run("resume", {"resume", "-o", "resumed.flac", "--json"});
  ASSERT_EQ(resumed.code, 0) << resumed.err;
  // The same id: resuming goes on with the paused song and does not make another. The command
  // waits for the end and exports, as `run` does.
  EXPECT_EQ(str(parse(resumed.out)["id"]), id);
  EXPECT_EQ(slurp(work() / "resumed.flac").substr(0, 4), "fLaC");
}

// Code points: every cell of these screens holds one.
std::size_t characters(const std::string& text) {
  // In UTF-8 the bytes that continue a character have 10 as their top bits, so masking with 0xC0
  // leaves 0x80 for them and they are not counted. "→" is the bytes E2 86 92 and counts as 1.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

TEST_F(Songs, ThePanelRedrawsInPlaceAtEightyAndTwoHundredColumns) {
  start_service(true);
  for (int width : {80, 200}) {
    std::string command = "cd " + quoted(work().string()) + " && env NO_COLOR=1 TERM=screen";
    // The program is started by a shell inside the terminal and not through run(), so the
    // fixture's environment has to be written into the command.
    for (const auto& [key, value] : env) command += " " + key + "=" + quoted(value);
    // The width is part of the file name, so the second round cannot pass on the file of the
    // first.
    command += " " + quoted(TUNEWICK_PROGRAM) + fmt::format(" run 'a song in a terminal' --duration 20 --abc -o w{}.flac", width);
    TerminalScreen screen(root, width, 50, command);
    ASSERT_TRUE(screen.started());
    std::string shown;
    // While it runs: one panel, its bars as wide as the terminal allows.
    ASSERT_TRUE(test_support::eventually([&] { return (shown = screen.text()).find("Music   ") != std::string::npos &&
                                                      shown.find("tok/s") != std::string::npos; },
                                         60s))
        << "screen:\n" << shown << "\nservice log:\n" << log();
    // A panel printed anew below the old one would leave a second copy of this line on the screen.
    EXPECT_EQ(occurrences(shown, "Timeline: 0 → "), 1u) << shown;
    // The bar does not grow in proportion: 80 columns give 21 cells, but 200 give 30 and not 52.
    const std::string cells = width == 80 ? "21" : "30";
    const std::size_t lane = shown.find("  Music   ");
    // The label "  Music   " is 10 characters long, so the bar begins 10 after it and runs to the
    // next two spaces. It is counted in characters because its cells may take several bytes each.
    const std::string bar = shown.substr(lane + 10, shown.find("  ", lane + 10) - lane - 10);
    EXPECT_EQ(std::to_string(characters(bar)), cells) << shown;
    // The command built above does not print "EXIT=" itself; the mark carries the exit code and
    // shows that the program has ended, so the checks below see the final screen.
    ASSERT_TRUE(test_support::eventually([&] { return (shown = screen.text()).find("EXIT=") != std::string::npos; }, 60s))
        << shown;
    EXPECT_NE(shown.find("EXIT=0"), std::string::npos) << shown;
    EXPECT_NE(shown.find("  PLAN\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("  │ Tempo     100 BPM"), std::string::npos) << shown;
    EXPECT_NE(shown.find("✓ Audio ready  ·  20.0 s audio  ·  "), std::string::npos) << shown;
    // The lane has to reach the full length on the final screen: the last state is drawn too and
    // not left at the frame before it.
    EXPECT_NE(shown.find("20.0 / 20.0 s  100%"), std::string::npos) << shown;
    EXPECT_EQ(occurrences(shown, "Timeline: 0 → "), 1u) << "every frame replaced the one before\n" << shown;
    EXPECT_NE(shown.find("  ↓ Exporting FLAC…"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Audio  " + fs::canonical(work() / fmt::format("w{}.flac", width)).string()), std::string::npos)
        << shown;
    std::size_t widest = 0;
    // Walks through the lines for the widest one. The last may have no newline: substr then takes
    // what is left, and at must be set to the size, as npos + 1 would wrap to 0 and start over.
    for (std::size_t at = 0; at < shown.size();) {
      const std::size_t end = shown.find('\n', at);
      widest = std::max(widest, characters(shown.substr(at, end - at)));
      at = end == std::string::npos ? shown.size() : end + 1;
    }
    // A line wider than the terminal would wrap, and redrawing in place counts on lines that do
    // not.
    EXPECT_LE(widest, static_cast<std::size_t>(width)) << shown;
  }
}

}  // namespace
}  // namespace tunewick::test_cli
