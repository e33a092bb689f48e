#pragma once
// A value a record may leave out, as text for comparing decoded records: its number, or "none".
//   out += "total " + test::optionalText(record.TotalCount);

#include <optional>
#include <string>

namespace test {

template <class T>
std::string optionalText(const std::optional<T>& value) {
  return value ? std::to_string(*value) : std::string("none");
}

}  // namespace test
