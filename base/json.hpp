#pragma once
// Generic JSON values, the reader (built on nlohmann's SAX parser) and our own writer.
//
// Reading: every number is a double, a repeated member keeps its last value, invalid UTF-8
// inside the text and a lone surrogate escape ("\ud800" without its pair) become U+FFFD. Writing:
// map members in ascending byte order, `Fields` members in declared order, "<", ">", "&", U+2028
// and U+2029 escaped (the first three only when asked), invalid UTF-8 written as U+FFFD, numbers in
// their shortest ECMAScript form.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace folivane::json {

struct Value;
using Object = std::map<std::string, Value, std::less<>>;
using Array = std::vector<Value>;
// A record whose members are written in the order they were added.
using Fields = std::vector<std::pair<std::string, Value>>;
// JSON text written exactly as it stands, for a value that must go back byte for byte as it came
// (a request identifier). The reader never makes one; whoever builds one vouches for the text.
struct Raw {
  std::string text;
  bool operator==(const Raw&) const = default;
};

struct Value {
  using Data = std::variant<std::nullptr_t, bool, double, std::string, Array, Object, Fields, Raw>;
  Data data;

  Value() : data(nullptr) {}
  Value(std::nullptr_t) : data(nullptr) {}                 // NOLINT
  Value(bool b) : data(b) {}                               // NOLINT
  Value(double d) : data(d) {}                             // NOLINT
  Value(int i) : data(static_cast<double>(i)) {}           // NOLINT
  Value(std::int64_t i) : data(static_cast<double>(i)) {}  // NOLINT
  Value(const char* s) : data(std::string(s)) {}           // NOLINT
  Value(std::string s) : data(std::move(s)) {}             // NOLINT
  Value(std::string_view s) : data(std::string(s)) {}      // NOLINT
  Value(Array a) : data(std::move(a)) {}                   // NOLINT
  Value(Object o) : data(std::move(o)) {}                  // NOLINT
  Value(Fields f) : data(std::move(f)) {}                  // NOLINT
  Value(Raw r) : data(std::move(r)) {}                     // NOLINT

  bool isNull() const { return std::holds_alternative<std::nullptr_t>(data); }
  bool isBool() const { return std::holds_alternative<bool>(data); }
  bool isNumber() const { return std::holds_alternative<double>(data); }
  bool isString() const { return std::holds_alternative<std::string>(data); }
  bool isArray() const { return std::holds_alternative<Array>(data); }
  bool isObject() const { return std::holds_alternative<Object>(data); }

  const std::string* string() const { return std::get_if<std::string>(&data); }
  const Object* object() const { return std::get_if<Object>(&data); }
  Object* object() { return std::get_if<Object>(&data); }
  const Array* array() const { return std::get_if<Array>(&data); }
  Array* array() { return std::get_if<Array>(&data); }

  bool operator==(const Value& other) const = default;
};

// Decodes one JSON text (surrounding white space allowed). Fails with a plain error on
// malformed input or nesting deeper than kMaxDepth.
inline constexpr int kMaxDepth = 1000;
Result<Value> parse(std::string_view text);

// Whether the text is one JSON text by the grammar alone, whatever the size of its numbers: a
// number such as 1e400 makes `parse` fail but is still JSON.
bool wellFormed(std::string_view text);

struct style {
  bool indent = false;     // two spaces per level, one member or element per line
  bool escapeHtml = true;  // write "<", ">" and "&" as \u003c, \u003e, \u0026
};

// Encodes a value. Fails (plain error) only for a number that is not finite.
Result<std::string> write(const Value& value, style layout = {});

// Encodes a value piece by piece into `sink` (pieces of about 64 KiB, then `after`), so that a
// large value never exists twice in memory as text. Nothing is handed on when a number is not
// finite (a plain error); otherwise the first failure of the sink ends the writing and is
// returned.
Status write(const Value& value, style layout, const std::function<Status(std::string_view)>& sink,
             std::string_view after = {});

// Compact, HTML-escaped form; for values that cannot fail (no NaN or infinity inside).
std::string compact(const Value& value);

// The shortest text that reads back as the same double, in the ECMAScript form (1e+21, 1e-7).
std::string formatNumber(double d);

// Member lookup as record readers do it: exact name first, then without regard to case.
const Value* member(const Object& object, std::string_view name);

}  // namespace folivane::json

namespace folivane {

// The shared readers: a value as text (empty unless a string), as a number (0 unless a number),
// as an object or a list (empty unless one).
const std::string& text(const json::Value& value);
double number(const json::Value& value);
const json::Object& asObject(const json::Value& value);
const json::Array& asItems(const json::Value& value);

// A member of an object value, or null when the value is not an object or lacks it.
const json::Value& at(const json::Value& value, std::string_view name);

}  // namespace folivane
