/*
 * Turns the JSON start-up document into lines of text and draws them on standard error.
 * Progress::update asks tree for the lines, which gathers title, hardware, models folder and
 * component rows and cuts them to the width; only then does update put in the spinner and colours,
 * so escape codes do not count towards the width. The number of lines drawn is kept between calls,
 * because the next frame must move the cursor up by that many. model_line stands apart and turns a
 * single model-load event into a log line.
 */
#include "tunewick/service/startup.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "tunewick/terminal/terminal.hpp"

namespace tunewick::service::startup {
namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
// update picks a frame with a remainder of 4, so that number must follow the count here. A frame
// replaces ◌ after the lines are cut and so must be one column wide too.
constexpr const char* kSpinner[] = {"⠋", "⠙", "⠹", "⠸"};

// A member's text, cleaned; "unknown" when it is missing or not text.
std::string field(const json::Value& object, std::string_view key, const char* otherwise = "unknown") {
  const std::string* text = object[key].as_string();
  return text ? terminal::clean(*text) : std::string(otherwise);
}

// Lets through finite numbers from zero up. Sizes and times all pass here, so sums and formatted
// text never show a negative value, NaN or infinity.
std::optional<double> usable(const json::Value& value) {
  if (!value.is_number()) return std::nullopt;
  auto number = value.as_f64();
  if (!number || !std::isfinite(*number) || *number < 0) return std::nullopt;
  return number;
}

// 25769803776 bytes give "24.0 GiB".
std::string gib(const json::Value& bytes) {
  auto n = usable(bytes);
  return n ? fmt::format("{:.1f} GiB", *n / kGiB) : std::string("Unavailable");
}

// Two records with "mlx" and one with "vllm" give "Tunewick · MLX / VLLM"; with no back end known
// yet the title is the bare name.
std::string title(const json::Value& document) {
  std::set<std::string> backends;  // ordered by their bytes, each once
  if (const json::Array* models = document["models"].as_array()) {
    for (const json::Value& record : *models) {
      if (const std::string* backend = record["backend"].as_string()) backends.insert(terminal::clean(*backend));
    }
  }
  if (backends.empty()) return "Tunewick";
  std::string joined;
  for (const std::string& backend : backends) joined += (joined.empty() ? "" : " / ") + backend;
  // The unsigned char parameter matters: toupper is undefined for negative values, which bytes of
  // multi-byte characters can be where char is signed.
  std::transform(joined.begin(), joined.end(), joined.begin(), [](unsigned char c) { return std::toupper(c); });
  return "Tunewick · " + joined;
}

// Without a hardware object the device reads as still being detected while start-up runs, and as
// unavailable once it has ended.
void hardware_lines(const json::Value& document, bool finished, std::vector<std::string>& lines) {
  const json::Value& hardware = document["hardware"];
  if (!hardware.is_object()) {
    lines.push_back(finished ? "Device    Unavailable" : "Device    Detecting…");
    return;
  }
  lines.push_back("Device    " + field(hardware, "device", "Unavailable"));
  lines.push_back("Platform  " + field(hardware, "platform"));
  const json::Array* gpus = hardware["gpus"].as_array();
  if (!gpus || gpus->empty()) {
    lines.push_back("GPU       Unavailable");
    return;
  }
  for (const json::Value& gpu : *gpus) {
    // An index is shown only when it is text; otherwise the label is a plain "GPU".
    const std::string* index = gpu["index"].as_string();
    lines.push_back(fmt::format("GPU{}       {}", index ? " " + terminal::clean(*index) : "", field(gpu, "name")));
    lines.push_back(fmt::format("{}  {} total · {} available{}", field(gpu, "memory_kind"), gib(gpu["total_bytes"]),
                                gib(gpu["available_bytes"]),
                                gpu["available_estimate"].as_bool() == std::optional<bool>(true) ? " (est.)" : ""));
  }
  lines.push_back("Memory sampled at startup");
}

std::string models_line(const json::Value& document) {
  const std::string* root = document["models_root"].as_string();
  if (!root) return "Models    Unavailable";
  std::string shown = terminal::clean(*root);
  if (const char* home = std::getenv("HOME")) {
    // The slash in the prefix keeps a sibling folder from matching: with HOME=/home/me,
    // /home/me/models becomes ~/models, while /home/me2/models stays whole. The home folder itself
    // is also shown in full.
    const std::string prefix = std::string(home) + "/";
    if (shown.size() > prefix.size() - 1 && shown.starts_with(prefix)) shown = "~/" + shown.substr(prefix.size());
  }
  return "Models    " + shown;
}

struct Component {
  json::Value record;
  std::string name;  // cleaned
};

// Components are recognised by their display names, with case mattering. One name may satisfy both
// is_dit and is_decoder, which component_rows handles as a combined model.
bool is_language_model(const std::string& name) { return name.starts_with("Language model"); }
bool is_dit(const std::string& name) { return name.find("DiT") != std::string::npos; }
bool is_decoder(const std::string& name) { return name.find("decoder") != std::string::npos; }

// The order of the tests decides for names that match more than one: a combined DiT and decoder
// ranks 2, with the DiT. Unrecognised names go last.
int rank(const std::string& name) {
  if (is_language_model(name)) return 0;
  if (name == "RIduve drafter") return 1;
  if (is_dit(name)) return 2;
  if (is_decoder(name)) return 3;
  return 4;
}

// The model records, with a placeholder for each main component that has
// none yet, in the order the tree shows them.
std::vector<Component> components(const json::Value& document) {
  std::vector<Component> out;
  bool mlx = false;
  if (const json::Array* models = document["models"].as_array()) {
    for (const json::Value& record : *models) {
      out.push_back({record, field(record, "name")});
      const std::string* backend = record["backend"].as_string();
      if (backend && *backend == "mlx") mlx = true;
    }
  }
  // A placeholder record holds a name and nothing else, so its row gets the ○ glyph and a dash for
  // the load time unless the warm-up entry says more. A combined DiT and decoder record satisfies
  // both tests and prevents both placeholders.
  auto placeholder = [&](const char* label, bool (*matches)(const std::string&)) {
    if (std::none_of(out.begin(), out.end(), [&](const Component& c) { return matches(c.name); })) {
      json::Value record = json::Value::object();
      record.set("name", label);
      out.push_back({record, label});
    }
  };
  placeholder("Language model", is_language_model);
  placeholder("DiT", is_dit);
  placeholder("Audio decoder", is_decoder);
  // The drafter row is expected only when some record runs on the mlx back end.
  if (mlx && std::none_of(out.begin(), out.end(), [](const Component& c) { return c.name == "RIduve drafter"; })) {
    json::Value record = json::Value::object();
    record.set("name", "RIduve drafter");
    out.push_back({record, "RIduve drafter"});
  }
  // Stable, so records of equal rank, such as two DiT models, keep the document's order.
  std::stable_sort(out.begin(), out.end(), [](const Component& a, const Component& b) { return rank(a.name) < rank(b.name); });
  return out;
}

std::string seconds_text(std::optional<double> seconds) {
  return seconds ? fmt::format("{:.2f}s", *seconds) : std::string("—");
}

// Each row joins two sources: the model's own record for loading, and the `warmup` entry under
// "lm", "dit" or "decoder" for warming up. A drafter reads the language model's entry, and a name
// that matches no test reads the decoder's.
void component_rows(const json::Value& document, bool ready, std::vector<std::string>& lines) {
  const std::vector<Component> rows = components(document);
  std::size_t width = 0;
  for (const Component& c : rows) width = std::max(width, terminal::display_width(c.name));
  const json::Value& warmup = document["warmup"];
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Component& c = rows[i];
    const std::string& name = c.name;
    const char* key = is_language_model(name) || name.find("drafter") != std::string::npos ? "lm"
                      : is_dit(name)                                                      ? "dit"
                                                                                          : "decoder";
    const json::Value& entry = warmup[key];
    const std::string status = field(c.record, "status", "");
    const std::string warm_status = field(entry, "status", "");

    const char* glyph = "○";
    std::string suffix;
    // Failure of either phase wins over everything else. A loaded model gets ✓ only once the whole
    // service is ready; until then it shows its warm-up state, or ○ when none is under way.
    const bool failed = status == "failed" || warm_status == "failed";
    if (failed) {
      glyph = "✗";
      suffix = " · Failed";
    } else if (ready && status == "loaded") {
      glyph = "✓";
    } else if (status == "loading") {
      glyph = "◌";
      suffix = " · Loading";
    } else if (warm_status == "warming") {
      glyph = "◌";
      suffix = " · Warming up";
    }

    std::string warm;
    if (name == "RIduve drafter") {
      warm = "shared with LM";
    } else if (name.find("tokenizer") != std::string::npos) {
      warm = "n/a";
    } else {
      std::optional<double> seconds = usable(entry["seconds"]);
      // A combined model warms up in both phases, so its time is their sum: 1.5 and 0.5 give
      // 2.00s. With only one known, no partial sum is shown.
      if (is_dit(name) && is_decoder(name)) {
        auto dit = usable(warmup["dit"]["seconds"]);
        auto decoder = usable(warmup["decoder"]["seconds"]);
        seconds = dit && decoder ? std::optional<double>(*dit + *decoder) : std::nullopt;
      }
      // A missing time reads as a dash while it may still arrive, and as "Unavailable" once the
      // service is ready.
      warm = seconds ? seconds_text(seconds) : ready ? "Unavailable" : "—";
    }
    // Cannot go below zero, as `width` is the maximum over these same rows.
    const std::string padding(width - terminal::display_width(name), ' ');
    const std::string load = seconds_text(usable(c.record["seconds"]));
    // Right-aligns the load time in six columns: "3.20s" gets one space, "12.34s" none. The min
    // keeps a longer text from wrapping the unsigned subtraction round to a huge count.
    const std::string load_padding(6 - std::min<std::size_t>(6, terminal::display_width(load)), ' ');
    lines.push_back(fmt::format("{} {} {}{}  load {}{} · warmup {}{}", i + 1 == rows.size() ? "└─" : "├─", glyph, name,
                                padding, load_padding, load, warm, suffix));
    // The reason comes from the phase that failed, with loading first. It adds a line of its own,
    // so the tree's height can change between frames.
    if (failed) lines.push_back("   " + field(status == "failed" ? c.record : entry, "error"));
  }
}

// Wraps each state glyph and the spinner in its colour.
std::string colour(const std::string& line, const char* spinner) {
  static const std::pair<const char*, const char*> kColours[] = {{"✓", "32"}, {"✗", "31"}, {"◌", "33"}, {"○", "90"}};
  std::string out;
  for (std::size_t at = 0; at < line.size();) {
    bool coloured = false;
    // At most one glyph is wrapped per position: once `at` has moved, `coloured` blocks the
    // remaining tries. Bytes that start no glyph are copied singly, which leaves other multi-byte
    // characters intact.
    auto wrap = [&](std::string_view glyph, std::string_view code) {
      if (coloured || line.compare(at, glyph.size(), glyph) != 0) return;
      out += fmt::format("\x1b[{}m{}\x1b[0m", code, glyph);
      at += glyph.size();
      coloured = true;
    };
    for (const auto& [glyph, code] : kColours) wrap(glyph, code);
    // The spinner stands in for ◌ and so shares its colour code.
    wrap(spinner, "33");
    if (!coloured) out += line[at++];
  }
  return out;
}

}  // namespace

Progress::Progress() : live_(::isatty(STDERR_FILENO) && terminal::capable_term()) {}

std::vector<std::string> tree(const json::Value& document, std::size_t width, double elapsed) {
  const std::string* readiness = document["readiness"].as_string();
  const bool ready = readiness && *readiness == "ready";
  const bool failed = readiness && *readiness == "failed";
  std::vector<std::string> lines;
  lines.push_back(title(document));
  hardware_lines(document, ready || failed, lines);
  lines.push_back(models_line(document));
  lines.emplace_back();
  component_rows(document, ready, lines);
  lines.emplace_back();
  if (ready) {
    // The service's own measurement is preferred; `elapsed` fills in when it is missing or
    // unusable.
    lines.push_back(fmt::format("✓ Ready · Startup {:.1f}s", usable(document["seconds"]).value_or(elapsed)));
  } else if (failed) {
    lines.push_back(fmt::format("✗ Startup failed · {:.1f}s", elapsed));
  } else {
    lines.push_back(fmt::format("◌ Loading / warming up · {:.1f}s elapsed", elapsed));
  }
  // Cutting comes last and covers every line, so that one entry takes one terminal row. The cursor
  // movement in update depends on that.
  for (std::string& line : lines) line = fit(line, width);
  return lines;
}

std::string fit(const std::string& text, std::size_t width) { return terminal::fit(text, width); }

void Progress::update(const json::Value& document, double elapsed) {
  const std::string* readiness = document["readiness"].as_string();
  const bool finished = readiness && (*readiness == "ready" || *readiness == "failed");
  // Once a finished frame is drawn, later calls do nothing. Off a terminal, unfinished documents
  // are skipped as well.
  if (done_ || (!live_ && !finished)) return;
  std::size_t width = 1000;
  if (live_) {
    const std::size_t columns = terminal::dimensions().columns;
    // Leaves the last column free, so a full line does not wrap: 80 columns give 79. Zero is
    // handled apart because subtracting from it would wrap round.
    width = columns == 0 ? 0 : columns - 1;
  }
  std::vector<std::string> lines = tree(document, width, elapsed);
  // One frame per whole second: 5.7 seconds gives 5, and 5 % 4 picks the second frame. Negative
  // times are raised to zero before the cast, which is undefined for them.
  const char* spinner = kSpinner[static_cast<std::size_t>(std::max(0.0, elapsed)) % 4];
  if (live_ && !finished) {
    for (std::string& line : lines) {
      // Ends because no spinner frame contains ◌. A finished tree skips this and keeps its glyphs
      // as they are.
      for (std::size_t at; (at = line.find("◌")) != std::string::npos;) line.replace(at, std::string_view("◌").size(), spinner);
    }
  }
  // Any NO_COLOR, the empty one included, keeps the tree plain.
  const bool colours = live_ && std::getenv("NO_COLOR") == nullptr;
  std::string frame;
  // Every line ends in a newline, so the cursor rests just below the old frame. This moves it up
  // by the old height, to the first column, and clears to the end of the screen, so a shorter tree
  // leaves no remains.
  if (live_ && lines_drawn_ > 0) frame += fmt::format("\x1b[{}A\r\x1b[J", lines_drawn_);
  for (const std::string& line : lines) frame += (colours ? colour(line, spinner) : line) + "\n";
  ::flockfile(stderr);
  // The frame goes out in one piece under the stream's lock, so stdio output from other threads
  // cannot land inside it and upset the line count.
  std::fwrite(frame.data(), 1, frame.size(), stderr);
  std::fflush(stderr);
  ::funlockfile(stderr);
  lines_drawn_ = lines.size();
  done_ = finished;
}

std::optional<std::string> model_line(const json::Value& event) {
  const std::string* status = event["status"].as_string();
  if (!status) return std::nullopt;
  const std::string name = field(event, "name");
  const std::string backend = field(event, "backend");
  std::string duration;
  // 3.456 gives " in 3.46 s". Without a usable time the text stays empty and the sentence still
  // reads whole.
  if (auto seconds = usable(event["seconds"])) duration = fmt::format(" in {:.2f} s", *seconds);
  if (*status == "loading") return fmt::format("Loading {} [{}] — {}", name, backend, field(event, "path"));
  if (*status == "loaded") return fmt::format("Loaded {} [{}]{} — {}", name, backend, duration, field(event, "path"));
  if (*status == "failed") return fmt::format("Failed to load {} [{}]{}: {}", name, backend, duration, field(event, "error"));
  return std::nullopt;
}

}  // namespace tunewick::service::startup
