/*
 * Adds context in front of an error, copying its text before the cause is moved.
 */
#include "common/error.h"

namespace common {

Error wrap(std::string_view prefix, Error cause) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.text().size());
  text.append(prefix).append(": ").append(cause.text());
  return Error(std::move(text), std::move(cause));
}

}  // namespace common
