#pragma once
// Error values returned beside results: a text that callers match phrases in, and the error it
// wraps (for logs and tests), and, where its maker knows, whose failure it is (Blame). Usage:
//   if (!r) return std::unexpected(common::wrap("error in getting query status", r.error()));
//   return std::unexpected(common::Error("HTTP \"503 ...\"").blamed({common::Side::Remote, 503}));
// Immutable; share freely.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// Who failed: the remote party the program called (or the way to it), or the program itself.
enum class Side { Own, Remote };

// Whose failure an error is, and the HTTP-like status that says how it failed.
struct Blame {
  Side side = Side::Own;
  int status = 0;
  bool operator==(const Blame&) const = default;
};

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

  // The same error, said to be `blame`'s.
  Error blamed(Blame blame) const& {
    Error out = *this;
    out.blame_ = blame;
    return out;
  }
  Error blamed(Blame blame) && {
    blame_ = blame;
    return std::move(*this);
  }
  // Whose failure this is: its own blame or, failing that, the nearest cause's; nullopt when
  // nobody on the chain said.
  std::optional<Blame> blame() const {
    for (const Error* e = this; e; e = e->cause()) if (e->blame_) return e->blame_;
    return std::nullopt;
  }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;  // shared: copying an Error stays cheap
  std::optional<Blame> blame_;
};

template <class T>
using Result = std::expected<T, Error>;

// prefix + ": " + cause.text(), keeping the cause (Go's "%s: %w").
Error wrap(std::string_view prefix, Error cause);

// Shorthand for std::unexpected(Error(text)).
inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }

// Go's text for work whose context was cancelled: how a cancelled exchange ends, and how a call
// answered as cancelled (gRPC CANCELLED) reads.
inline constexpr std::string_view kCanceledText = "context canceled";

}  // namespace common
