// The program's version, as `tunewick --version` prints it and the service
// reports it (its info route and every benchmark report). It lives with the
// service, the lowest part that names it.
#pragma once

namespace tunewick {

inline constexpr const char* kVersion = "0.3.2";
inline constexpr const char* kVersionLine = "tunewick 0.3.2 (Tunewick V1 Brevix)";

}  // namespace tunewick
