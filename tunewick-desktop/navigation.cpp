#include "tunewick-desktop/navigation.hpp"

#include "tunewick-desktop/shell/origin.hpp"

namespace tunewick_desktop::navigation {

bool allow(const tunewick::url::Origin& service, std::string_view address) {
  auto parsed = tunewick::url::parse(address);
  if (!parsed) return false;
  if (tunewick::url::origin(*parsed) == service) return true;
  if (parsed->scheme == shell::kPageScheme || parsed->scheme == "about") return true;
  return parsed->host == shell::kLocalHostName;
}

}  // namespace tunewick_desktop::navigation
