// A full version record as the store writes it, and the same with one
// member taken out or replaced: the record's tests read it back byte for
// byte, and the store's tests lay it into folders that must fail to open.
#pragma once

#include <string>

#include "shared/json.hpp"

namespace tunewick::daemon::record_support {

// A full record as the store writes it, with numbers whose text matters.
inline const std::string kRecord =
    R"({"order":7,"id":"0123456789abcdef0123456789abcdef","status":"paused","saved_status":"paused",)"
    R"("options":{"caption":"rain","duration":30.50,"seed":18446744073709551615,"cfg":1e5,"lyrics":null},)"
    R"("input":{"z":1,"a":[0.10,2.0]},"parameter_contract":{"schema":3,"model_revision":"r1"},)"
    R"("attempt":"fedcba9876543210fedcba9876543210","checkpoint":"compute-fedcba9876543210fedcba9876543210.npz",)"
    R"("samples":96000,"saved_samples":48000,"group_key":"brevix:30","capacity":4,"updated":1700000000.25,)"
    R"("elapsed":12.0,"intent":"stop","engine_seq":18446744073709551615,"reserved":true})"
    "\n";

// kRecord with one member taken out or replaced.
inline std::string without(const std::string& key) {
  json::Value v = *json::parse(kRecord);
  v.erase(key);
  return v.dump();
}
inline std::string with(const std::string& key, const std::string& value) {
  json::Value v = *json::parse(kRecord);
  v.set(key, *json::parse(value));
  return v.dump();
}

}  // namespace tunewick::daemon::record_support
