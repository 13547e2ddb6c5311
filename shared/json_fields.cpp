/*
 * Reads typed members out of a JSON object and words the errors when one is absent or of the wrong
 * kind. Fields::of() checks once that the document is an object, so the getters can use the stored
 * pointer directly. Required getters go through required(), while optional ones treat absent and
 * null alike. A mismatch ends in invalid_type(), which names the found value through describe().
 */
#include "shared/json_fields.hpp"

#include <fmt/format.h>

namespace tunewick::json {

std::string describe(const Value& value) {
  switch (value.kind()) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return fmt::format("boolean `{}`", *value.as_bool() ? "true" : "false");
    case Kind::number:
      // Goes by the spelling, so 3.0 is named "floating point `3.0`".
      if (value.is_integer()) return fmt::format("integer `{}`", *value.number_text());
      return fmt::format("floating point `{}`", *value.number_text());
    case Kind::string:
      // dump() adds the quotes and escapes, which keeps a line break in the text from splitting
      // the message.
      return fmt::format("string {}", value.dump());
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  return "value";
}

Error invalid_type(const Value& found, std::string_view wanted) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(found), wanted));
}

Result<Fields> Fields::of(const Value& document, std::string_view record) {
  if (!document.is_object()) return fail(invalid_type(document, record));
  return Fields(document);
}

// A null member is found and returned here, so a required field holding null fails in the getter
// as an invalid type, not as missing.
Result<const Value*> Fields::required(std::string_view key) const {
  const Value* value = object_->find(key);
  if (!value) return fail(fmt::format("missing field `{}`", key));
  return value;
}

Result<std::string> Fields::text(std::string_view key) const {
  auto value = required(key);
  if (!value) return fail(std::move(value.error()));
  if (const std::string* s = (*value)->as_string()) return *s;
  return fail(invalid_type(**value, "a string"));
}

Result<bool> Fields::boolean(std::string_view key) const {
  auto value = required(key);
  if (!value) return fail(std::move(value.error()));
  if (auto b = (*value)->as_bool()) return *b;
  return fail(invalid_type(**value, "a boolean"));
}

Result<std::uint64_t> Fields::unsigned_integer(std::string_view key) const {
  auto value = required(key);
  if (!value) return fail(std::move(value.error()));
  // A negative or too large integer falls through to the same error as a wrong kind: -5 gives
  // "invalid type: integer `-5`, expected u64".
  if ((*value)->is_integer()) {
    if (auto n = (*value)->as_u64()) return *n;
  }
  return fail(invalid_type(**value, "u64"));
}

Result<std::optional<std::string>> Fields::optional_text(std::string_view key) const {
  const Value* value = object_->find(key);
  if (!value || value->is_null()) return std::optional<std::string>();
  if (const std::string* s = value->as_string()) return std::optional<std::string>(*s);
  return fail(invalid_type(*value, "a string"));
}

Result<std::optional<bool>> Fields::optional_boolean(std::string_view key) const {
  const Value* value = object_->find(key);
  if (!value || value->is_null()) return std::optional<bool>();
  if (auto b = value->as_bool()) return std::optional<bool>(*b);
  return fail(invalid_type(*value, "a boolean"));
}

Result<std::optional<std::vector<std::string>>> Fields::optional_texts(std::string_view key) const {
  const Value* value = object_->find(key);
  if (!value || value->is_null()) return std::optional<std::vector<std::string>>();
  const Array* items = value->as_array();
  if (!items) return fail(invalid_type(*value, "a sequence"));
  std::vector<std::string> texts;
  // The first item that is not a string fails the whole list, and the message describes that item.
  // A null counts as absent for the field itself but is an error inside the list.
  for (const Value& item : *items) {
    const std::string* s = item.as_string();
    if (!s) return fail(invalid_type(item, "a string"));
    texts.push_back(*s);
  }
  return std::optional<std::vector<std::string>>(std::move(texts));
}

}  // namespace tunewick::json
