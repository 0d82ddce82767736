// Comparing byte strings too long to print in a failure message.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace test_support {

/// Compares bytes too long to print: on a mismatch, the sizes and the first
/// offset that differs.
inline ::testing::AssertionResult sameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << "; first difference at offset " << i;
}

}  // namespace test_support
