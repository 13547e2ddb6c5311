// The project's one JSON value.
//
// Two promises set it apart from a general JSON library:
//  - objects keep their members in insertion order (records, settings and
//    protocol lines are written in a fixed key order);
//  - a number keeps the exact text it was read with, so a document that is
//    read and written again keeps every number's characters ("1.50" stays
//    "1.50"); two numbers are equal only when their texts are equal. A number
//    the program makes itself is written in the shortest decimal form that
//    reads back to the same value.
//
// Parsing is done by nlohmann-json's SAX interface; this type only keeps what
// it reports. Values are plain data: copy them freely, share none between
// threads without a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "shared/error.hpp"

namespace tunewick::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

enum class Kind { null, boolean, number, string, array, object };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(int n) : data_(Number{std::to_string(n)}) {}
  Value(long n) : data_(Number{std::to_string(n)}) {}
  Value(long long n) : data_(Number{std::to_string(n)}) {}
  Value(unsigned n) : data_(Number{std::to_string(n)}) {}
  Value(unsigned long n) : data_(Number{std::to_string(n)}) {}
  Value(unsigned long long n) : data_(Number{std::to_string(n)}) {}
  // Not finite numbers have no JSON form: NaN and the infinities become null.
  Value(double d);
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  static Value object() { return Value(Object{}); }
  static Value array() { return Value(Array{}); }
  // A number from its JSON text, kept as given; nullopt when `text` is not a
  // JSON number.
  static std::optional<Value> number(std::string_view text);
  // `d` in the shortest form that reads back to the same double, always with
  // a fraction or an exponent (12.0, not 12) so that every reader takes it
  // for a float; null when it is not finite.
  static Value floating(double d);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_number() const { return kind() == Kind::number; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }
  // A number written without fraction or exponent ("3", "-12"; not "3.0").
  bool is_integer() const;

  // Typed reads; nullopt when the value is not of that type or out of range.
  std::optional<bool> as_bool() const;
  std::optional<std::int64_t> as_i64() const;
  std::optional<std::uint64_t> as_u64() const;
  std::optional<double> as_f64() const;
  // The text of a string, or nullptr when this is not a string.
  const std::string* as_string() const { return std::get_if<std::string>(&data_); }
  // The JSON text of a number, or nullptr when this is not a number.
  const std::string* number_text() const;

  const Array* as_array() const { return std::get_if<Array>(&data_); }
  Array* as_array() { return std::get_if<Array>(&data_); }
  const Object* as_object() const { return std::get_if<Object>(&data_); }
  Object* as_object() { return std::get_if<Object>(&data_); }

  // Object members. find() gives nullptr for a missing key or a non-object.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The member under `key`, or a shared null value when it is missing.
  const Value& operator[](std::string_view key) const;
  // Replaces the member in place, or appends it at the end. A null value
  // becomes an empty object first.
  Value& set(std::string_view key, Value value);
  // Removes the member; false when there was none.
  bool erase(std::string_view key);

  // Appends to an array (a null value becomes an empty array first).
  void push_back(Value value);

  // Members of an object or items of an array; 0 for anything else.
  std::size_t size() const;

  // Compact form: no spaces, for protocol lines and event logs.
  std::string dump() const;
  // Two-space indented form, for settings and records.
  std::string dump_pretty() const;

  // Structural equality; numbers compare by text, objects by their members
  // regardless of order.
  friend bool operator==(const Value& a, const Value& b);

 private:
  struct Number {
    std::string text;
  };
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> data_{nullptr};
};

// How deeply a parsed document may nest arrays and objects, unless a reader
// asks for less. Values are copied, compared, written and freed by recursion,
// so a document of a few kilobytes nested a million deep would otherwise end
// the program on its stack; none that the programs write comes near it.
inline constexpr std::size_t kMaxDepth = 512;

struct ParseOptions {
  // Refuse an object that names a key twice ("duplicate field `k`"). Without
  // it the last member wins, as in most JSON readers.
  bool reject_duplicate_keys = false;
  // Refuse a document that nests arrays and objects deeper than this
  // ("JSON nests deeper than N levels"); the document itself is level 1.
  std::size_t max_depth = kMaxDepth;
};

// Whether the member `key` of `owner` is the text `expected`; a missing
// member, a non-object and a value of another type are not.
bool text_is(const Value& owner, std::string_view key, std::string_view expected);

// Parses exactly one JSON document (surrounding white space allowed). The
// error message is the parser's, with its position.
Result<Value> parse(std::string_view text, ParseOptions options = {});

}  // namespace tunewick::json
