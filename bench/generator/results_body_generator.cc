/*
 * Writes a results body as one JSON text by appending to a single string, with no JSON library
 * between. One seeded random source is passed through every row, so the bytes depend on the order
 * and number of draws as well as on the seed: adding, dropping or moving a draw changes what
 * follows it. The column table feeds both the "meta" part and the public column list, while the
 * row writer spells out its cells by hand in the same order, so a column has to be changed in both
 * places.
 */
#include "generator/results_body_generator.h"

#include <array>
#include <charconv>

namespace plugin::detail {
namespace {

// splitmix64: tiny, fast and the same on every platform (std distributions are not).
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  // The state wraps around at 2^64, which is well defined for unsigned values, and any seed works,
  // zero included.
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1; n must not be zero, since it is the divisor.
  uint64_t below(uint64_t n) { return next() % n; }
  bool oneIn(uint64_t n) { return below(n) == 0; }
  template <class T, size_t N>
  const T& pick(const std::array<T, N>& items) { return items[below(N)]; }

 private:
  uint64_t state_;
};

// A public column together with the domain facts that appear only in "meta".
struct MetaColumn {
  GeneratedColumn column;
  std::string_view domainType;
  bool domainIsArray;
};

// The order here is the order of the cells in appendRow. Names and types go into the body
// unescaped, so they must hold no double quote or backslash.
constexpr std::array<MetaColumn, 12> kColumns{{
    {{"event_time", "DateTime"}, "datetime", false},
    {{"event_name", "LowCardinality(String)"}, "string", false},
    {{"src_ip", "IPv4"}, "ip", false},
    {{"user_name", "Nullable(String)"}, "string", false},
    {{"bytes_sent", "UInt64"}, "count", false},
    {{"score", "Float64"}, "number", false},
    {{"severity", "Nullable(Int32)"}, "number", false},
    {{"tags", "Array(String)"}, "string", true},
    {{"details", "Map(String, String)"}, "map", false},
    {{"attributes", "Object('json')"}, "json", false},
    {{"message", "String"}, "string", false},
    {{"is_blocked", "Bool"}, "bool", false},
}};

// Copied at compile time into static storage, so the span that generatedColumns gives out stays
// valid for the whole run.
constexpr std::array<GeneratedColumn, kColumns.size()> kPublicColumns = [] {
  std::array<GeneratedColumn, kColumns.size()> out{};
  for (size_t i = 0; i < kColumns.size(); ++i) out[i] = kColumns[i].column;
  return out;
}();

// Texts as they appear in the body, already JSON-escaped (with the quotes).
constexpr std::array<std::string_view, 8> kEventNames{
    "\"login\"", "\"logout\"", "\"file_open\"", "\"process_start\"",
    "\"dns_query\"", "\"connection\"", "\"alert_raised\"", "\"policy_change\""};
constexpr std::array<std::string_view, 10> kUserNames{
    "\"alice\"", "\"Bob O'Neil\"", "\"Zoë Ærøskøbing\"", "\"田中 太郎\"", "\"Jürgen \\\"JJ\\\" Groß\"",
    "\"svc\\\\backup\"", "\"Ωmega\\u00e9\"", "\"emoji 😀 user\"", "\"pair \\ud83d\\ude00\"", "\"root\""};
constexpr std::array<std::string_view, 8> kTags{
    "\"prod\"", "\"eu-west\"", "\"critical\"", "\"trusted\"", "\"vpn\"", "\"ünïcödé\"", "\"a<b&c>d\"", "\"tab\\there\""};
constexpr std::array<std::string_view, 8> kMessages{
    "\"Connection accepted from peer\"",
    "\"User logged in via SSO; session=abc123\"",
    "\"Path C:\\\\Windows\\\\System32\\\\drivers\\\\etc\\\\hosts was read\"",
    "\"Multi-line\\nstack trace:\\n  at main()\\n  at run()\"",
    "\"Quoted \\\"value\\\" with <html> & entities\"",
    "\"Résumé téléchargé par l’utilisateur — 東京 office\"",
    "\"Control \\u0001 and \\r\\n separators\\tend\"",
    "\"Long message: lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor\""};
constexpr std::array<std::string_view, 6> kDetailKeys{"\"os\"", "\"proc\"", "\"country\"", "\"city\"", "\"agent\"", "\"rule\""};
constexpr std::array<std::string_view, 6> kDetailValues{
    "\"linux\"", "\"sshd\"", "\"DE\"", "\"München\"", "\"curl/8.1 \\\"x\\\"\"", "\"R-17\""};

// The longest value, the lowest int64_t, takes 20 characters, so the buffer always suffices.
// to_chars writes no terminator, hence the append up to r.ptr.
void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Gives the shortest text that reads back as the same double, whatever the locale; a whole value
// has no decimal point (12.0 becomes 12). The value must be finite, as JSON has no text for
// infinity or NaN.
void appendFloat(std::string& out, double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendMeta(std::string& out) {
  out += "\"meta\":[";
  for (size_t i = 0; i < kColumns.size(); ++i) {
    const MetaColumn& c = kColumns[i];
    if (i) out += ',';
    out += "{\"name\":\"";
    out += c.column.name;
    out += "\",\"type\":\"";
    out += c.column.type;
    out += "\",\"domain_type\":\"";
    out += c.domainType;
    out += "\",\"domain_description\":\"";
    out += c.column.name;
    out += " of the event\",\"domain_is_array\":";
    out += c.domainIsArray ? "true" : "false";
    out += ",\"domain_internal_type\":\"";
    out += c.column.type;
    out += "\",\"domain_internal_subtype\":\"\"}";
  }
  out += ']';
}

// Appends one row as a JSON array, without the comma between rows, which the caller writes. The
// time goes out as a quoted text, not as a number.
void appendRow(std::string& out, Random& rnd, int64_t timeMs) {
  out += "[\"";
  appendInt(out, timeMs);
  out += "\",";
  out += rnd.pick(kEventNames);
  out += ",\"10.";
  appendUint(out, rnd.below(256));
  out += '.';
  appendUint(out, rnd.below(256));
  out += '.';
  appendUint(out, rnd.below(256));
  out += "\",";
  if (rnd.oneIn(5)) {
    out += "null";
  } else {
    out += rnd.pick(kUserNames);
  }
  out += ',';
  // Mostly modest counts, now and then one beyond 2^53 up to the top of the unsigned range.
  appendUint(out, rnd.oneIn(16) ? rnd.next() : rnd.below(10'000'000));
  out += ',';
  // Cases 0 to 2 take one row in eight each, the default the other five.
  switch (rnd.below(8)) {
    case 0: appendFloat(out, static_cast<double>(rnd.below(1000)) * 1e-9); break;  // exponent form
    // The shift leaves 53 bits, which a double holds exactly; the factor then makes values up to
    // about 9e25.
    case 1: appendFloat(out, static_cast<double>(rnd.next() >> 11) * 1e10); break;
    case 2: out += '0'; break;
    // Dividing 53 random bits by 2^53 gives a fraction from 0 to just below 1, so the score stays
    // below 100.
    default: appendFloat(out, static_cast<double>(rnd.next() >> 11) / 9007199254740992.0 * 100.0); break;
  }
  out += ',';
  if (rnd.oneIn(4)) {
    out += "null";
  } else {
    // The cast comes before the subtraction, which would wrap around in unsigned arithmetic: a
    // draw of 3 gives -7, and the range is -10 to 10.
    appendInt(out, static_cast<int64_t>(rnd.below(21)) - 10);
  }
  out += ",[";
  for (uint64_t n = rnd.below(4), k = 0; k < n; ++k) {
    if (k) out += ',';
    out += rnd.pick(kTags);
  }
  out += "],{";
  for (uint64_t n = rnd.below(4), k = 0; k < n; ++k) {
    if (k) out += ',';
    // Each k picks from its own pair of keys (0 or 1, 2 or 3, 4 or 5), so with at most three
    // entries no key appears twice in one object.
    out += kDetailKeys[(k * 2 + rnd.below(2)) % kDetailKeys.size()];
    out += ':';
    out += rnd.pick(kDetailValues);
  }
  out += "},";
  if (rnd.oneIn(3)) {
    out += "{\"pid\":";
    appendUint(out, rnd.below(65536));
    out += ",\"ratio\":";
    // Eighths are exact in binary, so the text stays short: 999 gives 124.875.
    appendFloat(out, static_cast<double>(rnd.below(1000)) / 8.0);
    out += ",\"ok\":";
    out += rnd.oneIn(2) ? "true" : "false";
    out += ",\"parent\":null,\"ports\":[";
    appendUint(out, rnd.below(65536));
    out += ',';
    appendUint(out, rnd.below(65536));
    out += "],\"nested\":{\"depth\":2,\"labels\":[\"x\",\"y\"]}}";
  } else {
    out += "{}";
  }
  out += ',';
  out += rnd.pick(kMessages);
  out += ',';
  out += rnd.oneIn(2) ? "true" : "false";
  out += ']';
}

}  // namespace

std::span<const GeneratedColumn> generatedColumns() { return kPublicColumns; }

std::string generateResultsBody(const ResultsBodyOptions& options) {
  Random rnd(options.seed);
  std::string out;
  // An estimate of 256 bytes a row, to spare the string repeated growth; a longer body would still
  // be built correctly.
  out.reserve(4096 + options.rows * 256);
  out += "{\"result\":{";
  appendMeta(out);
  out += ",\"data\":[";
  int64_t timeMs = options.startMs;
  for (size_t r = 0; r < options.rows; ++r) {
    if (r) out += ',';
    appendRow(out, rnd, timeMs);
    // Steps by 0 to 4999 ms after the row is written, so the first row has exactly startMs, times
    // never go back, and neighbours can share one.
    timeMs += static_cast<int64_t>(rnd.below(5000));
  }
  out += "],\"rows\":";
  appendUint(out, options.rows);
  out += ",\"rows_before_limit_at_least\":";
  appendUint(out, options.rows);
  out += ",\"statistics\":{\"elapsed\":";
  appendFloat(out, 0.001 * static_cast<double>(1 + rnd.below(5000)));
  out += ",\"rows_read\":";
  appendUint(out, options.rows * 3);
  out += ",\"bytes_read\":";
  // The size is taken before these digits are appended, so it counts the body only up to this
  // point.
  appendUint(out, out.size() * 3);
  out += "}},\"offset\":0,\"total_count\":";
  appendUint(out, options.rows);
  out += ",\"pagesize\":";
  appendUint(out, options.rows);
  out += '}';
  return out;
}

}  // namespace plugin::detail
