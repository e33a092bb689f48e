// The shared store on a Redis server, through sdk::redis::RedisClient.
#include <algorithm>

#include "plugin/shared_store.h"
#include "sdk/redis/redis_client.h"

namespace plugin {
namespace {

// Compare-and-renew and compare-and-delete of a lease: only the process holding the token may
// extend or remove it, so one whose lease already passed to another cannot take it back.
constexpr std::string_view kRenewScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('pexpire', KEYS[1], ARGV[2]) end return 0";
// A value and what remains of its time to live, in one round trip.
constexpr std::string_view kGetScript = "return {redis.call('get', KEYS[1]), redis.call('pttl', KEYS[1])}";
constexpr std::string_view kReleaseScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) end return 0";

class RedisStore final : public SharedStore {
 public:
  explicit RedisStore(std::unique_ptr<sdk::redis::RedisClient> client) : client_(std::move(client)) {}

  common::Result<std::optional<StoredValue>> get(std::string_view key) override {
    auto reply = client_->command({"EVAL", kGetScript, "1", key});
    if (!reply) return std::unexpected(std::move(reply.error()));
    using Kind = sdk::redis::Reply::Kind;
    if (reply->kind != Kind::Array || reply->elements.size() != 2 || reply->elements[0].kind != Kind::String)
      return std::nullopt;
    const long long ttl = reply->elements[1].kind == Kind::Integer ? reply->elements[1].integer : 0;
    return StoredValue{std::move(reply->elements[0].text), std::chrono::milliseconds(std::max(ttl, 0LL))};
  }

  common::Result<void> put(std::string_view key, std::string_view value, std::chrono::milliseconds ttl) override {
    const std::string px = std::to_string(std::max<int64_t>(ttl.count(), 1));
    auto reply = client_->command({"SET", key, value, "PX", px});
    if (!reply) return std::unexpected(std::move(reply.error()));
    return {};
  }

  common::Result<bool> claim(std::string_view key, std::string_view token, std::chrono::milliseconds ttl) override {
    const std::string px = std::to_string(std::max<int64_t>(ttl.count(), 1));
    auto reply = client_->command({"SET", key, token, "NX", "PX", px});
    if (!reply) return std::unexpected(std::move(reply.error()));
    return reply->kind == sdk::redis::Reply::Kind::Status;
  }

  common::Result<bool> renew(std::string_view key, std::string_view token, std::chrono::milliseconds ttl) override {
    const std::string px = std::to_string(std::max<int64_t>(ttl.count(), 1));
    auto reply = client_->command({"EVAL", kRenewScript, "1", key, token, px});
    if (!reply) return std::unexpected(std::move(reply.error()));
    return reply->kind == sdk::redis::Reply::Kind::Integer && reply->integer == 1;
  }

  common::Result<void> release(std::string_view key, std::string_view token) override {
    auto reply = client_->command({"EVAL", kReleaseScript, "1", key, token});
    if (!reply) return std::unexpected(std::move(reply.error()));
    return {};
  }

  common::Result<bool> exists(std::string_view key) override {
    auto reply = client_->command({"EXISTS", key});
    if (!reply) return std::unexpected(std::move(reply.error()));
    return reply->kind == sdk::redis::Reply::Kind::Integer && reply->integer > 0;
  }

 private:
  std::unique_ptr<sdk::redis::RedisClient> client_;
};

}  // namespace

common::Result<SharedStoreHandle> makeSharedStore(const SharedStoreSettings& settings) {
  auto url = sdk::redis::parseRedisUrl(settings.url);
  if (!url) return std::unexpected(std::move(url.error()));
  std::string description = url->redacted();
  auto client = sdk::redis::RedisClient::create({
      .url = std::move(*url),
      .caFile = settings.caFile,
      .connectTimeout = settings.timeout,
      .commandTimeout = settings.timeout,
      // A value at the bound, with room for the reply's own framing.
      .maxReplyBytes = settings.maxValueBytes + 4096,
  });
  if (!client) return std::unexpected(std::move(client.error()));
  return SharedStoreHandle{std::make_shared<RedisStore>(std::move(*client)), std::move(description)};
}

}  // namespace plugin
