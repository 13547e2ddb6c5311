// The reference report: the worker package's reference file, compiled in.
#include <cstdlib>
#include <utility>

#include "tunewick/daemon/profile_report.hpp"

namespace tunewick::profile_report {

// The embedded file's bytes (generated at build time).
std::string_view reference_text();

json::Value reference() {
  auto parsed = json::parse(reference_text());
  // The text is part of the program and checked by its tests; a build that
  // carries a broken one is broken itself.
  if (!parsed) std::abort();
  // Parsed anew on every call, so no caller's change reaches another.
  enrich(*parsed);
  return std::move(*parsed);
}

}  // namespace tunewick::profile_report
