#pragma once
// A minimal flatbuffer walker written from the flatbuffers binary layout, independent of the
// schema and the generated code the encoder uses: tests read tables by slot number and check
// them against the Arrow layout, and locate bytes to corrupt. Input is trusted (tests only).
// Not thread-safe to mutate; reading is.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace sdk::detail {

template <class T>
T readLe(std::string_view buf, size_t pos) {
  T v;
  std::memcpy(&v, buf.data() + pos, sizeof v);
  return v;
}

struct FbTable {
  std::string_view buf;
  size_t pos = 0;  // where the table starts within buf

  // Position of a slot's value, or nullopt when the slot is absent.
  std::optional<size_t> slot(int id) const {
    const size_t vtable = pos - static_cast<size_t>(static_cast<int64_t>(readLe<int32_t>(buf, pos)));
    const auto vtableSize = readLe<uint16_t>(buf, vtable);
    const size_t entry = 4 + 2 * static_cast<size_t>(id);
    if (entry + 2 > vtableSize) return std::nullopt;
    const auto off = readLe<uint16_t>(buf, vtable + entry);
    if (off == 0) return std::nullopt;
    return pos + off;
  }
  template <class T>
  T scalar(int id, T fallback = T{}) const {
    const auto p = slot(id);
    return p ? readLe<T>(buf, *p) : fallback;
  }
  // Follows the offset stored at a slot.
  std::optional<size_t> target(int id) const {
    const auto p = slot(id);
    if (!p) return std::nullopt;
    return *p + readLe<uint32_t>(buf, *p);
  }
  std::optional<std::string_view> string(int id) const {
    const auto p = target(id);
    if (!p) return std::nullopt;
    return buf.substr(*p + 4, readLe<uint32_t>(buf, *p));
  }
  std::optional<FbTable> table(int id) const {
    const auto p = target(id);
    if (!p) return std::nullopt;
    return FbTable{buf, *p};
  }
  // Element count of a vector slot (nullopt when absent), and where its elements start.
  std::optional<uint32_t> vectorSize(int id) const {
    const auto p = target(id);
    if (!p) return std::nullopt;
    return readLe<uint32_t>(buf, *p);
  }
  size_t vectorData(int id) const { return *target(id) + 4; }
  // Element i of a vector of tables.
  FbTable tableAt(int id, size_t i) const {
    const size_t at = vectorData(id) + 4 * i;
    return FbTable{buf, at + readLe<uint32_t>(buf, at)};
  }
};

inline FbTable fbRoot(std::string_view buf) { return FbTable{buf, readLe<uint32_t>(buf, 0)}; }

}  // namespace sdk::detail
