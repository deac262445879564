#pragma once
// A small JSON Schema validator for the keywords the tool catalogue uses in its input and output
// schemas, with draft 2020-12 meaning (each means the same in draft-07, which some clients
// assume): type, properties, required, additionalProperties (false), enum, const, anyOf, items
// (one schema for every element), minItems and maxItems, maxLength (code points), pattern (RE2,
// unanchored search, so "^" and "$" anchor), minimum and maximum (inclusive). description,
// title, default and examples are annotations and never applied.

#include <memory>

#include "base/json.hpp"
#include "base/result.hpp"

namespace folivane::mcp {

class Schema {
 public:
  // Prepares a schema once: checks its keywords and compiles its patterns. Errors: a plain
  // failure naming the first keyword or value it cannot use (an unknown keyword included, so no
  // constraint is ever ignored silently).
  static Result<Schema> prepare(const json::Value& schema);

  // Whether a value satisfies the schema. Safe to call from any number of threads.
  bool accepts(const json::Value& value) const;

  struct Node;

 private:
  explicit Schema(std::shared_ptr<const Node> root) : root_(std::move(root)) {}
  std::shared_ptr<const Node> root_;
};

}  // namespace folivane::mcp
