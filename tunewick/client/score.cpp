/*
 * Turns ABC text into the bytes of a chosen format and puts them on disk. The name that format
 * returns is the one encode tests for, and the bytes encode returns are what save takes. encode
 * answers ABC directly; for the other two formats it writes the text into a WorkFolder, runs the
 * located converter on it and judges the run by its exit status, its messages and its output. The
 * folder is a local of encode, so leaving encode deletes it, and the result has to be in memory by
 * then.
 */
#include "tunewick/client/score.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "shared/command.hpp"
#include "shared/files.hpp"
#include "shared/text.hpp"
#include "shared/uuid.hpp"
#include "tunewick/client/saved_file.hpp"
#include "tunewick/service/service.hpp"

namespace tunewick::score {
namespace {

namespace fs = std::filesystem;

std::string ascii_lower(std::string text) {
  // The lambda takes unsigned char because tolower is undefined for negative values, which the
  // bytes of UTF-8 text can be where char is signed.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

struct Converter {
  std::string program;   // abc2midi
  std::string variable;  // TUNEWICK_ABC2MIDI
};

// Any name but "midi" gets abc2xml, so the caller has to turn unknown formats away first, as
// encode does.
Converter converter_of(const std::string& format) {
  if (format == "midi") return {"abc2midi", "TUNEWICK_ABC2MIDI"};
  return {"abc2xml", "TUNEWICK_ABC2XML"};
}

// The converter's program: the variable's value, else a file of that name
// (or with ".py") beside this executable, else the bare name for the PATH.
std::string locate(const Converter& converter) {
  // A variable that is set but empty counts as unset.
  if (const char* named = std::getenv(converter.variable.c_str()); named && *named) return named;
  std::error_code ec;
  const fs::path self = fs::canonical("/proc/self/exe", ec);
  if (!ec) {
    for (const std::string& name : {converter.program, converter.program + ".py"}) {
      const fs::path beside = self.parent_path() / name;
      // Passing ec keeps a missing or unreadable candidate from throwing; it just yields false and
      // the next name is tried.
      if (fs::is_regular_file(beside, ec)) return beside.string();
    }
  }
  return converter.program;
}

// The private folder of one conversion, removed with its contents when dropped.
class WorkFolder {
 public:
  static Result<WorkFolder> create() {
    auto id = uuid::random();
    if (!id) return fail(std::move(id.error()));
    const fs::path path = fs::temp_directory_path() / ("tunewick-score-" + uuid::format(*id));
    // mkdir fails when the name already exists, so a folder made by someone else is never taken
    // over.
    if (::mkdir(path.c_str(), 0700) != 0) {
      return fail(Error::system(errno).context(fmt::format("Cannot create {}", path.string())));
    }
    return WorkFolder(path);
  }
  // The source's path is cleared because create returns its folder by moving it into the Result; a
  // path left behind would let the source's destructor delete the folder still in use.
  WorkFolder(WorkFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  WorkFolder& operator=(WorkFolder&&) = delete;
  ~WorkFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit WorkFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// O_EXCL makes this fail on an existing file instead of overwriting it.
Status write_new(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::system(errno).context(fmt::format("Cannot write {}", path.string())));
  auto written = write_all(fd, bytes);
  // close stands first in the condition so that it runs even after a failed write; its error is
  // reported only when the write itself succeeded.
  if (::close(fd) != 0 && written) written = fail_errno(errno);
  return written;
}

// Looks at the start of each line after leading white space, so "  %%abc-include x.abc" counts and
// the same words in the middle of a line do not. A last line without a line feed is checked too.
bool includes_a_file(std::string_view abc) {
  while (!abc.empty()) {
    const std::size_t end = abc.find('\n');
    std::string_view line = abc.substr(0, end);
    abc = end == std::string_view::npos ? std::string_view() : abc.substr(end + 1);
    // On a blank line the search gives npos; min turns that into the line's length, since removing
    // more than the view holds is undefined.
    line.remove_prefix(std::min(line.size(), line.find_first_not_of(" \t\r\f\v")));
    if (line.starts_with("%%abc-include") || line.starts_with("I:abc-include")) return true;
  }
  return false;
}

// A line of the converter's messages that reports an error.
bool reports_an_error(std::string_view diagnostics) {
  while (!diagnostics.empty()) {
    const std::size_t end = diagnostics.find('\n');
    std::string_view line = diagnostics.substr(0, end);
    diagnostics = end == std::string_view::npos ? std::string_view() : diagnostics.substr(end + 1);
    line.remove_prefix(std::min(line.size(), line.find_first_not_of("- ")));
    const std::string lowered = ascii_lower(std::string(line));
    if (lowered.starts_with("error") || lowered.starts_with("conversion error")) return true;
  }
  return false;
}

// Leading white space stays; a text of white space only becomes empty.
std::string trimmed_end(std::string_view text) {
  const std::size_t end = text.find_last_not_of(" \t\n\r\f\v");
  return std::string(text.substr(0, end == std::string_view::npos ? 0 : end + 1));
}

}  // namespace

Result<std::string> format(const std::optional<std::string>& option, const std::optional<std::string>& output) {
  std::string name = "abc";
  if (option) {
    name = ascii_lower(*option);
  } else if (output && *output != "-") {
    // "song.MID" gives ".MID", then "mid", and so "midi". "song" has no extension and stays "abc",
    // while "song." gives a lone dot, hence an empty name that is refused below.
    const std::string extension = fs::path(*output).extension().string();
    if (!extension.empty()) name = ascii_lower(extension.substr(1));
  }
  if (name == "abc") return std::string("abc");
  if (name == "midi" || name == "mid") return std::string("midi");
  if (name == "musicxml" || name == "xml") return std::string("musicxml");
  return fail(fmt::format("Unknown score format '{}': use abc, midi or musicxml", name));
}

Result<std::string> encode(const std::string& abc, const std::string& format) {
  const std::string_view trimmed = text::trim(abc);
  if (trimmed.empty()) {
    return fail("This song has no score. Generate with --abc, or use `tunewick score ID` to transcribe it.");
  }
  if (format == "abc") return std::string(trimmed) + "\n";

  auto folder = WorkFolder::create();
  if (!folder) return fail(std::move(folder.error()));
  const fs::path input = folder->path() / "score.abc";
  const fs::path midi = folder->path() / "score.mid";
  if (auto written = write_new(input, trimmed_end(abc) + "\n"); !written) return fail(std::move(written.error()));
  if (format != "midi" && format != "musicxml") return fail(fmt::format("Unknown score format '{}'", format));

  const Converter converter = converter_of(format);
  const std::string program = locate(converter);
  runtime::Command command;
  // A script is not started by itself: the interpreter's command comes from the service, and the
  // script has to be its next argument, ahead of the input file added below.
  if (fs::path(program).extension() == ".py") {
    command = service::python_command();
    command.arg(program);
  } else {
    command.program = program;
  }
  command.arg(input.string());
  // abc2midi writes its result to this file; the MusicXML is taken from standard output instead.
  if (format == "midi") command.arg("-o").arg(midi.string());
  command.set_env("PYTHONIOENCODING", "utf-8");
  if (includes_a_file(abc)) return fail("Score exports do not support external abc-include files");

  auto ran = runtime::capture(command);
  if (!ran) {
    return fail(std::move(ran.error())
                    .context(fmt::format("{} export needs {}; install it on PATH or set {} to its path", format,
                                         converter.program, converter.variable)));
  }
  // The added line feed keeps the last line of standard error apart from the first line of
  // standard output. Without it "done" and "Error: x" would join as "doneError: x" and the error
  // would be missed.
  std::string diagnostics = text::lossy_utf8(ran->err) + "\n";
  if (format == "midi") diagnostics += text::lossy_utf8(ran->out);
  const std::string shown(text::trim(diagnostics));
  if (!ran->status.success() || reports_an_error(diagnostics)) {
    return fail(fmt::format("{} failed: {}", converter.program, shown));
  }
  if (format == "midi") {
    auto bytes = read_file(midi);
    // Two cases end here: the read failed, or it succeeded with no content object, which is
    // reported as a missing file.
    if (!bytes || !*bytes) {
      Error cause = bytes ? Error::system(ENOENT) : bytes.error();
      return fail(std::move(cause).context("abc2midi produced no MIDI file"));
    }
    // A standard MIDI file begins with the chunk name MThd.
    if (!(*bytes)->starts_with("MThd")) {
      return fail(fmt::format("{} produced no valid {} score: {}", converter.program, format, shown));
    }
    return std::move(**bytes);
  }
  // The lossy copy serves only the search; the converter's own bytes are returned unchanged.
  if (text::lossy_utf8(ran->out).find("<score-partwise") == std::string::npos) {
    return fail(fmt::format("{} produced no valid {} score: {}", converter.program, format, shown));
  }
  return std::move(ran->out);
}

Result<std::string> save(const std::string& path, const std::string& bytes) {
  auto file = SavedFile::create(path, "Invalid score output path");
  if (!file) return fail(std::move(file.error()));
  // Returning here drops the SavedFile uncommitted, which removes its sibling and leaves an older
  // target as it was.
  if (auto written = file->write(bytes); !written) return fail(std::move(written.error()));
  return file->commit();
}

}  // namespace tunewick::score
