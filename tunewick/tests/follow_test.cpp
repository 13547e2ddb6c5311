// Following and choosing songs against a scripted service whose songs, event
// logs and replies the test writes: what a new song's request holds, the
// plain lines of a follow, how a song's end reads, songs found by id, prefix
// or title, the choice and wait of pause and stop, retakes, covers and the
// transcription add-on.
#include <mutex>

#include "tunewick/tests/client_support.hpp"

namespace tunewick::test_cli {
namespace {

using test_service::parse;
using test_service::str;

// Gives 32 hex digits: eight that start abc and carry n, then n again padded to 24. song_id(100)
// starts abc00064. Since n is in the first eight, the short ids the program prints differ from
// song to song.
std::string song_id(int n) { return fmt::format("{:08x}{:024x}", 0xabc00000 + n, n); }

// Aggregate initialised in this order by the tests, so a new member belongs at the end or every
// braced Song shifts.
struct Song {
  std::string id;
  std::string title;
  std::string status = "complete";
  // Each text is pasted unchanged into the events array of a reply, so it must be one whole JSON
  // value.
  std::vector<std::string> events = {};  // JSON texts
  json::Value options = json::Value::object();
  json::Value listed = json::Value::object();  // more members of its library entry
};

// A request as it arrived. The path carries at most one query parameter, put there by intercept.
struct Request {
  std::string method, path, body;
};

// A service of scripted songs. A created song or retake takes the next
// scripted events and status; every request is kept.
class Studio {
 public:
  // The handlers capture this and run on the server's threads, so they and the tests' calls share
  // the songs, replies and requests under one mutex. The private helpers expect that mutex to be
  // held and must not lock it again.
  Studio() : server_([this](httplib::Server& s) { routes(s); }) {}

  std::string address() const { return server_.address(); }

  void add(Song song) {
    std::lock_guard lock(mutex_);
    songs_.push_back(std::move(song));
  }
  void set_info(const std::string& info) {
    std::lock_guard lock(mutex_);
    info_ = info;
  }
  // What the next created song or retake will hold.
  void next(std::vector<std::string> events, std::string status = "complete") {
    std::lock_guard lock(mutex_);
    // A create copies these and does not use them up, so later songs and retakes get the same
    // events and status until next is called again.
    next_events_ = std::move(events);
    next_status_ = std::move(status);
  }
  // Replies of one path, in turn; the last stays.
  void reply(const std::string& path, std::vector<std::pair<int, std::string>> replies) {
    std::lock_guard lock(mutex_);
    // Replaces what was scripted for the path before. The key has no query string, and the list
    // must not be empty, because intercept reads its front.
    replies_[path] = std::move(replies);
  }
  // Returns copies in order of arrival, picked by any part of the path. "/api/sessions?" gives
  // only listings with a query, "/api/sessions/" only requests about one song, and an empty part
  // gives all of them.
  std::vector<Request> requests(const std::string& path_part = "") {
    std::lock_guard lock(mutex_);
    std::vector<Request> out;
    for (const Request& r : requests_) {
      if (r.path.find(path_part) != std::string::npos) out.push_back(r);
    }
    return out;
  }

 private:
  // The pointer is into the vector, so it holds only until the next song is added or the lock is
  // let go.
  Song* find(const std::string& id) {
    for (Song& song : songs_) {
      if (song.id == id) return &song;
    }
    return nullptr;
  }

  std::string create(const std::string& title) {
    Song song;
    // Numbered by how many songs exist, plus 100, to keep clear of the small numbers the tests add
    // by hand. In an empty studio the first created song is song_id(100); after one added song it
    // is song_id(101).
    song.id = song_id(static_cast<int>(songs_.size()) + 100);
    song.title = title;
    song.events = next_events_;
    song.status = next_status_;
    songs_.push_back(song);
    return song.id;
  }

  // Keeps the request and answers it from the scripted replies of its path, if any.
  bool intercept(const httplib::Request& q, httplib::Response& r) {
    std::string path = q.path;
    // Only the first parameter is kept, which is enough to tell a listing with a query from a post
    // to the same path.
    if (!q.params.empty()) path += "?" + q.params.begin()->first + "=" + q.params.begin()->second;
    // Kept before the scripted replies are looked up, so a request counts whichever way it is
    // answered.
    requests_.push_back({q.method, path, q.body});
    auto scripted = replies_.find(q.path);
    if (scripted == replies_.end()) return false;
    auto& replies = scripted->second;
    r.status = replies.front().first;
    r.set_content(replies.front().second, "application/json");
    // With replies A and B, the first request gets A and each later one B. The last is not erased,
    // so front stays valid.
    if (replies.size() > 1) replies.erase(replies.begin());
    return true;
  }

  void routes(httplib::Server& s) {
    s.Get("/api/info", [this](const httplib::Request& q, httplib::Response& r) {
      std::lock_guard lock(mutex_);
      if (!intercept(q, r)) r.set_content(info_, "application/json");
    });
    s.Get("/api/sessions", [this](const httplib::Request& q, httplib::Response& r) {
      std::lock_guard lock(mutex_);
      if (intercept(q, r)) return;
      json::Value sessions = json::Value::array();
      for (const Song& song : songs_) {
        json::Value entry = json::Value::object();
        entry.set("id", song.id);
        entry.set("title", song.title);
        entry.set("status", song.status);
        // Lets a test put in members the studio does not model, such as the seconds and updated
        // that the library table shows.
        for (const auto& [key, value] : *song.listed.as_object()) entry.set(key, value);
        sessions.push_back(std::move(entry));
      }
      json::Value page = json::Value::object();
      page.set("sessions", sessions);
      // The whole library is one page, whatever limit the request asked for.
      page.set("more", false);
      r.set_content(page.dump(), "application/json");
    });
    s.Post("/api/sessions", [this](const httplib::Request& q, httplib::Response& r) {
      std::lock_guard lock(mutex_);
      if (intercept(q, r)) return;
      // The caption comes back as the title, so the text a test gives to run is also what the
      // program prints as the song's name.
      const std::string id = create(str(parse(q.body)["caption"]));
      json::Value reply = json::Value::object();
      reply.set("id", id);
      json::Value about = json::Value::object();
      about.set("title", songs_.back().title);
      reply.set("song", about);
      r.set_content(reply.dump(), "application/json");
    });
    s.Post("/api/library/upload", [this](const httplib::Request& q, httplib::Response& r) {
      std::lock_guard lock(mutex_);
      if (intercept(q, r)) return;
      const std::string id = create(q.get_header_value("X-Filename"));
      // create has just appended the song, so back is the uploaded one. The lyrics go into its
      // stored options as well as into the reply, and a later look at the song shows them too.
      songs_.back().options.set("lyrics", "words from the tags");
      r.set_content(fmt::format(R"({{"id":"{}","song":{{"title":"{}"}},"options":{{"lyrics":"words from the tags"}}}})",
                                id, songs_.back().title),
                    "application/json");
    });
    s.Get("/api/prompts", [this](const httplib::Request& q, httplib::Response& r) {
      std::lock_guard lock(mutex_);
      if (!intercept(q, r)) r.set_content(R"({"prompts":[]})", "application/json");
    });
    s.Post("/api/prompts", [this](const httplib::Request& q, httplib::Response& r) {
      std::lock_guard lock(mutex_);
      if (!intercept(q, r)) r.set_content("{}", "application/json");
    });
    s.Get(R"(/api/sessions/(\w+)/events)", [this](const httplib::Request& q, httplib::Response& r) {
      std::lock_guard lock(mutex_);
      if (intercept(q, r)) return;
      Song* song = find(q.matches[1]);
      // The position of the first event wanted: with three events, since=2 gives the third alone
      // and since=3 an empty list. The status is the final one from the first reply on, so a
      // follow needs no real waiting.
      const std::size_t since = std::stoul(q.get_param_value("since"));
      std::string events;
      for (std::size_t i = since; song && i < song->events.size(); ++i) events += (events.empty() ? "" : ",") + song->events[i];
      // An id that no song has reads as failed with no events, not as a 404.
      r.set_content(fmt::format(R"({{"events":[{}],"status":"{}"}})", events, song ? song->status : "failed"),
                    "application/json");
    });
    s.Get(R"(/api/sessions/(\w+)/(flac|wav|mp3))", [this](const httplib::Request& q, httplib::Response& r) {
      std::lock_guard lock(mutex_);
      // The body names the format asked for, so a test can tell from the saved file which one was
      // fetched. The id is not looked up.
      if (!intercept(q, r)) r.set_content("audio bytes of " + std::string(q.matches[2]), "audio/flac");
    });
    s.Get(R"(/api/sessions/(\w+))", [this](const httplib::Request& q, httplib::Response& r) {
      std::lock_guard lock(mutex_);
      if (intercept(q, r)) return;
      Song* song = find(q.matches[1]);
      if (!song) {
        r.status = 404;
        r.set_content(fmt::format(R"({{"error":"No song {}"}})", std::string(q.matches[1])), "application/json");
        return;
      }
      json::Value record = json::Value::object();
      record.set("id", song->id);
      record.set("status", song->status);
      record.set("options", song->options);
      json::Value about = json::Value::object();
      about.set("title", song->title);
      record.set("song", about);
      r.set_content(record.dump(), "application/json");
    });
    s.Post(R"(/api/sessions/(\w+)/(\w+))", [this](const httplib::Request& q, httplib::Response& r) {
      std::lock_guard lock(mutex_);
      if (intercept(q, r)) return;
      if (q.matches[2] == "retake") {
        // A retake is a new song with its own id and the scripted events; the source is neither
        // looked up nor changed. Other actions get an empty object unless the test scripts a
        // reply.
        r.set_content(fmt::format(R"({{"id":"{}"}})", create("a retake")), "application/json");
      } else {
        r.set_content("{}", "application/json");
      }
    });
  }

  std::mutex mutex_;
  std::string info_ = R"({"readiness":"ready","model":"brevix","current":null})";
  std::vector<Song> songs_;
  std::vector<std::string> next_events_;
  std::string next_status_ = "complete";
  std::map<std::string, std::vector<std::pair<int, std::string>>> replies_;
  std::vector<Request> requests_;
  // Declared last so that it is built after and destroyed before the members its handlers use.
  HttpServer server_;
};

class Follow : public Cli {
 protected:
  // Points the program at this fixture's studio through the environment. Tests that need another
  // studio or more variables call run themselves.
  Ran at(const std::string& name, std::vector<std::string> args) {
    return run(name, std::move(args), {{"TUNEWICK_HOST", studio.address()}});
  }
  // The body of the last request to a path that ends with `path`.
  json::Value sent(const std::string& path) {
    const auto requests = studio.requests(path);
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      // requests matches anywhere in the path, so this end check drops listings with a query and
      // requests for one song. Going backwards finds the newest; with no match the result is a
      // null value.
      if (it->path.ends_with(path)) return parse(it->body);
    }
    return json::Value();
  }
  Studio studio;
};

TEST_F(Follow, TheRequestBodyInTheServicesOrder) {
  // A CRLF and a lone CR must each become one newline, giving "line one\nline two\n" in the
  // request.
  std::ofstream(root / "words.txt") << "line one\r\nline two\r";
  // Runs of spaces, tabs and newlines become one space and the ends are trimmed: "warm pads and
  // piano".
  std::ofstream(root / "caption.txt") << "  warm \n\n pads   and\tpiano ";
  input = root / "words.txt";
  studio.next({});
  // The duration of 700 is over the limit and is sent as 600, while the negative seed goes through
  // as it is. The body is compared as text, so the order of its members is checked too.
  const Ran made = at("run", {"run", "my words", "--duration", "700", "--seed", "-9", "--plan-caption-file",
                              (root / "caption.txt").string(), "--concurrency", "3", "--whole-song",
                              "--plan-caption-prompt", "-o", "x.flac", "-q"});
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_EQ(sent("/api/sessions").dump(),
            R"({"caption":"my words","lyrics":"line one\nline two\n","abc":false,"music":true,"streaming":false,)"
            R"("concurrency":3,"seed":-9,"duration":600,"plan_caption":"warm pads and piano","plan_caption_prompt":true})")
      << "piped words are the lyrics";

  // An example's lyrics come before piped words; a description given with it stays.
  const Ran mine = at("example-words", {"run", "my words", "--example", "+012", "-o", "z.flac", "-q"});
  ASSERT_EQ(mine.code, 0) << mine.err;
  EXPECT_EQ(str(sent("/api/sessions")["caption"]), "my words");
  // The piped words are still connected here and start with "line", so a leading bracket shows
  // that the example's lyrics were used.
  EXPECT_TRUE(str(sent("/api/sessions")["lyrics"]).starts_with("[")) << sent("/api/sessions").dump();

  // Nothing is piped from here on, so caption and lyrics can only come from the example.
  input = "/dev/null";
  const Ran example = at("example", {"run", "--example", "7", "--duration", "12.345", "-o", "y.flac", "-q"});
  ASSERT_EQ(example.code, 0) << example.err;
  const json::Value body = sent("/api/sessions");
  EXPECT_FALSE(str(body["caption"]).empty());
  EXPECT_TRUE(str(body["lyrics"]).starts_with("[")) << "the example's lyrics: " << body.dump();
  // A duration within the limit keeps its thousandths, unlike the length taken from a cover's
  // score.
  EXPECT_EQ(body["duration"].dump(), "12.345");
}

TEST_F(Follow, APlanFileFixesItsFieldsAndTheCommandLineDurationWins) {
  // Each field tests one rule: bpm keeps its fraction, the caption becomes plan_caption beside the
  // command line's own caption, 90 seconds gives way to 30, and KO is sent as ko.
  std::ofstream(root / "p.txt") << "bpm: 92.5\ncaption: from the file\nduration: 90\nlanguage: KO\n";
  const Ran made = at("run", {"run", "x", "--plan", (root / "p.txt").string(), "--duration", "30", "-o", "x.flac", "-q"});
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_EQ(sent("/api/sessions").dump(),
            R"({"caption":"x","lyrics":"","abc":false,"music":true,"streaming":true,"concurrency":1,)"
            R"("duration":30,"bpm":92.5,"plan_caption":"from the file","language":"ko"})");

  studio.set_info(R"({"readiness":"ready","model":"orvane-1.5"})");
  // This part of the path also matches listings, records and event polls, so an equal count
  // afterwards means no session request of any kind was sent.
  const std::size_t created = studio.requests("/api/sessions").size();
  const Ran refused = at("plan", {"plan", "a plan"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(refused.err.ends_with("Error: Plan editing requires Brevix\n")) << refused.err;
  EXPECT_EQ(studio.requests("/api/sessions").size(), created) << "nothing was made";
}

TEST_F(Follow, PlainLinesAreCleanedAndThePlanShownOnce) {
  // Two metadata events, of which only the first may be printed, and a warning with an escape
  // character and a newline, each to be shown as a space. The audio end of 72000 reads as 1.5 s,
  // which is 48000 to the second.
  studio.next({R"({"event":"metadata","metadata":{"bpm":90}})", R"({"event":"warning","message":"slow\u001b[2J\ndisk"})",
               R"({"event":"stage_end","stage":"abc","reason":"given"})", R"({"event":"metadata","metadata":{"bpm":91}})",
               R"({"event":"audio","end":72000})"});
  const Ran made = at("run", {"run", "T\x07itle", "-o", "x.flac"});
  ASSERT_EQ(made.code, 0) << made.err;
  const std::string id = song_id(100);
  EXPECT_NE(made.err.find(fmt::format("Song {}: T itle\nPlan: {{\"bpm\":90}}\nWarning: slow [2J disk\nScore: given\n"
                                      "Audio: 1.5 s\n",
                                      id.substr(0, 8))),
            std::string::npos)
      << made.err;
  EXPECT_EQ(made.err.find("\"bpm\":91"), std::string::npos);
  // Standard output holds the saved file's path and nothing else, so a script can read it; the
  // progress lines go to standard error.
  EXPECT_EQ(made.out, fs::canonical(root / "work" / "x.flac").string() + "\n");
  EXPECT_EQ(slurp(root / "work" / "x.flac"), "audio bytes of flac");
}

TEST_F(Follow, HowASongsEndReads) {
  struct Case {
    std::vector<std::string> events;
    std::string status, error;
  };
  // Worked out once for all cases: each case has a studio of its own, where the created song is
  // song_id(100) again.
  const std::string short_id = song_id(100).substr(0, 8);
  // In the first case the status stays running, so the error event alone must end the follow and
  // supply the message. The others have no events and are told apart by status.
  const Case cases[] = {
      {{R"({"event":"error","message":"the DiT ran out of memory"})"}, "running", "the DiT ran out of memory"},
      {{}, "paused", fmt::format("Song {0} was paused. Continue it with `tunewick resume {0}`.", short_id)},
      {{}, "stopped", fmt::format("Song {0} was stopped. What was made is kept: `tunewick export {0}`.", short_id)},
      {{}, "failed", fmt::format("Song {} ended as failed", short_id)},
  };
  int n = 0;
  for (const Case& c : cases) {
    Studio fresh;
    fresh.next(c.events, c.status);
    const Ran made = run(fmt::format("end-{}", n++), {"run", "x", "-o", "x.flac"}, {{"TUNEWICK_HOST", fresh.address()}});
    EXPECT_EQ(made.code, 1) << c.status;
    EXPECT_TRUE(made.err.ends_with("Error: " + c.error + "\n")) << made.err;
  }
}

TEST_F(Follow, SongsFoundByIdPrefixOrTitle) {
  studio.add({song_id(1), "Morning Song"});
  studio.add({song_id(2), "Evening"});
  studio.add({song_id(3), "evening"});
  struct Case {
    std::string reference, error;
  };
  // A title must match whole but in any case, so "Morning" finds nothing. The start of an id is
  // enough, but an id in capitals fails. The empty reference begins every id and so matches all
  // three songs.
  const Case cases[] = {
      {"morning SONG", ""},
      {song_id(1).substr(0, 10), ""},
      {"Morning", "No song matches 'Morning'. `tunewick list` shows the library."},
      {"EVENING", fmt::format("'EVENING' matches 2 songs: {} (Evening), {} (evening). Give more of the id.",
                              song_id(2).substr(0, 8), song_id(3).substr(0, 8))},
      {"ABC00001000000000000000000000001", "No song matches 'ABC00001000000000000000000000001'. `tunewick list` shows "
                                           "the library."},
      {"", "'' matches 3 songs: " + song_id(1).substr(0, 8) + " (Morning Song), " + song_id(2).substr(0, 8) +
               " (Evening), " + song_id(3).substr(0, 8) + " (evening). Give more of the id."},
  };
  for (const Case& c : cases) {
    const Ran shown = at("show", {"show", c.reference, "--caption", "--json"});
    if (c.error.empty()) {
      EXPECT_EQ(shown.code, 0) << c.reference << shown.err;
      // "/api/sessions/" is 14 characters and an id 32, so 46 keep the song and drop a tail such
      // as /events.
      EXPECT_EQ(studio.requests("/api/sessions/").back().path.substr(0, 46), "/api/sessions/" + song_id(1)) << c.reference;
    } else {
      EXPECT_EQ(shown.code, 1) << c.reference;
      EXPECT_TRUE(shown.err.ends_with("Error: " + c.error + "\n")) << shown.err;
    }
  }
  // A whole id is taken as it is, without a look at the library.
  const std::size_t listed = studio.requests("/api/sessions?").size();
  EXPECT_EQ(at("show-id", {"show", song_id(2), "--lyrics"}).code, 0);
  // The count of listings must not have grown.
  EXPECT_EQ(studio.requests("/api/sessions?").size(), listed);
}

TEST_F(Follow, StopTakesTheFirstPausedSongAndPauseNeedsAMovingOne) {
  // With no song named, stop must pass over the complete song and take the first paused one in
  // library order, song 2 and not song 3.
  studio.add({song_id(1), "done", "complete"});
  studio.add({song_id(2), "held", "paused"});
  studio.add({song_id(3), "held too", "paused"});
  // The studio's own record stays paused, so the printed "stopped" can only come from this reply.
  studio.reply("/api/sessions/" + song_id(2) + "/stop", {{200, R"({"status":"stopped"})"}});
  const Ran stopped = at("stop", {"stop"});
  ASSERT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, fmt::format("Song {}: stopped\n", song_id(2).substr(0, 8)));
  EXPECT_EQ(sent("/stop").dump(), "{}");
  // A paused song does not count as moving, so with one complete and two paused there is nothing
  // to pause.
  const Ran paused = at("pause", {"pause"});
  EXPECT_EQ(paused.code, 1);
  EXPECT_EQ(paused.err, "Error: No song is running or queued or pausing; name one\n");
}

TEST_F(Follow, APauseThatAlreadyHoldsPrintsAtOnce) {
  studio.set_info(fmt::format(R"({{"readiness":"ready","current":"{}"}})", song_id(5)));
  studio.add({song_id(5), "now", "running"});
  studio.reply("/api/sessions/" + song_id(5) + "/pause", {{200, R"({"status":"paused"})"}});
  const Ran paused = at("pause", {"pause", "--json"});
  ASSERT_EQ(paused.code, 0) << paused.err;
  EXPECT_EQ(parse(paused.out).dump(), fmt::format(R"({{"id":"{}","status":"paused"}})", song_id(5)));
  // The pause request is the only one with this id in its path, since a listing does not carry it.
  EXPECT_EQ(studio.requests("/api/sessions/" + song_id(5)).size(), 1u) << "no poll after the reply";
}

TEST(ChangeWait, GivingUpSaysTheChangeIsStillPending) {
  Studio studio;
  studio.add({song_id(6), "slow", "running"});
  // Neither this reply nor the song's record ever leaves running, so the wait can end only by
  // running out of looks.
  studio.reply("/api/sessions/" + song_id(6) + "/stop", {{200, R"({"status":"running"})"}});
  test_client::Parsed stop({"stop", song_id(6)}, studio.address());
  // Run inside the test rather than as a program, so that the waits can be cut to three looks a
  // millisecond apart.
  stop.client->service().waits.change_poll = std::chrono::milliseconds(1);
  stop.client->service().waits.change_polls = 3;
  test_client::CapturedOutput out;
  // Giving up is not a failure: the command still succeeds and says the change is pending.
  ASSERT_TRUE(stop.client->execute("stop"));
  EXPECT_EQ(out.text(), fmt::format("Song {}: running; the stop is still pending\n", song_id(6).substr(0, 8)));
  EXPECT_EQ(studio.requests("/api/sessions/" + song_id(6)).size(), 1u + 3u) << "the request, then three looks";
}

TEST_F(Follow, RetakesSendTheCutAndAFreshSeedEachTime) {
  studio.add({song_id(1), "source"});
  studio.next({});
  for (int i = 0; i < 2; ++i) {
    const Ran taken = at(fmt::format("retake-{}", i), {"retake", song_id(1), "--at", "12.5", "-o", "r.flac"});
    ASSERT_EQ(taken.code, 0) << taken.err;
    // One song was added by hand, so the retakes are song_id(101) and song_id(102).
    EXPECT_NE(taken.err.find(fmt::format("Song {}: {} kept up to 12.5 s, the rest written again",
                                         song_id(101 + i).substr(0, 8), song_id(1).substr(0, 8))),
              std::string::npos)
        << taken.err;
  }
  const auto retakes = studio.requests("/retake");
  ASSERT_EQ(retakes.size(), 2u);
  const json::Value first = parse(retakes[0].body), second = parse(retakes[1].body);
  EXPECT_EQ(first["seconds"].dump(), "12.5");
  // Without --seed each retake draws its own, from 0 to 2147483646. Equal seeds would ask for the
  // same continuation twice.
  EXPECT_NE(first["seed"].dump(), second["seed"].dump());
  for (const json::Value& body : {first, second}) {
    EXPECT_LT(body["seed"].as_i64().value(), 2147483647);
    EXPECT_GE(body["seed"].as_i64().value(), 0);
  }
  // Given values are not drawn or clamped: a negative cut and a negative seed are sent as they
  // are.
  ASSERT_EQ(at("retake-seeded", {"retake", song_id(1), "--at", "-2", "--seed", "-3", "-o", "r.flac"}).code, 0);
  EXPECT_EQ(sent("/retake").dump(), R"({"seconds":-2,"seed":-3})");
}

TEST_F(Follow, ACoverUploadsTheFileAndFollowsItsScore) {
  std::ofstream(root / "source.wav") << "RIFF....";
  // Scripted before the upload happens, for the id it will get: the studio is empty, so the
  // uploaded file becomes song_id(100) and the cover made from it song_id(101).
  studio.reply("/api/sessions/" + song_id(100) + "/score", {{200, R"({"abc":"X:1\nK:C\nC|","source":"song","seconds":12.125})"}});
  studio.next({});
  const Ran covered = at("cover", {"run", "a cover", "--cover", (root / "source.wav").string(), "-o", "c.flac", "-q"});
  ASSERT_EQ(covered.code, 0) << covered.err;
  const json::Value body = sent("/api/sessions");
  EXPECT_EQ(body["abc"].dump(), "true");
  EXPECT_EQ(str(body["score"]), "X:1\nK:C\nC|");
  // 12.125 is exact in binary, a true half, so it goes to the even 12.12 and not to 12.13.
  EXPECT_EQ(body["duration"].dump(), "12.12") << "hundredths, halves to even";
  EXPECT_EQ(str(body["lyrics"]), "words from the tags");

  studio.set_info(R"({"readiness":"ready","model":"orvane-1.5"})");
  // Covers the song uploaded above, named by its id. For this model the request carries the
  // reference itself and no score.
  const Ran reference = at("cover-orvane", {"run", "another", "--cover", song_id(100), "-o", "d.flac", "-q"});
  ASSERT_EQ(reference.code, 0) << reference.err;
  const json::Value second = sent("/api/sessions");
  EXPECT_EQ(str(second["reference_id"]), song_id(100));
  EXPECT_FALSE(second.contains("score"));

  studio.set_info(R"({"readiness":"ready","model":"orvane-1.0"})");
  const Ran refused = at("cover-old", {"run", "x", "--cover", song_id(100), "-o", "e.flac"});
  EXPECT_TRUE(refused.err.ends_with("Error: Orvane 1.0 does not support covers\n")) << refused.err;
}

TEST_F(Follow, AMissingTranscriptionAddOnGetsTheInstallHelp) {
  studio.add({song_id(1), "uploaded"});
  // The install member, not the wording, brings up the setup help; the same error without it,
  // further down, is printed as it came.
  studio.reply("/api/sessions/" + song_id(1) + "/score", {{409, R"({"error":"Install SheetSage2 first","install":true})"}});
  const Ran score = at("score", {"score", song_id(1)});
  EXPECT_EQ(score.code, 1);
  EXPECT_NE(score.err.find("Error: For cover transcription, run tunewick setup --sheetsage2"), std::string::npos)
      << score.err;
  // Takes the place of the reply above, which would otherwise stay in force.
  studio.reply("/api/sessions/" + song_id(1) + "/score", {{409, R"({"error":"Install SheetSage2 first"})"}});
  EXPECT_TRUE(at("score-plain", {"score", song_id(1)}).err.ends_with("Error: Install SheetSage2 first\n"));
}

TEST_F(Follow, UploadAndPromptsSayWhatTheServiceDid) {
  std::ofstream(root / "track.mp3") << "ID3....";
  const Ran uploaded = at("upload", {"upload", (root / "track.mp3").string()});
  ASSERT_EQ(uploaded.code, 0) << uploaded.err;
  // The title shows that only the file's name was sent, not the folder it lies in.
  EXPECT_EQ(uploaded.out, song_id(100) + "  track.mp3  (lyrics read from the file)\n");

  // The null name prints as empty brackets. This reply also answers the delete below, as the last
  // one stays.
  studio.reply("/api/prompts", {{200, R"({"id":"m1a2b3c","name":null,"caption":"x"})"}});
  const Ran saved = at("prompt-save", {"prompt", "save", "warm pads"});
  ASSERT_EQ(saved.code, 0) << saved.err;
  EXPECT_EQ(saved.out, "Saved prompt m1a2b3c ()\n");
  // Options not given are sent as null, but missing lyrics as an empty string.
  EXPECT_EQ(sent("/api/prompts").dump(),
            R"({"action":"save","caption":"warm pads","lyrics":"","name":null,"language":null,"style":null})");
  ASSERT_EQ(at("prompt-rm", {"prompt", "rm", "m1a2b3c"}).code, 0);
  EXPECT_EQ(sent("/api/prompts").dump(), R"({"action":"delete","id":"m1a2b3c"})");
}

TEST_F(Follow, TheLibraryAsATable) {
  EXPECT_EQ(at("empty", {"list"}).out, "The library is empty.\n");
  auto listed = [](double seconds, double updated) {
    json::Value extra = json::Value::object();
    extra.set("seconds", seconds);
    extra.set("updated", updated);
    return extra;
  };
  studio.add({song_id(1), "Halves", "complete", {}, json::Value::object(), listed(59.5, 0)});
  // A tenth of a second before midnight still reads 23:59, so the time is cut to the minute and
  // not rounded up to the next day.
  studio.add({song_id(2), "Short", "stopped", {}, json::Value::object(), listed(0.5, 86399.9)});
  // The title is cut after forty characters. 3903 seconds read 65:03, as minutes are not carried
  // into hours, and a time too large for a date leaves the column empty with no trailing spaces.
  studio.add({song_id(3), "A title of many more than forty characters, cut", "complete", {}, json::Value::object(),
              listed(3903, 1e300)});
  // A negative length shows as 0:00, while a negative time is a real moment just before 1970.
  studio.add({song_id(4), "Odd", "failed", {}, json::Value::object(), listed(-1, -1)});
  // The time zone is fixed because the table prints local time. The limit of 3 leaves out the
  // fourth song, and a limit of 0 below means no limit.
  const Ran table = run("list", {"list", "--limit", "3"}, {{"TUNEWICK_HOST", studio.address()}, {"TZ", "UTC"}});
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_EQ(table.out, fmt::format("ID         TITLE                                      LENGTH   STATUS     MODIFIED\n"
                                   "{}   Halves                                     1:00     complete   1970-01-01 00:00\n"
                                   "{}   Short                                      0:00     stopped    1970-01-01 23:59\n"
                                   "{}   A title of many more than forty characte   65:03    complete\n",
                                   song_id(1).substr(0, 8), song_id(2).substr(0, 8), song_id(3).substr(0, 8)));
  const Ran all = at("list-all", {"list", "--limit", "0", "--json"});
  EXPECT_EQ(parse(all.out).size(), 4u);
  EXPECT_NE(run("list-odd", {"list"}, {{"TUNEWICK_HOST", studio.address()}, {"TZ", "UTC"}})
                .out.find("Odd                                        0:00     failed     1969-12-31 23:59"),
            std::string::npos);
}

TEST_F(Follow, ASongsDetails) {
  // The escape and bell characters in the title would retitle a terminal window; each must come
  // out as a space, hence the space at the end of the printed title.
  Song song{song_id(1), "Words\x1b]0;x\x07", "complete", {R"({"event":"metadata","metadata":{"language":"en"}})"}};
  song.options = parse(R"({"caption":"","lyrics":"one\ntwo","upload":true})");
  studio.add(song);
  const Ran shown = at("show", {"show", song_id(1)});
  ASSERT_EQ(shown.code, 0) << shown.err;
  // An empty caption reads (none), and a song listed without seconds reads 0:00. The Plan row
  // stays blank although the plan has a language.
  EXPECT_EQ(shown.out, fmt::format("Title      Words ]0;x \nID         {}\nStatus     complete\nLength     0:00\n"
                                   "Uploaded   true\nPlan       \nScore      none\n\nDescription\n  (none)\n\n"
                                   "Lyrics\n  one\n  two\n",
                                   song_id(1)));
  const Ran lyrics = at("show-lyrics", {"show", song_id(1), "--lyrics"});
  EXPECT_EQ(lyrics.out, "one\ntwo\n");
  // The studio's record has no plan member, so the program must have built this from the metadata
  // event.
  EXPECT_EQ(parse(at("show-json", {"show", song_id(1), "--json"}).out)["plan"].dump(), R"({"language":"en"})");
}

TEST_F(Follow, SavedPromptsAreListedWithoutStartUpNotices) {
  studio.reply("/api/prompts", {{200, R"({"prompts":[{"id":"m1","name":"Night\ndrive","caption":"synths","language":"en",)"
                                      R"("style":"Synthwave"},{"id":"m2","name":"Other","language":"de","style":"Polka"}]})"}});
  // "wave" is found inside Synthwave, so a style filter matches part of the name; the Polka prompt
  // drops out. The newline in the saved name is printed as a space to keep the row on one line.
  const Ran mine = at("mine", {"examples", "--mine", "--style", "wave"});
  ASSERT_EQ(mine.code, 0) << mine.err;
  EXPECT_EQ(mine.out, "ID   LANGUAGE   STYLE       NAME\nm1   en         Synthwave   Night drive\n");
  EXPECT_EQ(mine.err, "");
  EXPECT_EQ(at("mine-none", {"examples", "--mine", "--language", "fr"}).out, "No saved prompt matches.\n");
}

}  // namespace
}  // namespace tunewick::test_cli
