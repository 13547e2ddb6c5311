/*
 * Keeps fractions in lowest terms, so that comparing members is enough for equality, and answers
 * small questions about meters, measures and warnings.
 */
#include "tunewick/abc2xml/score_model.hpp"

#include <algorithm>
#include <numeric>

namespace tunewick::abc2xml {

Fraction::Fraction(std::int64_t n, std::int64_t d) : num(n), den(d) {
  if (den < 0) {
    num = -num;
    den = -den;
  }
  // std::gcd disregards signs, so -6/8 is divided by 2 into -3/4, and 0/8 becomes 0/1.
  const std::int64_t g = std::gcd(num, den);
  if (g > 1) {
    num /= g;
    den /= g;
  }
}

Fraction Meter::length() const { return none ? Fraction(1) : Fraction(beats, beat_type); }

bool Measure::has_notes() const {
  return std::any_of(elements.begin(), elements.end(), [](const Element& e) { return std::holds_alternative<Note>(e); });
}

void Score::warn(std::string text) {
  if (warnings.size() < kMostWarnings) warnings.push_back(std::move(text));
}

}  // namespace tunewick::abc2xml
