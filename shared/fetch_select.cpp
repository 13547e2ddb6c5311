// Which folders of the product repository a machine fetches.
#include <algorithm>
#include <cstdlib>

#include "shared/fetch.hpp"

namespace tunewick::fetch {

namespace fs = std::filesystem;
using plan::Precision;

namespace {

// The size test comes first so that indexing path[folder.size()] stays in range. Requiring the
// slash keeps "lm" from claiming "lm-int8/model.safetensors", and a path equal to the folder name
// alone does not match.
bool in_folder(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.substr(0, folder.size()) == folder && path[folder.size()] == '/';
}

// The language-model folders tried for a download, in order.
std::vector<std::string_view> download_chain(Precision precision) {
  // None of the chains for quantized precisions contains plain "lm". folders() falls back to it
  // only when nothing in the chain is published.
  switch (precision.code()) {
    case Precision::bf16:
      return {"lm", "lm-int8", "lm-int4"};
    case Precision::int8:
      return {"lm-int8", "lm-int4"};
    case Precision::int4:
      return {"lm-int4"};
    case Precision::fp8:
      return {"lm-fp8", "lm-int4"};
    case Precision::mxfp8:
      return {"lm-mxfp8", "lm-fp8", "lm-int4"};
  }
  return {"lm"};
}

}  // namespace

// One listed file below the folder is enough. Whether the folder is complete is not examined.
bool published(const std::vector<RemoteFile>& listing, std::string_view folder) {
  for (const RemoteFile& file : listing) {
    if (in_folder(file.path, folder)) return true;
  }
  return false;
}

std::vector<std::string> folders(plan::Runtime runtime, Precision precision, const std::vector<RemoteFile>& listing) {
  switch (runtime) {
    case plan::Runtime::mlx: {
      std::string lm = "lm";
      // A converted folder replaces "lm" only when the listing has files for it, so a selection
      // never names an unpublished conversion.
      if (auto converted = precision.mlx_directory(); converted && published(listing, *converted)) lm = *converted;
      return {lm, "drafter", "dit", "decoder"};
    }
    case plan::Runtime::vllm: {
      std::string lm = "lm";
      // The first published candidate wins. With fp8 and a listing that has only "lm" and
      // "lm-int4", the result is "lm-int4", because the chain never reaches plain "lm".
      for (std::string_view candidate : download_chain(precision)) {
        if (published(listing, candidate)) {
          lm = candidate;
          break;
        }
      }
      return {lm, "dit", "decoder"};
    }
    case plan::Runtime::rocm:
      return {"lm", "dit", "decoder"};
  }
  return {"lm", "dit", "decoder"};
}

std::vector<RemoteFile> select(const std::vector<RemoteFile>& listing, const std::vector<std::string>& selection) {
  std::vector<RemoteFile> chosen;
  for (const RemoteFile& file : listing) {
    for (const std::string& folder : selection) {
      if (in_folder(file.path, folder)) {
        chosen.push_back(file);
        // Stopping at the first match keeps a file from being chosen twice when the selection
        // repeats a folder. The listing's order is kept.
        break;
      }
    }
  }
  return chosen;
}

void include_installed(std::vector<std::string>& selection, const std::vector<RemoteFile>& listing,
                       const fs::path& models) {
  // "dit" and "decoder" are absent because folders() selects them for every runtime.
  static constexpr std::string_view kCandidates[] = {"lm",          "lm-int8",     "lm-int4", "lm-fp8",
                                                     "lm-mxfp8",    "lm-mlx-4bit", "lm-mlx-8bit",
                                                     "drafter",     "drafter-fp8", "drafter-mxfp8"};
  for (std::string_view candidate : kCandidates) {
    if (std::find(selection.begin(), selection.end(), candidate) != selection.end()) continue;
    std::error_code ec;
    // The weights file is what marks a folder as installed. With the error code overload, a folder
    // that cannot be examined is skipped instead of throwing.
    if (!fs::is_regular_file(models / candidate / "model.safetensors", ec)) continue;
    // An installed folder without listed files is left out, since select() would find nothing for
    // it.
    if (!published(listing, candidate)) continue;
    selection.emplace_back(candidate);
  }
}

std::string drafter_folder(bool is_mlx, std::string_view lm_folder, const std::function<bool(std::string_view)>& accepts) {
  std::string candidate = "drafter";
  if (!is_mlx && lm_folder == "lm-mxfp8") {
    candidate = "drafter-mxfp8";
  } else if (!is_mlx && lm_folder == "lm-fp8") {
    candidate = "drafter-fp8";
  }
  // The predicate is called even for plain "drafter", so it must hold a callable. A refusal always
  // ends at "drafter", whose own acceptance makes no difference.
  return accepts(candidate) ? candidate : "drafter";
}

fs::path mlx_target(const fs::path& models, Precision precision) {
  if (auto converted = precision.mlx_directory()) {
    std::error_code ec;
    fs::path candidate = models / *converted;
    // Only a converted folder with a config.json is used. The fallback below is returned without
    // looking at the disk.
    if (fs::is_regular_file(candidate / "config.json", ec)) return candidate;
  }
  return models / "lm";
}

std::optional<std::string> published_mlx_target(const fs::path& target, const std::vector<RemoteFile>& files) {
  // a trailing separator leaves an empty last component, which names no folder
  const std::string name = target.filename().string();
  if (name != "lm" && name != "lm-mlx-4bit" && name != "lm-mlx-8bit") return std::nullopt;
  if (!published(files, name)) return std::nullopt;
  return name;
}

fs::path default_directory() {
  fs::path data;
  if (const char* xdg = std::getenv("XDG_DATA_HOME")) {
    data = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home) home = std::getenv("USERPROFILE");
    // With neither home variable set, the path is relative to the current directory.
    data = home ? fs::path(home) / ".local/share" : fs::path(".local/share");
  }
  return data / "tunewick" / "models";
}

}  // namespace tunewick::fetch
