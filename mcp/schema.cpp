/*
 * Compiles a JSON Schema into a tree of nodes and checks values against that tree. Schema::prepare
 * runs build, which recurses through the schema, turns each constraint keyword into a field of a
 * Node and stops at the first thing it cannot use. Schema::accepts then walks the tree and the
 * value side by side. Schema mistakes therefore surface while preparing, and a check only ever
 * answers yes or no. The finished tree is held through pointers to const, so copies of a Schema
 * share it and checking changes nothing.
 */
#include "mcp/schema.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"

namespace folivane::mcp {

namespace {

// One bit for each type name, so a list of types becomes a single mask: ["string","null"] gives 32
// | 1 = 33.
enum TypeBit : unsigned {
  kNull = 1U << 0,
  kBoolean = 1U << 1,
  kObject = 1U << 2,
  kArray = 1U << 3,
  kNumber = 1U << 4,
  kString = 1U << 5,
  kInteger = 1U << 6,
};

std::optional<unsigned> typeBit(std::string_view name) {
  if (name == "null") return kNull;
  if (name == "boolean") return kBoolean;
  if (name == "object") return kObject;
  if (name == "array") return kArray;
  if (name == "number") return kNumber;
  if (name == "string") return kString;
  if (name == "integer") return kInteger;
  return std::nullopt;
}

// The finite test comes first because floor(infinity) equals infinity and would otherwise pass as
// whole.
bool isWhole(double d) { return std::isfinite(d) && std::floor(d) == d; }

// An empty mask accepts everything. JSON has one number kind, so "integer" is decided by value:
// 3.0 passes and 3.5 does not, while "number" takes both.
bool hasType(unsigned types, const json::Value& v) {
  if (types == 0) return true;
  if (v.isNull()) return (types & kNull) != 0;
  if (v.isBool()) return (types & kBoolean) != 0;
  if (v.isObject()) return (types & kObject) != 0;
  if (v.isArray()) return (types & kArray) != 0;
  if (v.isString()) return (types & kString) != 0;
  if (v.isNumber()) {
    if ((types & kNumber) != 0) return true;
    return (types & kInteger) != 0 && isWhole(number(v));
  }
  return false;
}

}  // namespace

// One compiled schema level. An unset optional, null pointer or empty container means that keyword
// puts no limit on the value.
struct Schema::Node {
  unsigned types = 0;  // 0: any type
  std::map<std::string, std::shared_ptr<const Node>, std::less<>> properties;
  std::vector<std::string> required;
  // This and otherMembers come from the same keyword, and both concern only members that
  // properties does not name.
  bool closed = false;                       // additionalProperties false
  std::shared_ptr<const Node> otherMembers;  // additionalProperties as a schema
  std::optional<json::Array> allowed;
  std::optional<std::size_t> maxLength;
  std::unique_ptr<RE2> pattern;
  std::optional<double> minimum;
  std::optional<double> maximum;
  std::shared_ptr<const Node> items;  // every element of an array
  std::optional<std::size_t> minItems;
  std::optional<std::size_t> maxItems;
  std::vector<std::shared_ptr<const Node>> anyOf;  // empty: no alternatives

  // Every constraint present must hold, so the first failure decides. Those tied to one kind of
  // value are skipped for other kinds: a schema with only "minimum": 1 accepts the text "abc".
  bool accepts(const json::Value& v) const {
    if (!hasType(types, v)) return false;
    // An empty enum leaves an engaged but empty list, which rejects every value; an unset one
    // rejects none.
    if (allowed) {
      bool found = false;
      for (const auto& a : *allowed) found = found || a == v;
      if (!found) return false;
    }
    if (!anyOf.empty() && std::none_of(anyOf.begin(), anyOf.end(),
                                       [&](const auto& alt) { return alt->accepts(v); })) {
      return false;
    }
    if (const json::Array* a = v.array()) {
      if (minItems && a->size() < *minItems) return false;
      if (maxItems && a->size() > *maxItems) return false;
      if (items) {
        for (const auto& element : *a) {
          if (!items->accepts(element)) return false;
        }
      }
    }
    if (const std::string* s = v.string()) {
      if (maxLength && codePoints(*s) > *maxLength) return false;
      // The search is unanchored, so the pattern "b" accepts "abc".
      if (pattern && !RE2::PartialMatch(*s, *pattern)) return false;
    }
    if (v.isNumber()) {
      const double d = number(v);
      // Written as a negated comparison so that NaN, which compares false with everything, is
      // rejected.
      if (minimum && !(d >= *minimum)) return false;
      if (maximum && !(d <= *maximum)) return false;
    }
    if (const json::Object* o = v.object()) {
      // Only presence counts here: a required member whose value is null passes, unless its own
      // schema refuses null.
      for (const auto& name : required) {
        if (!o->contains(name)) return false;
      }
      for (const auto& [name, member] : *o) {
        auto it = properties.find(name);
        // Members without a schema of their own fall to additionalProperties; a named member is
        // judged by its own schema alone.
        if (it == properties.end()) {
          if (closed) return false;
          if (otherMembers && !otherMembers->accepts(member)) return false;
        } else if (!it->second->accepts(member)) {
          return false;
        }
      }
    }
    return true;
  }
};

namespace {

// Serves both for an unknown keyword and for a known one with a value of the wrong form.
Error unusable(std::string_view keyword) {
  return Error::plain("tool schema: cannot use the keyword \"" + std::string(keyword) + "\"");
}

// The root has depth 0 and each nested schema adds one. The limit of 32 bounds the recursion here
// and, since the tree has the same depth, in accepts too.
Result<std::shared_ptr<const Schema::Node>> build(const json::Value& schema, int depth) {
  const json::Object* o = schema.object();
  if (!o || depth > 32) return Error::plain("tool schema: a schema must be a JSON object");
  auto node = std::make_shared<Schema::Node>();
  for (const auto& [key, v] : *o) {
    // Annotations must be skipped before the chain below, whose last branch refuses every key it
    // does not know.
    if (key == "description" || key == "title" || key == "default" || key == "examples") continue;
    if (key == "type") {
      // A single name is wrapped in an array so that both forms share the loop. An empty list is
      // refused because a mask of 0 would mean any type.
      json::Array names = v.isString() ? json::Array{v} : asItems(v);
      if (names.empty()) return unusable(key);
      for (const auto& n : names) {
        auto bit = typeBit(text(n));
        if (!bit) return unusable(key);
        node->types |= *bit;
      }
    } else if (key == "properties") {
      if (!v.isObject()) return unusable(key);
      for (const auto& [name, sub] : asObject(v)) {
        auto child = build(sub, depth + 1);
        if (!child) return child.error();
        node->properties.emplace(name, std::move(*child));
      }
    } else if (key == "required") {
      if (!v.isArray()) return unusable(key);
      for (const auto& n : asItems(v)) {
        if (!n.isString()) return unusable(key);
        node->required.push_back(text(n));
      }
    } else if (key == "additionalProperties") {
      if (v.isBool()) {
        // The value true leaves closed unset, the same as leaving the keyword out.
        node->closed = !std::get<bool>(v.data);
      } else {
        auto child = build(v, depth + 1);
        if (!child) return unusable(key);
        node->otherMembers = std::move(*child);
      }
    } else if (key == "enum") {
      if (!v.isArray()) return unusable(key);
      node->allowed = asItems(v);
    } else if (key == "const") {
      // Kept as an enum with one entry, so accepts needs no separate test.
      node->allowed = json::Array{v};
    } else if (key == "items") {
      auto child = build(v, depth + 1);
      if (!child) return child.error();
      node->items = std::move(*child);
    } else if (key == "anyOf") {
      // An empty list must be refused here, because accepts reads an empty anyOf as no constraint.
      if (!v.isArray() || asItems(v).empty()) return unusable(key);
      for (const auto& sub : asItems(v)) {
        auto child = build(sub, depth + 1);
        if (!child) return child.error();
        node->anyOf.push_back(std::move(*child));
      }
    } else if (key == "minItems" || key == "maxItems") {
      // Checked before the conversion to size_t, which is undefined for a negative value and would
      // cut 2.5 to 2.
      if (!v.isNumber() || !isWhole(number(v)) || number(v) < 0) return unusable(key);
      (key == "minItems" ? node->minItems : node->maxItems) = static_cast<std::size_t>(number(v));
    } else if (key == "maxLength") {
      if (!v.isNumber() || !isWhole(number(v)) || number(v) < 0) return unusable(key);
      node->maxLength = static_cast<std::size_t>(number(v));
    } else if (key == "pattern") {
      if (!v.isString()) return unusable(key);
      // Quiet stops RE2 from logging a bad pattern itself; ok() below turns it into an error.
      RE2::Options options(RE2::Quiet);
      node->pattern = std::make_unique<RE2>(text(v), options);
      if (!node->pattern->ok()) return unusable(key);
    } else if (key == "minimum" || key == "maximum") {
      if (!v.isNumber()) return unusable(key);
      (key == "minimum" ? node->minimum : node->maximum) = number(v);
    } else {
      return unusable(key);
    }
  }
  return std::shared_ptr<const Schema::Node>(std::move(node));
}

}  // namespace

Result<Schema> Schema::prepare(const json::Value& schema) {
  auto root = build(schema, 0);
  if (!root) return root.error();
  return Schema(std::move(*root));
}

bool Schema::accepts(const json::Value& value) const { return root_->accepts(value); }

}  // namespace folivane::mcp
