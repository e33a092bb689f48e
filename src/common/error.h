#pragma once
// common: what every layer shares and that names nothing of Grafana or the service: errors as values
// (this file), JSON reading and writing (json_reader.h, json_writer.h), durations, time parsing and
// formatting, Go-style quoting and text cutting; and in memory/, how large results get and reuse
// their memory (memory/large_allocator.h). Depends on std and simdjson only.
//
// Error values returned beside results: a text that callers match phrases in, and the error it
// wraps (for logs and tests). Usage:
//   if (!r) return std::unexpected(common::wrap("error in getting query status", r.error()));
// Immutable; share freely.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace common {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  // `text` already includes the cause's text where the shape wants it.
  Error(std::string text, Error cause)
      : text_(std::move(text)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& text() const { return text_; }
  // The wrapped error, or nullptr at the root.
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain (this one when nothing is wrapped).
  const Error& root() const { return cause_ ? cause_->root() : *this; }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;  // shared: copying an Error stays cheap
};

template <class T>
using Result = std::expected<T, Error>;

// prefix + ": " + cause.text(), keeping the cause (Go's "%s: %w").
Error wrap(std::string_view prefix, Error cause);

// Shorthand for std::unexpected(Error(text)).
inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }

}  // namespace common
