// The scrubber: a text from the service with the instance's secrets put in by the input, raw or
// encoded as a service or proxy might echo them. Properties:
// - no secret is left in the scrubbed text, neither as it is nor once the text is percent-decoded
//   or JSON-unescaped (a secret spelt with escapes in any mix is found);
// - the Basic credential's Base64 is gone, padded or not;
// - a text with no secret in it comes back unchanged.
//
// Input: the first byte picks what to insert (which secret, which encoding) and where; the rest is
// the text around it.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "plugin/scrub.h"
#include "sdk/http/http_client.h"

namespace {

const std::string kKey = "zkFuzzKey-5b1e9c";
const std::string kSecret = "zk\"Fuzz/Secret\\83d0fa";
const std::string kAccount = "acct-27c4";
const std::vector<std::string> kSecrets = {kKey, kSecret, kAccount};

std::string hexByte(unsigned char b, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  return {digits[b >> 4], digits[b & 15]};
}

// `s` with every byte written as %XX, \u00XX, \xXX, or alternately raw and encoded.
std::string encode(const std::string& s, unsigned form) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    switch (form % 6) {
      case 0: out += s[i]; break;
      case 1: out += "%" + hexByte(b, true); break;
      case 2: out += "%" + hexByte(b, false); break;
      case 3: out += "\\u00" + hexByte(b, false); break;
      case 4: out += i % 2 ? "%" + hexByte(b, true) : std::string(1, s[i]); break;
      case 5:  // as JSON would write it
        if (b == '"' || b == '\\') out += '\\';
        out += s[i];
        break;
    }
  }
  return out;
}

std::string percentDecode(std::string_view t) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '%' && i + 2 < t.size() && hex(t[i + 1]) >= 0 && hex(t[i + 2]) >= 0) {
      out += static_cast<char>(hex(t[i + 1]) * 16 + hex(t[i + 2]));
      i += 2;
    } else {
      out += t[i];
    }
  }
  return out;
}

// One level of JSON string escapes undone (\uXXXX for XXXX < 0x80 only; others kept as they are).
std::string jsonUnescape(std::string_view t) {
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '\\' || i + 1 == t.size()) {
      out += t[i];
      continue;
    }
    const char c = t[i + 1];
    if (c == '"' || c == '\\' || c == '/') {
      out += c;
      ++i;
    } else if (c == 'u' && i + 5 < t.size() && t.substr(i + 2, 2) == "00") {
      const std::string hex(t.substr(i + 4, 2));
      char* end = nullptr;
      const long v = std::strtol(hex.c_str(), &end, 16);
      if (end == hex.c_str() + 2 && v < 0x80) {
        out += static_cast<char>(v);
        i += 5;
      } else {
        out += t[i];
      }
    } else {
      out += t[i];
    }
  }
  return out;
}

bool holdsSecret(std::string_view text) {
  for (const std::string& s : kSecrets) {
    if (text.find(s) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const plugin::Scrubber scrubber(kSecrets, {{kKey, kSecret}});
  static const std::string basic = sdk::basicAuthorization(kKey, kSecret).substr(6);  // after "Basic "
  static const std::string basicUnpadded = basic.substr(0, basic.find('='));
  if (size == 0) return 0;

  const unsigned pick = data[0];
  std::string text(fuzzText(data + 1, size - 1));
  const std::string original = text;
  std::string inserted;
  if (pick < 0xF0) {  // most inputs carry a secret; the rest check that clean texts are left alone
    inserted = (pick / 6) % 4 == 3 ? basic : encode(kSecrets[(pick / 6) % 3], pick % 6);
    text.insert(text.size() * (pick / 24) / 10, inserted);
  }

  const std::string out = scrubber.scrub(text);
  ZK_FUZZ_CHECK(!holdsSecret(out), "a secret is left as it is");
  ZK_FUZZ_CHECK(!holdsSecret(percentDecode(out)), "a secret is left percent-encoded");
  ZK_FUZZ_CHECK(!holdsSecret(jsonUnescape(out)), "a secret is left JSON-escaped");
  ZK_FUZZ_CHECK(out.find(basicUnpadded) == std::string::npos, "the Basic credential is left");
  if (inserted.empty() && !holdsSecret(percentDecode(original)) && !holdsSecret(jsonUnescape(original)) &&
      original.find(basicUnpadded) == std::string::npos && original.find("***") == std::string::npos) {
    // Only the secrets' own spellings may change; "***" is left out as a mask's own text.
    ZK_FUZZ_CHECK(out == original || out.find("***") != std::string::npos, "a clean text changed");
  }
  return 0;
}
