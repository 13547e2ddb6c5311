#include "tunewick-desktop/shell/origin.hpp"

#include "shared/url.hpp"

namespace tunewick_desktop::shell {

bool is_page_address(std::string_view address) {
  auto parsed = tunewick::url::parse(address);
  return parsed && parsed->scheme == kPageScheme && parsed->host == kPageHost && !parsed->port &&
         parsed->user.empty() && parsed->password.empty();
}

}  // namespace tunewick_desktop::shell
