#include "tunewick/daemon/request.hpp"

namespace tunewick::daemon::api {

const std::string* Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return &v;
  }
  return nullptr;
}

}  // namespace tunewick::daemon::api
