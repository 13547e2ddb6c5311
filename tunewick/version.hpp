/*
 * Gives the version alone and within a full line; both literals must change together.
 */
#pragma once

namespace tunewick {

inline constexpr const char* kVersion = "0.3.2";
inline constexpr const char* kVersionLine = "tunewick 0.3.2 (Tunewick V1 Brevix)";

}  // namespace tunewick
