/*
 * Turns JSON text into Value trees and back, and holds the lookups, edits, typed reads and
 * comparison on those trees. parse() hands nlohmann's events to a Builder, which ends with either
 * a root value or an error text. A number is held as text and converted when as_i64, as_u64 or
 * as_f64 asks for it. Objects are vectors searched from the front, which preserves member order
 * and makes a lookup linear. dump() and dump_pretty() run the same recursive writer.
 */
#include "shared/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tunewick::json {
namespace {

// Stands in for missing members in operator[]. It outlives every call, so lookups can be chained,
// as in v["a"]["b"], without a check after each step.
const Value kNull;

// Builds a Value from nlohmann's SAX events. Containers under construction
// live on a stack; a finished value is attached to its parent at once.
class Builder {
 public:
  explicit Builder(ParseOptions options) : options_(options) {}

  bool null() { return attach(Value()); }
  bool boolean(bool b) { return attach(Value(b)); }
  // Integers arrive already converted; their decimal form is their text, for
  // every text JSON allows except "-0", which reads as 0.
  bool number_integer(std::int64_t n) { return attach(Value(static_cast<long long>(n))); }
  bool number_unsigned(std::uint64_t n) { return attach(Value(static_cast<unsigned long long>(n))); }
  // An integer too large for 64 bits also arrives here with its digits: 18446744073709551616 keeps
  // its text and counts as an integer, but as_u64() gives nullopt for it.
  bool number_float(double, const std::string& text) { return attach(*Value::number(text)); }
  bool string(std::string& s) { return attach(Value(std::move(s))); }
  bool binary(std::vector<std::uint8_t>&) { return false; }  // not produced by the text parser

  // The depth check comes before the push, so a refused container leaves the stack as it was.
  bool start_object(std::size_t) {
    if (!deeper()) return false;
    stack_.push_back(Frame{Value::object(), {}});
    return true;
  }
  bool key(std::string& k) {
    Frame& top = stack_.back();
    // Looking at the attached members is enough: the value of one key is attached before the
    // parser reports the next key.
    if (options_.reject_duplicate_keys && top.value.contains(k)) {
      error_ = "duplicate field `" + k + "`";
      return false;
    }
    top.key = std::move(k);
    return true;
  }
  bool end_object() { return finish(); }
  bool start_array(std::size_t) {
    if (!deeper()) return false;
    stack_.push_back(Frame{Value::array(), {}});
    return true;
  }
  bool end_array() { return finish(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // nlohmann prefixes its messages with "[json.exception.parse_error.101] ";
    // the rest ("parse error at line 1, column 3: ...") is what a reader needs.
    std::string what = ex.what();
    // The prefix ends at the first "] ", and those two characters go with it. A message of another
    // form is kept whole.
    if (!what.empty() && what[0] == '[') {
      auto end = what.find("] ");
      if (end != std::string::npos) what.erase(0, end + 2);
    }
    error_ = what;
    return false;
  }

  // The error is checked first because a root may already be there: for the text `1 2`, root_
  // holds 1 when the parser reports the extra token. The root is moved out, so call this once.
  Result<Value> result() {
    if (!error_.empty()) return fail(error_);
    return std::move(root_);
  }

 private:
  // One open container. `key` is the name waiting for its value and stays empty for an array.
  struct Frame {
    Value value;
    std::string key;
  };

  // Whether one more array or object may open; stops the parse when not.
  bool deeper() {
    // The stack size is the number of containers already open. With max_depth 2, `[[1]]` opens at
    // sizes 0 and 1, while a third bracket meets size 2 and is refused. A bare scalar has no
    // depth, so it passes even with a limit of 0.
    if (stack_.size() < options_.max_depth) return true;
    error_ = fmt::format("JSON nests deeper than {} levels", options_.max_depth);
    return false;
  }

  // Puts a finished value where it belongs: the root when nothing is open, otherwise the innermost
  // open container.
  bool attach(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (Frame& top = stack_.back(); top.value.is_array()) {
      top.value.as_array()->push_back(std::move(v));
    } else {
      // A repeated key replaces the earlier member (last one wins).
      top.value.set(top.key, std::move(v));
    }
    return true;
  }
  // The container must leave the stack before attach(), which takes the top frame as the parent.
  // In `{"a":[1]}`, the closing bracket pops the array, and the object frame now on top stores it
  // under its waiting key "a".
  bool finish() {
    Value done = std::move(stack_.back().value);
    stack_.pop_back();
    return attach(std::move(done));
  }

  ParseOptions options_;
  std::vector<Frame> stack_;
  Value root_;
  std::string error_;
};

void write_string(std::string& out, const std::string& s) {
  // nlohmann's serializer does the escaping; invalid UTF-8 (which the parser
  // never lets in, but program-made text may hold) becomes U+FFFD instead of
  // throwing out of a writer.
  out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

// `depth` is the level of the line the value starts on. For {"a":[1]} in pretty form, "a" is
// indented by 2 spaces, the 1 by 4, the closing bracket by 2 and the closing brace by 0.
void write(std::string& out, const Value& v, bool pretty, int depth) {
  switch (v.kind()) {
    case Kind::null:
      out += "null";
      return;
    case Kind::boolean:
      out += *v.as_bool() ? "true" : "false";
      return;
    case Kind::number:
      out += *v.number_text();
      return;
    case Kind::string:
      write_string(out, *v.as_string());
      return;
    case Kind::array: {
      const Array& items = *v.as_array();
      out += '[';
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        if (pretty) {
          out += '\n';
          indent(out, depth + 1);
        }
        write(out, items[i], pretty, depth + 1);
      }
      // An empty array stays "[]" in pretty form too, with no line break inside; objects follow
      // the same rule.
      if (pretty && !items.empty()) {
        out += '\n';
        indent(out, depth);
      }
      out += ']';
      return;
    }
    case Kind::object: {
      const Object& members = *v.as_object();
      out += '{';
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) out += ',';
        if (pretty) {
          out += '\n';
          indent(out, depth + 1);
        }
        write_string(out, members[i].first);
        out += pretty ? ": " : ":";
        write(out, members[i].second, pretty, depth + 1);
      }
      if (pretty && !members.empty()) {
        out += '\n';
        indent(out, depth);
      }
      out += '}';
      return;
    }
  }
}

// Looks at the spelling, not the value: "1e3" and "3.0" both count as non-integers.
bool has_fraction_or_exponent(const std::string& text) { return text.find_first_of(".eE") != std::string::npos; }

}  // namespace

// data_ starts as null, so skipping the assignment is what turns NaN and the infinities into null.
Value::Value(double d) {
  // fmt writes the shortest decimal form that reads back to the same double.
  if (std::isfinite(d)) data_ = Number{fmt::format("{}", d)};
}

bool text_is(const Value& owner, std::string_view key, std::string_view expected) {
  const std::string* text = owner[key].as_string();
  return text && *text == expected;
}

Value Value::floating(double d) {
  Value v(d);
  // A whole number may come out as bare digits, so "12" becomes "12.0", while "1e+20" already has
  // an exponent and is left alone. A null has no Number and passes through.
  if (const Number* n = std::get_if<Number>(&v.data_); n && !has_fraction_or_exponent(n->text)) {
    v.data_ = Number{n->text + ".0"};
  }
  return v;
}

std::optional<Value> Value::number(std::string_view text) {
  // Let the JSON grammar decide what a number is.
  auto parsed = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_number()) return std::nullopt;
  // The parser accepts white space around a number, but the text is stored as given, so " 5" would
  // carry its blank into the output.
  if (text.find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
  Value v;
  v.data_ = Number{std::string(text)};
  return v;
}

const std::string* Value::number_text() const {
  const Number* n = std::get_if<Number>(&data_);
  return n ? &n->text : nullptr;
}

bool Value::is_integer() const {
  const std::string* text = number_text();
  return text && !has_fraction_or_exponent(*text);
}

std::optional<bool> Value::as_bool() const {
  if (const bool* b = std::get_if<bool>(&data_)) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (!is_integer()) return std::nullopt;
  const std::string& text = *number_text();
  std::int64_t n = 0;
  // from_chars reports overflow through ec: "9223372036854775808", one above the largest value,
  // gives nullopt instead of a wrapped number.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (!is_integer()) return std::nullopt;
  const std::string& text = *number_text();
  // from_chars takes no minus sign for an unsigned type, so zero spelled "-0" needs its own case.
  // Other negatives such as "-5" fail below and give nullopt.
  if (text == "-0") return 0;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Large integers are rounded to the nearest double: 9007199254740993 reads as 9007199254740992.
std::optional<double> Value::as_f64() const {
  const std::string* text = number_text();
  if (!text) return std::nullopt;
  // strtod reads every JSON number text; the program never changes the C
  // locale, so the decimal point is always '.'.
  return std::strtod(text->c_str(), nullptr);
}

// The pointer leads into the member vector, so adding or erasing members can invalidate it.
const Value* Value::find(std::string_view key) const {
  const Object* members = as_object();
  if (!members) return nullptr;
  for (const Member& m : *members) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

// as_const picks the const overload; without it this function would call itself forever. The cast
// restores the access the caller already had.
Value* Value::find(std::string_view key) { return const_cast<Value*>(std::as_const(*this).find(key)); }

const Value& Value::operator[](std::string_view key) const {
  const Value* v = find(key);
  return v ? *v : kNull;
}

// A value that is neither null nor an object makes std::get throw std::bad_variant_access. The
// returned reference holds until members are added or erased.
Value& Value::set(std::string_view key, Value value) {
  if (is_null()) data_ = Object{};
  Object& members = std::get<Object>(data_);
  for (Member& m : members) {
    if (m.first == key) {
      m.second = std::move(value);
      return m.second;
    }
  }
  members.emplace_back(std::string(key), std::move(value));
  return members.back().second;
}

bool Value::erase(std::string_view key) {
  Object* members = as_object();
  if (!members) return false;
  for (auto it = members->begin(); it != members->end(); ++it) {
    if (it->first == key) {
      members->erase(it);
      return true;
    }
  }
  return false;
}

// As in set(), a value of another kind makes std::get throw.
void Value::push_back(Value value) {
  if (is_null()) data_ = Array{};
  std::get<Array>(data_).push_back(std::move(value));
}

std::size_t Value::size() const {
  if (const Array* a = as_array()) return a->size();
  if (const Object* o = as_object()) return o->size();
  return 0;
}

std::string Value::dump() const {
  std::string out;
  write(out, *this, false, 0);
  return out;
}

std::string Value::dump_pretty() const {
  std::string out;
  write(out, *this, true, 0);
  return out;
}

// Arrays compare item by item through this same operator, so nested values follow the same rules.
bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::null:
      return true;
    case Kind::boolean:
      return *a.as_bool() == *b.as_bool();
    case Kind::number:
      return *a.number_text() == *b.number_text();
    case Kind::string:
      return *a.as_string() == *b.as_string();
    case Kind::array:
      return *a.as_array() == *b.as_array();
    case Kind::object: {
      // With equal sizes and unique keys, finding each member of `a` in `b` is enough; no search
      // the other way is needed.
      if (a.size() != b.size()) return false;
      for (const Member& m : *a.as_object()) {
        const Value* other = b.find(m.first);
        if (!other || !(*other == m.second)) return false;
      }
      return true;
    }
  }
  return false;
}

Result<Value> parse(std::string_view text, ParseOptions options) {
  Builder builder(options);
  // The returned bool can be dropped: a syntax error, a refused key and excess depth each leave a
  // message that result() checks.
  nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  return builder.result();
}

}  // namespace tunewick::json
