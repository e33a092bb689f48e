#pragma once
// The store that several plugin processes share their result caches through (Redis), seen as
// the few operations the shared cache needs; shared_store_factory makes the one the operator
// configured. A build without Redis has a factory that always says so (ZK_WITH_REDIS=OFF).
//   auto store = plugin::makeSharedStore({.url = "redis://127.0.0.1:6379"});
// Implementations are thread-safe.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace plugin {

struct StoredValue {
  std::string bytes;
  std::chrono::milliseconds ttl{0};  // what remains of its time to live
};

class SharedStore {
 public:
  virtual ~SharedStore() = default;
  virtual common::Result<std::optional<StoredValue>> get(std::string_view key) = 0;
  virtual common::Result<void> put(std::string_view key, std::string_view value, std::chrono::milliseconds ttl) = 0;
  // Sets `key` to `token` for `ttl` unless it exists; true when this call set it.
  virtual common::Result<bool> claim(std::string_view key, std::string_view token, std::chrono::milliseconds ttl) = 0;
  // Extends `key` to `ttl` if it still holds `token`; true when it did.
  virtual common::Result<bool> renew(std::string_view key, std::string_view token, std::chrono::milliseconds ttl) = 0;
  // Removes `key` if it still holds `token`.
  virtual common::Result<void> release(std::string_view key, std::string_view token) = 0;
  virtual common::Result<bool> exists(std::string_view key) = 0;
};

struct SharedStoreSettings {
  std::string url{};     // redis://… or rediss://…; a secret (it may hold a password)
  std::string caFile{};  // rediss: CA certificates to trust instead of the system's
  size_t maxValueBytes = 0;
  std::chrono::milliseconds timeout{300};  // connect and each command
};

struct SharedStoreHandle {
  std::shared_ptr<SharedStore> store;
  std::string description;  // the URL without its password, for logs
};

// The store at settings.url; an error (never quoting the password) for a malformed URL, an
// unreadable CA file or a build without Redis. Connects on first use only.
common::Result<SharedStoreHandle> makeSharedStore(const SharedStoreSettings& settings);

}  // namespace plugin
