// Reading a JSON object into a fixed record, with the messages a strict
// record reader gives: "missing field `k`" for a required key that is absent,
// "invalid type: <found>, expected <wanted>" for a value of the wrong kind
// (the found value named with its kind, "integer `5`", "string \"x\"",
// "null", "map", ...). A key given twice is refused by the parser itself
// (`ParseOptions::reject_duplicate_keys`), so a document read for a record is
// parsed with that option. Keys the record does not name are ignored.
//
// A `Fields` borrows the object it reads; keep the document alive meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/error.hpp"
#include "shared/json.hpp"

namespace tunewick::json {

// The found value as the invalid-type message names it.
std::string describe(const Value& value);

// "invalid type: <describe(found)>, expected <wanted>".
Error invalid_type(const Value& found, std::string_view wanted);

class Fields {
 public:
  // The object's fields; any other value is invalid_type(document, `record`)
  // (for instance "struct Request").
  static Result<Fields> of(const Value& document, std::string_view record);

  // Required fields.
  Result<std::string> text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::uint64_t> unsigned_integer(std::string_view key) const;

  // Fields that may be absent or null: none then.
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  Result<std::optional<std::vector<std::string>>> optional_texts(std::string_view key) const;

 private:
  explicit Fields(const Value& object) : object_(&object) {}
  Result<const Value*> required(std::string_view key) const;
  const Value* object_;
};

}  // namespace tunewick::json
