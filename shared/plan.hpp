// The launch plan's vocabulary.
//
// Only the language-model weight precision lives here so far: the names the
// settings accept and the order in which they are listed to the user.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace tunewick::plan {

// The weight precision of the language model.
class Precision {
 public:
  enum Code { bf16, int8, int4, fp8, mxfp8 };

  constexpr Precision(Code code) : code_(code) {}
  constexpr Code code() const { return code_; }
  friend constexpr bool operator==(Precision a, Precision b) { return a.code_ == b.code_; }

  // Exactly "bf16", "int8", "int4", "fp8" or "mxfp8"; case matters and no
  // other spelling is taken, so a saved choice means one thing only.
  static std::optional<Precision> parse(std::string_view text);

  // Every precision, in the order users see them listed.
  static constexpr std::array<Code, 5> all = {bf16, int8, int4, fp8, mxfp8};

  // The name parse() reads.
  std::string_view name() const;

 private:
  Code code_;
};

}  // namespace tunewick::plan
