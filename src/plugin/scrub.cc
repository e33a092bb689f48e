#include "plugin/scrub.h"

#include <algorithm>

#include "common/ascii.h"
#include "common/cut_text.h"
#include "common/utf8.h"
#include "sdk/http/http_client.h"

namespace plugin {
namespace {

using common::hexValue;

constexpr size_t npos = std::string_view::npos;
constexpr std::string_view kMask = "***";
// Escapes nest: "\"" in JSON inside a JSON string is \\\", three levels deep \\\\\\\" (seven).
constexpr size_t kMaxEscapeBackslashes = 8;

// The value of `digits` hex digits at `at`, or -1.
int64_t hexAt(std::string_view text, size_t at, size_t digits) {
  if (at > text.size() || text.size() - at < digits) return -1;
  int64_t v = 0;
  for (size_t i = 0; i < digits; ++i) {
    const int d = hexValue(text[at + i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool asciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The letter a one-letter escape (JSON's or Go's) writes a control character with, or 0.
char escapeLetter(unsigned char b) {
  switch (b) {
    case '\a': return 'a';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case '\v': return 'v';
    default: return 0;
  }
}

// Backslashes at `at`, counted up to one more than an escape may have.
size_t backslashesAt(std::string_view text, size_t at) {
  size_t n = 0;
  while (at + n < text.size() && text[at + n] == '\\' && n <= kMaxEscapeBackslashes) ++n;
  return n;
}

// Positions in the text reached after the first i bytes of a secret, for i in a window of five
// (a step consumes one byte, or a whole character of up to four), reused from call to call.
struct Frontier {
  std::array<std::vector<size_t>, 5> at;
  std::vector<size_t>& operator[](size_t i) { return at[i % at.size()]; }
  bool empty() const {
    return std::all_of(at.begin(), at.end(), [](const std::vector<size_t>& v) { return v.empty(); });
  }
  void clear() {
    for (auto& v : at) v.clear();
  }
};

// Pushes to `next` each end of an encoding of byte `b` that starts at `p`: the byte itself,
// %XX, "+" for a space, or an escape (\xXX, \u00XX, \", \\, \/, \n ...) behind up to eight
// backslashes.
void byteEncodings(unsigned char b, std::string_view text, size_t p, std::vector<size_t>& next) {
  const char c = text[p];
  if (static_cast<unsigned char>(c) == b) next.push_back(p + 1);
  if (c == '%' && hexAt(text, p + 1, 2) == b) next.push_back(p + 3);
  if (c == '+' && b == ' ') next.push_back(p + 1);
  if (c != '\\') return;
  const size_t run = backslashesAt(text, p);
  if (b == '\\') {
    // A backslash escaped any number of times is a run of them; the byte itself was pushed above.
    // It may also be written \x5c or \u005c, as the other bytes below.
    for (size_t n = 2; n <= run; ++n) next.push_back(p + n);
  }
  if (run > kMaxEscapeBackslashes) return;
  const size_t q = p + run;
  if (q >= text.size()) return;
  const char e = text[q];
  if (e == 'x' && hexAt(text, q + 1, 2) == b) next.push_back(q + 3);
  if (e == 'u' && b < 0x80 && hexAt(text, q + 1, 4) == b) next.push_back(q + 5);
  if ((b == '"' || b == '/' || b == '\'') && e == static_cast<char>(b)) next.push_back(q + 1);
  if (const char letter = escapeLetter(b); letter != 0 && e == letter) next.push_back(q + 1);
}

// Pushes to `next` each end of an escape of the whole character `cp` (beyond ASCII) at `p`:
// \uXXXX, a JSON surrogate pair, or Go's \UXXXXXXXX, behind up to eight backslashes.
void characterEncodings(char32_t cp, std::string_view text, size_t p, std::vector<size_t>& next) {
  const size_t run = backslashesAt(text, p);
  if (run == 0 || run > kMaxEscapeBackslashes || p + run >= text.size()) return;
  const size_t q = p + run;
  if (text[q] == 'U' && hexAt(text, q + 1, 8) == static_cast<int64_t>(cp)) next.push_back(q + 9);
  if (text[q] != 'u') return;
  if (cp <= 0xFFFF) {
    if (hexAt(text, q + 1, 4) == static_cast<int64_t>(cp)) next.push_back(q + 5);
    return;
  }
  const char32_t v = cp - 0x10000;
  if (hexAt(text, q + 1, 4) != static_cast<int64_t>(0xD800 + (v >> 10))) return;
  const size_t low = q + 5;
  if (backslashesAt(text, low) != run || low + run >= text.size() || text[low + run] != 'u') return;
  if (hexAt(text, low + run + 1, 4) == static_cast<int64_t>(0xDC00 + (v & 0x3FF))) next.push_back(low + run + 5);
}

// The furthest end of an occurrence of `secret`, in any mix of encodings, that starts at `start`;
// npos when there is none. Every way of reading the text is followed at once (a set of
// positions per secret byte), so the work is bounded however the text is made.
size_t occurrenceEnd(std::string_view secret, const std::vector<uint8_t>& runeWidth, size_t plainHead,
                     std::string_view text, size_t start, Frontier& f) {
  // Most candidates fail within a few bytes of plain text. While the text reads as the secret
  // itself and neither holds "%" or "\\", no encoding can have started, so the first other byte
  // decides unless it may start one.
  const size_t limit = std::min({plainHead, secret.size(), text.size() - start});
  size_t k = 0;
  while (k < limit && text[start + k] == secret[k]) ++k;
  if (k == secret.size()) return start + k;
  if (start + k >= text.size()) return npos;
  if (const char c = text[start + k]; c != '%' && c != '\\' && !(c == '+' && secret[k] == ' ')) return npos;

  f.clear();
  f[0].push_back(start);
  for (size_t i = 0; i < secret.size(); ++i) {
    std::vector<size_t>& here = f[i];
    if (here.empty()) {
      if (f.empty()) return npos;
      continue;
    }
    std::sort(here.begin(), here.end());
    here.erase(std::unique(here.begin(), here.end()), here.end());
    const auto b = static_cast<unsigned char>(secret[i]);
    const uint8_t width = runeWidth[i];
    for (size_t p : here) {
      if (p >= text.size()) continue;
      byteEncodings(b, text, p, f[i + 1]);
      if (width > 1) characterEncodings(common::decodeUtf8(secret.substr(i)).codePoint, text, p, f[i + width]);
    }
    here.clear();
  }
  const std::vector<size_t>& done = f[secret.size()];
  if (done.empty()) return npos;
  return *std::max_element(done.begin(), done.end());
}

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

Scrubber::Scrubber(const std::vector<std::string>& secrets, const std::vector<BasicCredential>& credentials) {
  for (const std::string& secret : secrets) {
    add(trimmed(secret));
    if (secret.find('\n') == npos) continue;
    for (size_t from = 0; from <= secret.size();) {
      size_t to = secret.find('\n', from);
      if (to == npos) to = secret.size();
      const std::string_view line = trimmed(std::string_view(secret).substr(from, to - from));
      if (!line.starts_with("-----")) add(line);
      from = to + 1;
    }
  }
  for (const BasicCredential& c : credentials) {
    if (c.user.empty() && c.password.empty()) continue;
    const std::string header = sdk::basicAuthorization(c.user, c.password);
    const std::string base64 = header.substr(header.find(' ') + 1);
    std::string urlSafe = base64;
    std::replace(urlSafe.begin(), urlSafe.end(), '+', '-');
    std::replace(urlSafe.begin(), urlSafe.end(), '/', '_');
    for (const std::string& form : {header, base64, urlSafe}) {
      add(form);
      add(std::string_view(form).substr(0, form.find_last_not_of('=') + 1));
    }
  }

  for (uint32_t i = 0; i < patterns_.size(); ++i) {
    const auto first = static_cast<unsigned char>(patterns_[i].secret.front());
    startingWith_[first].push_back(i);
    if (first != '%') startingWith_['%'].push_back(i);
    if (first != '\\') startingWith_['\\'].push_back(i);
    if (first == ' ') startingWith_['+'].push_back(i);
  }
}

void Scrubber::add(std::string_view secret) {
  if (secret.size() < kMinSecretBytes) return;
  for (const Pattern& p : patterns_)
    if (p.secret == secret) return;
  Pattern p;
  p.secret = std::string(secret);
  p.wholeToken = secret.size() < kMinInnerBytes;
  p.plainHead = std::min(secret.find_first_of("%\\"), secret.size());
  p.runeWidth.assign(secret.size(), 0);
  for (size_t i = 0; i < secret.size();) {
    const common::Utf8Rune r = common::decodeUtf8(secret.substr(i));
    p.runeWidth[i] = static_cast<uint8_t>(common::validRune(r) ? r.width : 1);
    i += p.runeWidth[i];
  }
  patterns_.push_back(std::move(p));
}

std::string Scrubber::scrub(std::string_view text, size_t limit) const {
  if (patterns_.empty()) return common::cutText(text, limit);
  std::string out;
  Frontier frontier;
  size_t copied = 0;  // text before this is in `out`, or hidden
  bool hiding = false;
  size_t hiddenEnd = 0;
  for (size_t p = 0; p < text.size(); ++p) {
    size_t end = npos;
    for (uint32_t i : startingWith_[static_cast<unsigned char>(text[p])]) {
      const Pattern& pattern = patterns_[i];
      const size_t e = occurrenceEnd(pattern.secret, pattern.runeWidth, pattern.plainHead, text, p, frontier);
      if (e == npos || (end != npos && e <= end)) continue;
      if (pattern.wholeToken && ((p > 0 && asciiAlnum(text[p - 1])) || (e < text.size() && asciiAlnum(text[e]))))
        continue;
      end = e;
    }
    if (end == npos) continue;
    if (hiding && p <= hiddenEnd) {
      hiddenEnd = std::max(hiddenEnd, end);
      continue;
    }
    if (hiding) {
      out += kMask;
      copied = hiddenEnd;
    }
    out.append(text.substr(copied, p - copied));
    hiding = true;
    hiddenEnd = end;
  }
  if (!hiding) return common::cutText(text, limit);
  out += kMask;
  out.append(text.substr(hiddenEnd));
  return limit < out.size() ? common::cutText(out, limit) : out;
}

}  // namespace plugin
