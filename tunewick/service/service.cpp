#include "tunewick/service/service.hpp"

namespace tunewick::service {

runtime::Command python_engine(runtime::Profile profile) {
  runtime::Command command = profile.command();
  command.arg("-m").arg("tunewick.engine");
  command.set_env("PYTHONUTF8", "1");
  command.set_env("PYTHONIOENCODING", "utf-8");
  return command;
}

}  // namespace tunewick::service
