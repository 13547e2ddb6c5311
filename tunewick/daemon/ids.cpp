/*
 * Makes new ids and tests given text byte by byte, whatever the locale, refusing uppercase
 * hexadecimal digits too.
 */
#include "tunewick/daemon/ids.hpp"

#include "shared/atomic_file.hpp"

namespace tunewick::daemon {

std::string new_id() { return random_hex32(); }

bool valid_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace tunewick::daemon
