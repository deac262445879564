#pragma once
// A JSON text that a test expects to be valid, as a value (a failed expectation and null if not).

#include <gtest/gtest.h>

#include <string_view>

#include "base/json.hpp"

namespace folivane::testing {

inline json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

}  // namespace folivane::testing
