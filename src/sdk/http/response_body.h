#pragma once
// The body buffer of one exchange: the transfer's write callback hands it each piece of the
// decoded body as it arrives, and it alone decides whether the piece is taken. It holds the body
// within the response limit and the process's memory budget (charged in steps, not per piece),
// refuses a decompression bomb, and reserves room so that the body is seldom or never copied:
// all of an announced length at once, and, for a body of unknown length on a 64-bit system, room
// up to the limit in one piece (address space only until bytes arrive), on whole huge pages.
//   detail::ResponseBody body(limit, [easy] { return bytesOverTheWire(easy); });
//   body.expect(contentLength);               // when the final headers end
//   if (!body.append(piece)) return 0;         // abort the transfer; body.refusal() says why
//   std::string whole = body.take();
// Not thread-safe: one transfer's callbacks use it, on the thread that runs that transfer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/memory/memory_budget.h"

namespace sdk::detail {

// How much larger than its compressed bytes a body may get once decoded. Real answers (JSON of
// rows) inflate some 5 to 20 times; a bomb inflates a thousand times and more.
inline constexpr uint64_t kMaxInflation = 100;

// Why the buffer stopped taking the body; the transfer is aborted at that piece.
enum class BodyRefusal {
  kNone,
  kOutOfMemory,
  kTooLarge,    // the body passed the response limit
  kOverBudget,  // the process's memory budget had no room for more of it
  kBomb,        // it inflated more than kMaxInflation times its compressed size
};

class ResponseBody {
 public:
  // `limit`: the most decoded bytes taken. `wireBytes`: how many bytes have come over the wire so
  // far (before content decoding), 0 when unknown; asked only when the budget charge grows.
  ResponseBody(size_t limit, std::function<uint64_t()> wireBytes);

  // The final header block has ended, announcing `length` body bytes (zero or negative: unknown).
  // Reserves room for all of it where it can; never fails.
  void expect(int64_t length) noexcept;

  // Takes the next piece of the decoded body; false when it is refused (refusal() says why).
  bool append(std::string_view piece) noexcept;

  BodyRefusal refusal() const { return refusal_; }
  size_t size() const { return body_.size(); }

  // The bytes taken so far; the buffer is empty afterwards.
  std::string take() { return std::move(body_); }

 private:
  bool inflatesTooMuch(size_t decoded) const;
  void reserve(size_t wanted);  // may throw std::bad_alloc

  std::string body_;
  size_t limit_;
  std::function<uint64_t()> wireBytes_;
  BodyRefusal refusal_ = BodyRefusal::kNone;
  // The body's bytes held against the process's memory budget while it arrives.
  common::memory::BudgetLease charge_{common::memory::processBudget()};
};

}  // namespace sdk::detail
