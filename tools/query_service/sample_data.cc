/*
 * Builds synthetic security-log tables in memory from seeded pseudo-random draws, and supplies
 * their column lists and lookup by name. Each of the three base tables starts its own fixed-seed
 * generator and hands it, with a row-making callback, to a shared time loop, so gaps and cell
 * values come from one interleaved sequence. A combined table is then derived from the finished
 * three, so it has to be built last. Cells are positional: the column arrays, the row builders and
 * the numeric indexes used for the combined table must agree. Adding, removing or moving a draw
 * changes the values that follow it in that table, but not the other base tables.
 */
#include "tools/query_service/sample_data.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <numbers>

namespace tools {
namespace {

using K = ColumnKind;

// Every time column is called "timestamp": the plugin recognises a time column by a lower-case
// "time" in its name, and its cells by epoch-millisecond text.
constexpr std::array kEventsColumns{
    ColumnDef{"timestamp", "DateTime64(3)", K::Time},
    ColumnDef{"event_id", "UUID", K::Text},
    ColumnDef{"event_type", "LowCardinality(String)", K::Text},
    ColumnDef{"user", "String", K::Text},
    ColumnDef{"hostname", "String", K::Text},
    ColumnDef{"src_ip", "IPv4", K::Text},
    ColumnDef{"dst_ip", "IPv4", K::Text},
    ColumnDef{"action", "LowCardinality(String)", K::Text},
    ColumnDef{"count", "UInt32", K::Int},
    ColumnDef{"score", "Float64", K::Float},
    ColumnDef{"tags", "Array(String)", K::Tags},
};
// makeAlerts fills cells in this order, and makeEventsAll reads them by index, so moving a column
// means changing both. "user" is Nullable because some alert rows carry a null there.
constexpr std::array kAlertsColumns{
    ColumnDef{"timestamp", "DateTime64(3)", K::Time},
    ColumnDef{"alert_id", "UUID", K::Text},
    ColumnDef{"rule_name", "String", K::Text},
    ColumnDef{"severity", "LowCardinality(String)", K::Text},
    ColumnDef{"status", "LowCardinality(String)", K::Text},
    ColumnDef{"user", "Nullable(String)", K::Text},
    ColumnDef{"hostname", "String", K::Text},
    ColumnDef{"src_ip", "IPv4", K::Text},
    ColumnDef{"event_count", "UInt32", K::Int},
    ColumnDef{"score", "Float64", K::Float},
    ColumnDef{"tags", "Array(String)", K::Tags},
};
constexpr std::array kNetworkColumns{
    ColumnDef{"timestamp", "DateTime64(3)", K::Time},
    ColumnDef{"src_ip", "IPv4", K::Text},
    ColumnDef{"src_port", "UInt16", K::Int},
    ColumnDef{"dst_ip", "IPv4", K::Text},
    ColumnDef{"dst_port", "UInt16", K::Int},
    ColumnDef{"protocol", "LowCardinality(String)", K::Text},
    ColumnDef{"action", "LowCardinality(String)", K::Text},
    ColumnDef{"bytes_sent", "UInt64", K::Int},
    ColumnDef{"bytes_received", "UInt64", K::Int},
    ColumnDef{"duration_ms", "UInt32", K::Int},
    ColumnDef{"user", "Nullable(String)", K::Text},
};
// "user" and "hostname" are Nullable here although events always have both: alerts and network
// rows may lack a user, and network rows have no hostname at all.
constexpr std::array kEventsAllColumns{
    ColumnDef{"timestamp", "DateTime64(3)", K::Time},
    ColumnDef{"source", "LowCardinality(String)", K::Text},
    ColumnDef{"user", "Nullable(String)", K::Text},
    ColumnDef{"hostname", "Nullable(String)", K::Text},
    ColumnDef{"src_ip", "IPv4", K::Text},
    ColumnDef{"action", "LowCardinality(String)", K::Text},
    ColumnDef{"count", "UInt32", K::Int},
    ColumnDef{"score", "Float64", K::Float},
    ColumnDef{"tags", "Array(String)", K::Tags},
};

constexpr std::array<std::string_view, 13> kUsers{"alice", "bob", "carol", "dave", "erin", "frank", "grace",
                                                  "heidi", "ivan", "judy", "mallory", "svc-backup",
                                                  "svc-deploy"};
constexpr std::array<std::string_view, 9> kHosts{"web-01", "web-02", "db-01", "db-02", "build-03",
                                                 "vpn-gw",  "mail-01", "laptop-0142", "laptop-0177"};
constexpr std::array<std::string_view, 6> kEventTypes{"login", "logout", "file_access", "process_start",
                                                      "dns_query", "http_request"};
// makeEvents picks by index and ties the score band to it, so the order matters: 0 allowed, 1
// blocked, 2 detected.
constexpr std::array<std::string_view, 3> kEventActions{"allowed", "blocked", "detected"};
constexpr std::array<std::string_view, 9> kTags{"auth", "network", "endpoint", "dns", "web",
                                                "malware", "policy", "mfa", "vpn"};
constexpr std::array<std::string_view, 7> kRules{"Brute force login attempts", "Impossible travel",
                                                 "Suspicious PowerShell", "Port scan detected",
                                                 "Malware signature match", "Data exfiltration volume",
                                                 "Privilege escalation"};
// Ascending order is needed: makeAlerts uses the index both for the name and as a multiplier for
// the score.
constexpr std::array<std::string_view, 4> kSeverities{"low", "medium", "high", "critical"};
// Indexed by makeAlerts, where 2 has to stay the finished state because its likelihood grows with
// the alert's age.
constexpr std::array<std::string_view, 3> kAlertStatuses{"new", "investigating", "resolved"};
constexpr std::array<std::string_view, 3> kProtocols{"TCP", "UDP", "ICMP"};
constexpr std::array<int64_t, 8> kPorts{443, 80, 53, 22, 3389, 8080, 25, 5432};

// splitmix64: tiny, fast, and the same sequence everywhere for the same seed.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    // The state wraps modulo 2^64, which is well defined for unsigned integers; the lines below
    // only mix a copy of it.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Dropping 11 bits leaves 53, as many as a double holds exactly, so the largest result is 1 -
  // 2^-53 and rounding can't produce 1.
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }  // [0, 1)
  // Gives 0 to n - 1. `n` must not be zero, since the remainder would be undefined; pick()
  // therefore needs a non-empty array.
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  bool chance(double p) { return unit() < p; }
  template <class A>
  std::string pick(const A& values) { return std::string(values[below(values.size())]); }

 private:
  uint64_t state_;
};

std::string uuid(Random& rng) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The version is bits 12 to 15 of `hi`, which the loop prints as digit 12, the first of the
  // third group.
  const uint64_t hi = (rng.next() & ~0xF000ULL) | 0x4000ULL;              // version 4
  // The top two bits become binary 10, so the first digit of the fourth group is 8, 9, a or b.
  const uint64_t lo = (rng.next() & ~(3ULL << 62)) | (2ULL << 62);        // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 32; ++i) {
    const uint64_t word = i < 16 ? hi : lo;
    // Takes hex digits from the high end of each word: i = 0 shifts by 60, i = 15 by 0, and i = 16
    // starts again at 60 with `lo`.
    out += kHex[(word >> (60 - 4 * (i % 16))) & 0xF];
    if (i == 7 || i == 11 || i == 15 || i == 19) out += '-';
  }
  return out;
}

std::string ipv4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return std::to_string(a) + '.' + std::to_string(b) + '.' + std::to_string(c) + '.' + std::to_string(d);
}
// Draws are made in separate statements: the order of evaluating arguments is unspecified, and
// the rows must be the same with every compiler.
std::string internalIp(Random& rng) {
  const auto c = static_cast<unsigned>(rng.below(4));
  const auto d = 10 + static_cast<unsigned>(rng.below(40));
  return ipv4(10, 0, c, d);
}
// Documentation ranges (RFC 5737), so the sample never names a real outside host.
std::string externalIp(Random& rng) {
  static constexpr std::array<std::array<unsigned, 3>, 3> kNets{{{192, 0, 2}, {198, 51, 100}, {203, 0, 113}}};
  const auto& net = kNets[rng.below(kNets.size())];
  // The last octet runs from 1 to 254, leaving out the network address 0 and the broadcast address
  // 255.
  return ipv4(net[0], net[1], net[2], 1 + static_cast<unsigned>(rng.below(254)));
}

std::vector<std::string> tags(Random& rng, size_t most) {
  std::vector<std::string> out;
  // `most` is inclusive, and 0 gives an empty list.
  const size_t n = rng.below(most + 1);
  for (size_t i = 0; i < n; ++i) {
    std::string t = rng.pick(kTags);
    // A repeated tag is dropped, not redrawn, so the list can be shorter than `n`: drawing dns,
    // web, dns gives two tags.
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  }
  return out;
}

double round2(double v) { return std::round(v * 100.0) / 100.0; }

// Instants from `start` to `end` (ms), about `meanGapMs` apart on average, busier in the UTC
// afternoon than at night so time series have a visible daily shape.
template <class MakeRow>
std::vector<Row> timeline(int64_t startMs, int64_t endMs, double meanGapMs, Random& rng, MakeRow makeRow) {
  std::vector<Row> rows;
  rows.reserve(static_cast<size_t>(static_cast<double>(endMs - startMs) / meanGapMs * 1.2) + 1);
  double t = static_cast<double>(startMs);
  while (true) {
    const double hour = std::fmod(t / 3'600'000.0, 24.0);
    // A cosine over 24 hours peaking at 14:00 UTC: `busy` is 1.0 there and falls to 0.35 at 02:00,
    // where gaps average about 2.9 times `meanGapMs`.
    const double busy = 0.35 + 0.65 * (0.5 + 0.5 * std::cos((hour - 14.0) / 24.0 * 2 * std::numbers::pi));
    // The random factor lies in [0.2, 1.8) and averages 1. Its lower bound keeps each step
    // positive, so rows come out in ascending time; at 60'000 the shortest step is 12 seconds.
    // Stepping before the first row also puts that row after `startMs`.
    t += meanGapMs / busy * (0.2 + 1.6 * rng.unit());
    const auto ms = static_cast<int64_t>(t);
    // A row exactly at `endMs` is kept. `makeRow` isn't called for the instant that ends the loop,
    // so it sees only times within the range.
    if (ms > endMs) break;
    rows.push_back(makeRow(ms));
  }
  return rows;
}

std::vector<Row> makeEvents(int64_t startMs, int64_t endMs) {
  Random rng(0xE7E175);
  return timeline(startMs, endMs, 60'000, rng, [&](int64_t ms) {
    // Gives about 80% allowed, 12% blocked (0.2 * 0.6) and 8% detected.
    const size_t action = rng.chance(0.8) ? 0 : (rng.chance(0.6) ? 1 : 2);
    // The bands overlap on purpose of the arithmetic: 0 to 40 for allowed, 30 to 70 for blocked,
    // 60 to 100 for detected.
    const double score = (action == 2 ? 60.0 : action == 1 ? 30.0 : 0.0) + 40.0 * rng.unit();
    // The many draws inside these braces are still in a fixed order, because a braced list is
    // evaluated left to right, unlike function arguments. The same holds for the other row
    // builders.
    return Row{ms,
               uuid(rng),
               rng.pick(kEventTypes),
               rng.pick(kUsers),
               rng.pick(kHosts),
               internalIp(rng),
               rng.chance(0.7) ? internalIp(rng) : externalIp(rng),
               std::string(kEventActions[action]),
               static_cast<int64_t>(1 + rng.below(rng.chance(0.9) ? 5 : 200)),
               round2(score),
               tags(rng, 3)};
  });
}

std::vector<Row> makeAlerts(int64_t startMs, int64_t endMs) {
  Random rng(0xA1E875);
  return timeline(startMs, endMs, 480'000, rng, [&](int64_t ms) {
    // Each test makes a fresh draw, so the shares multiply: about 50% low, 30% medium (0.5 * 0.6),
    // 14% high (0.2 * 0.7) and 6% critical.
    const size_t severity = rng.below(10) < 5 ? 0 : rng.below(10) < 6 ? 1 : rng.below(10) < 7 ? 2 : 3;
    // Older alerts are more likely to be dealt with already.
    const double age = static_cast<double>(endMs - ms) / static_cast<double>(endMs - startMs);
    // `age` runs from nearly 1 for the oldest rows to 0 at `endMs`. An alert 18 hours old in a
    // 72-hour span has age 0.25, so it is resolved with a 25% chance, and otherwise investigating
    // or new with equal chance.
    const size_t status = rng.unit() < age ? 2 : rng.chance(0.5) ? 1 : 0;
    std::vector<std::string> alertTags = tags(rng, 2);
    // The severity goes first, ahead of up to two drawn tags. It can't duplicate one, as kTags
    // shares no word with kSeverities.
    alertTags.insert(alertTags.begin(), std::string(kSeverities[severity]));
    return Row{ms,
               uuid(rng),
               rng.pick(kRules),
               std::string(kSeverities[severity]),
               std::string(kAlertStatuses[status]),
               rng.chance(0.2) ? Value{} : Value{rng.pick(kUsers)},
               rng.pick(kHosts),
               rng.chance(0.6) ? externalIp(rng) : internalIp(rng),
               static_cast<int64_t>(1 + rng.below(50)),
               round2(25.0 * static_cast<double>(severity) + 25.0 * rng.unit()),
               std::move(alertTags)};
  });
}

std::vector<Row> makeNetworkEvents(int64_t startMs, int64_t endMs) {
  Random rng(0x9E7E0E);
  return timeline(startMs, endMs, 45'000, rng, [&](int64_t ms) {
    // About 70% TCP, 24% UDP (0.3 * 0.8) and 6% ICMP.
    const size_t protocol = rng.below(10) < 7 ? 0 : rng.below(10) < 8 ? 1 : 2;
    // Drawn before the row because the received count depends on it. The minimum of 200 also keeps
    // the bound given to below() for that count above zero. One row in twenty uses the wide range,
    // up to about 5 MB.
    const int64_t sent = static_cast<int64_t>(200 + rng.below(rng.chance(0.95) ? 20'000 : 5'000'000));
    return Row{ms,
               internalIp(rng),
               static_cast<int64_t>(32768 + rng.below(28000)),
               rng.chance(0.5) ? externalIp(rng) : internalIp(rng),
               kPorts[rng.below(kPorts.size())],
               std::string(kProtocols[protocol]),
               std::string(rng.chance(0.88) ? "allow" : "deny"),
               sent,
               static_cast<int64_t>(rng.below(static_cast<size_t>(sent) * 4)),
               static_cast<int64_t>(1 + rng.below(rng.chance(0.9) ? 500 : 60'000)),
               rng.chance(0.3) ? Value{} : Value{rng.pick(kUsers)}};
  });
}

// One row per row of the three tables, on their shared columns, merged by time.
std::vector<Row> makeEventsAll(const SampleTables& t) {
  std::vector<Row> rows;
  rows.reserve(t.events.rows.size() + t.alerts.rows.size() + t.networkEvents.rows.size());
  // Source indexes follow kEventsColumns, and the result follows kEventsAllColumns; event_id,
  // event_type and dst_ip are left out.
  for (const Row& r : t.events.rows) rows.push_back(Row{r[0], std::string("events"), r[3], r[4], r[5], r[7], r[8], r[9], r[10]});
  // The alert's status (index 4) serves as the action, and event_count (index 8) as the count.
  for (const Row& r : t.alerts.rows) rows.push_back(Row{r[0], std::string("alerts"), r[5], r[6], r[7], r[4], r[8], r[9], r[10]});
  for (const Row& r : t.networkEvents.rows) {
    const auto& protocol = std::get<std::string>(r[5]);
    std::string lower(protocol.size(), ' ');
    std::transform(protocol.begin(), protocol.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Network rows have no count, score or tags of their own, so each counts as 1 with score 0.0
    // and is tagged with its protocol, for example "network" and "tcp".
    rows.push_back(Row{r[0], std::string("network_events"), r[10], Value{}, r[1], r[6], int64_t{1}, 0.0,
                       std::vector<std::string>{"network", std::move(lower)}});
  }
  // The three runs were appended one after another, so they need merging. A stable sort keeps rows
  // of the same millisecond in the order events, alerts, network, which makes the result
  // reproducible.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return std::get<int64_t>(a[0]) < std::get<int64_t>(b[0]); });
  return rows;
}

}  // namespace

std::span<const ColumnDef> tableSchema(std::string_view name) {
  // The spans view constant arrays with static storage, so they stay valid for the whole run.
  // makeSampleTables repeats these names and arrays, and the two must be kept in step.
  if (name == "events") return kEventsColumns;
  if (name == "alerts") return kAlertsColumns;
  if (name == "network_events") return kNetworkColumns;
  if (name == "events_all") return kEventsAllColumns;
  return {};
}

const SampleTable* SampleTables::find(std::string_view name) const {
  for (const SampleTable* t : {&events, &alerts, &networkEvents, &eventsAll}) {
    // The pointer refers to a member of this object, so it must not outlive it.
    if (t->name == name) return t;
  }
  return nullptr;
}

SampleTables makeSampleTables(std::chrono::system_clock::time_point now) {
  using std::chrono::milliseconds;
  // Cut to whole milliseconds, so two values of `now` within the same millisecond yield identical
  // tables.
  const int64_t endMs = std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count();
  const int64_t startMs = endMs - std::chrono::duration_cast<milliseconds>(kSampleSpan).count();
  SampleTables t;
  t.events = {"events", kEventsColumns, makeEvents(startMs, endMs)};
  t.alerts = {"alerts", kAlertsColumns, makeAlerts(startMs, endMs)};
  t.networkEvents = {"network_events", kNetworkColumns, makeNetworkEvents(startMs, endMs)};
  // Reads the rows of the three tables assigned above, so it must come after them; their own order
  // doesn't matter, as none shares a generator.
  t.eventsAll = {"events_all", kEventsAllColumns, makeEventsAll(t)};
  return t;
}

}  // namespace tools
