#pragma once
// Secrets taken out of the texts an instance sends out. What the service answers (its error
// records, the error text of a failed query, bodies) reaches users' errors, health messages,
// resource answers and log lines, and a service or proxy that echoes the request would put the
// instance's credentials there, as they are or encoded on the way. Each secret is found in any
// mix of percent-encoding (either hex case, "+" for a space) and JSON or Go escapes (\u00XX,
// \xXX, \", \n and the like, also escaped again, up to eight backslashes deep), and replaced by
// "***".
//   plugin::Scrubber scrubber({apiKey, apiSecret, account}, {{apiKey, apiSecret}});
//   response.error = scrubber.scrub(errorText, plugin::kUserTextLimit);
// Immutable; share freely.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plugin {

// A text shown to users (a query's error, a health message) is cut to this size, after its
// secrets are taken out.
inline constexpr size_t kUserTextLimit = 4096;

// A user and password sent as HTTP Basic credentials.
struct BasicCredential {
  std::string user;
  std::string password;
};

class Scrubber {
 public:
  // A secret shorter than this is not looked for: it cannot be told from ordinary words and
  // numbers, and hiding it would garble every text that happens to hold it.
  static constexpr size_t kMinSecretBytes = 4;
  // A secret shorter than this is hidden only where it stands as a whole token (no ASCII letter
  // or digit right before or after it), so that an account 1234 leaves the number 12345 alone.
  static constexpr size_t kMinInnerBytes = 8;

  // Hides nothing.
  Scrubber() = default;
  // `secrets`: texts to hide; each line of a text of several lines (a PEM key or certificate) is
  // hidden on its own as well, except the armour lines ("-----BEGIN ...-----"), so the body is
  // found however its lines are joined. `credentials`: their "Basic ..." header value and its
  // Base64 part (padded, unpadded, and in the URL-safe alphabet) are hidden too.
  Scrubber(const std::vector<std::string>& secrets, const std::vector<BasicCredential>& credentials);

  // `text` with each occurrence of a secret replaced by "***" (occurrences that overlap or
  // touch by one), then cut to at most `limit` bytes as common::cutText does.
  std::string scrub(std::string_view text, size_t limit = SIZE_MAX) const;

  bool empty() const { return patterns_.empty(); }

 private:
  struct Pattern {
    std::string secret;
    bool wholeToken = false;
    std::vector<uint8_t> runeWidth;  // per byte: width of the UTF-8 character starting there, 0 inside one
    size_t plainHead = 0;            // bytes before the first "%" or "\\" of the secret
  };
  void add(std::string_view secret);

  std::vector<Pattern> patterns_;
  std::array<std::vector<uint32_t>, 256> startingWith_;  // patterns whose occurrence may start with a byte
};

}  // namespace plugin
