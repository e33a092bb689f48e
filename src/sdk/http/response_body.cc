#include "sdk/http/response_body.h"

#include <algorithm>
#include <new>

#include "common/memory/huge_pages.h"

namespace sdk::detail {
namespace {

// Whether unused address space costs nothing worth counting: on 64-bit systems a body's room can
// be reserved up to the response limit in one piece; on 32-bit ones the address space itself is
// scarce.
constexpr bool kRoomyAddressSpace = sizeof(void*) >= 8;
// The most room reserved at once for a body of unknown length: no parser takes more than this.
constexpr size_t kMaxUpfrontBodyBytes = static_cast<size_t>(std::min<uint64_t>(uint64_t{4} << 30, SIZE_MAX));
constexpr size_t kHugePageBytes = common::memory::kHugePageBytes;

// Room past the announced length, so that a parser which wants padding behind the text (the JSON
// parser wants 64 bytes) takes the body as it is instead of copying it.
constexpr uint64_t kBodySlack = 64;

// Bodies up to this size once decoded are never taken for bombs: a tiny compressed answer may
// inflate well past the ratio.
constexpr size_t kInflationFloor = size_t{1} << 20;
// The budget is charged in steps of this much, not for each piece that arrives.
constexpr size_t kChargeStep = size_t{1} << 20;

}  // namespace

ResponseBody::ResponseBody(size_t limit, std::function<uint64_t()> wireBytes)
    : limit_(limit), wireBytes_(std::move(wireBytes)) {}

// Whether `decoded` bytes of body, from what has come over the wire so far, inflate past the ratio.
bool ResponseBody::inflatesTooMuch(size_t decoded) const {
  if (decoded <= kInflationFloor) return false;
  const uint64_t wire = wireBytes_ ? wireBytes_() : 0;
  if (wire == 0) return false;
  return decoded / kMaxInflation > wire;
}

// Room for `wanted` bytes of body (at most the limit), rounded up to whole huge pages when that
// stays within the limit.
void ResponseBody::reserve(size_t wanted) {
  const size_t whole = common::wholeHugePagesCapacity(wanted);
  body_.reserve(whole <= limit_ ? whole : wanted);
  common::adviseHugePages(body_.data(), body_.capacity());
}

void ResponseBody::expect(int64_t length) noexcept {
  if (length <= 0) return;
  // All of it at once, so that the body is never copied. That is only address space until the
  // bytes arrive, so a lying Content-Length costs nothing it does not send; where the space is not
  // there in one piece, the body grows as it arrives.
  try {
    reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(length) + kBodySlack, limit_)));
  } catch (const std::bad_alloc&) {
  }
}

bool ResponseBody::append(std::string_view piece) noexcept {
  const size_t n = piece.size();
  // The pieces are decoded bytes, so this also stops a small compressed body that inflates
  // without end.
  if (n > limit_ - body_.size()) {
    refusal_ = BodyRefusal::kTooLarge;
    return false;
  }
  const size_t total = body_.size() + n;
  if (total > charge_.bytes()) {
    if (inflatesTooMuch(total)) {
      refusal_ = BodyRefusal::kBomb;
      return false;
    }
    if (!charge_.growTo(std::min(total + kChargeStep - total % kChargeStep, std::max(total, limit_)))) {
      refusal_ = BodyRefusal::kOverBudget;
      return false;
    }
  }
  try {
    if (n > body_.capacity() - body_.size()) {
      size_t wanted = std::min(std::max(body_.capacity() * 2, body_.size() + n), limit_);
      // A body of unknown length (chunked, or compressed) that outgrows a huge page gets room up
      // to the limit at once where addresses are plentiful: that is address space only, and the
      // body is then never copied again however large it gets. Elsewhere, or where the system
      // refuses, it grows by doubling as append would, but never past the limit: doubling a body
      // just under a 1 GiB limit would otherwise reserve 2 GiB. Once a doubling would reach past
      // half the limit, the step goes to the limit itself, so that no last small step copies the
      // whole body again.
      bool reserved = false;
      // (std::string would round a reserve of less than twice its capacity up to twice that.)
      if (kRoomyAddressSpace && wanted > kHugePageBytes && limit_ / 2 >= body_.capacity()) {
        try {
          reserve(std::min(limit_, kMaxUpfrontBodyBytes));
          reserved = n <= body_.capacity() - body_.size();
        } catch (const std::bad_alloc&) {
        }
      }
      if (!reserved) {
        if (wanted > limit_ / 2) wanted = limit_;
        reserve(wanted);
      }
    }
    body_.append(piece);
  } catch (...) {
    refusal_ = BodyRefusal::kOutOfMemory;
    return false;
  }
  return true;
}

}  // namespace sdk::detail
