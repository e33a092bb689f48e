/*
 * Checks that wrap joins texts as "prefix: inner" and keeps the chain of causes.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Error, WrapWritesPrefixBeforeInnerTextAndKeepsCause) {
  const Error inner("connection refused");
  const Error outer = wrap("error in getting query status", wrap("Post \"https://h/x\"", inner));
  EXPECT_EQ(outer.text(), "error in getting query status: Post \"https://h/x\": connection refused");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), "Post \"https://h/x\": connection refused");
  // With two wraps, cause goes back one level while root reaches the innermost error.
  EXPECT_EQ(outer.root().text(), "connection refused");
  EXPECT_EQ(inner.cause(), nullptr);
}

}  // namespace
}  // namespace common
