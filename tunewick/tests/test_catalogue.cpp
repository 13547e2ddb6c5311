// The component catalogue of `tunewick_test_catalogue`: the program itself,
// built with the catalogue a test wrote at run time (the file that
// TUNEWICK_TEST_CATALOGUE names) in place of the built-in one, so that the
// set-up and download tests fetch small components whose files and digests
// they made themselves. This definition keeps the built-in catalogue out of
// the link; the product's program never reads such a variable.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace tunewick::addons {

std::string_view catalogue_text() {
  static const std::string text = [] {
    const char* path = std::getenv("TUNEWICK_TEST_CATALOGUE");
    std::ifstream in(path ? path : "", std::ios::binary);
    if (!in) return std::string("[]");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  return text;
}

}  // namespace tunewick::addons
