#pragma once
// An error with its whole chain of causes and the blame each carries, as one text, for tests that
// compare two errors exactly.
//   EXPECT_EQ(test::errorChain(a), test::errorChain(b));

#include <string>

#include "common/error.h"

namespace test {

inline std::string errorChain(const common::Error& error) {
  std::string out = error.text();
  for (const common::Error* e = error.cause(); e != nullptr; e = e->cause()) out += " <- " + e->text();
  if (const auto blame = error.blame()) {
    out += blame->side == common::Side::Own ? " {own " : " {remote ";
    out += std::to_string(blame->status) + "}";
  }
  return out;
}

}  // namespace test
