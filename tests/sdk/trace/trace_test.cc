// Spans from their context to the collector: W3C traceparent values, the sampler's decisions, and
// the tracer's export through the batching exporter to a real OTLP/gRPC collector stand-in,
// including a full queue and a collector that refuses or is gone.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sdk/trace/exporter.h"
#include "sdk/trace/sampler.h"
#include "sdk/trace/tracer.h"
#include "support/otlp_collector.h"

namespace sdk::trace {
namespace {

using namespace std::chrono_literals;

// The sink discards each line. The logger is static, so the returned reference stays valid for
// tracers in any test.
const Logger& quiet() {
  static const Logger log([](std::string_view) {});
  return log;
}

TEST(Traceparent, ReadsOnlyWhatW3CAllowsAndWritesItBack) {
  // 55 characters: 2 for the version, 32 for the trace id, 16 for the span id, 2 for the flags and
  // 3 dashes. The "short" row cuts it to 54, which loses the last flag digit.
  const std::string good = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  struct Case {
    const char* name;
    std::string value;
    bool reads;
    bool sampled;
  };
  // The flags are bits, and only the lowest means sampled: 03 is sampled, 00 is not. Extra parts
  // are accepted after version 01, but the same kind of tail after version 00 is refused.
  const Case cases[] = {
      {"sampled", good, true, true},
      {"not sampled", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00", true, false},
      {"other flags beside sampled", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-03", true, true},
      {"a later version with more parts", "01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-extra", true, true},
      {"upper-case hex", "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01", false, false},
      {"version ff", "ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false, false},
      {"version 00 with more parts", good + "-x", false, false},
      {"all-zero trace id", "00-00000000000000000000000000000000-00f067aa0ba902b7-01", false, false},
      {"all-zero span id", "00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01", false, false},
      {"short", good.substr(0, 54), false, false},
      {"no dashes", "004bf92f3577b34da6a3ce929d0e0e473600f067aa0ba902b701xx", false, false},
      {"empty", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto context = parseTraceparent(c.value);
    ASSERT_EQ(context.has_value(), c.reads);
    if (context) {
      // Checked only for values that read, so the sampled column means nothing in the refused
      // rows.
      EXPECT_EQ(context->sampled, c.sampled);
    }
  }
  EXPECT_EQ(formatTraceparent(*parseTraceparent(good)), good);
}

TEST(UberTraceId, ReadsJaegersFormatWithOrWithoutLeadingZeros) {
  struct Case {
    const char* name;
    const char* value;
    const char* traceparent;  // what it reads as; nullptr: it does not read
  };
  // The four parts are trace id, span id, parent id and flags. In 1:2:0:3 the ids are padded on
  // the left to 32 and 16 digits, and of flags 3 (debug 2 plus sampled 1) only sampled survives,
  // giving 01. The id that is too long has 33 digits.
  const Case cases[] = {
      {"128-bit, sampled", "4bf92f3577b34da6a3ce929d0e0e4736:00f067aa0ba902b7:0:1",
       "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"},
      {"64-bit without leading zeros, escaped", "a3ce929d0e0e4736%3Af067aa0ba902b7%3A0%3A0",
       "00-0000000000000000a3ce929d0e0e4736-00f067aa0ba902b7-00"},
      {"debug and sampled flags", "1:2:0:3", "00-00000000000000000000000000000001-0000000000000002-01"},
      {"three parts", "1:2:3", nullptr},
      {"five parts", "1:2:0:1:5", nullptr},
      {"a zero trace id", "0:2:0:1", nullptr},
      {"an id too long", "14bf92f3577b34da6a3ce929d0e0e4736:2:0:1", nullptr},
      {"not hex", "xyz:2:0:1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto context = parseUberTraceId(c.value);
    ASSERT_EQ(context.has_value(), c.traceparent != nullptr);
    if (context) {
      // Comparing the traceparent form checks both ids, their padding and the sampled flag at
      // once.
      EXPECT_EQ(formatTraceparent(*context), c.traceparent);
    }
  }
  const auto context = parseTraceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  // The parent part is written as 0, because a SpanContext read from a traceparent holds no
  // separate parent id.
  EXPECT_EQ(formatUberTraceId(*context), "4bf92f3577b34da6a3ce929d0e0e4736:00f067aa0ba902b7:0:1");
}

TEST(Tracer, ReadsAndSendsTheContextAsThePropagationSays) {
  // The two headers carry different span ids, so the id that extract returns tells which header
  // was read. The keys are lower case and the map lookup is exact, so extract must ask for
  // lower-case names, although the sent names are capitalised.
  const std::map<std::string, std::string> w3cAndJaeger = {
      {"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"},
      {"uber-trace-id", "11:22:0:1"}};
  const std::map<std::string, std::string> jaegerOnly = {{"uber-trace-id", "11:22:0:1"}};
  // The returned getter keeps a reference to the map, so the map must outlive it; both maps here
  // live until the test ends.
  auto from = [](const std::map<std::string, std::string>& headers) {
    return [&headers](std::string_view key) -> std::optional<std::string> {
      const auto it = headers.find(std::string(key));
      if (it == headers.end()) return std::nullopt;
      return it->second;
    };
  };
  struct Case {
    const char* propagation;
    std::vector<std::string> sent;  // header names
    std::string bothRead, jaegerRead;  // span ids read; empty: none
  };
  // In the combined row traceparent wins when both headers are present, and uber-trace-id is the
  // fallback when it is alone. With w3c alone, a request that has only the Jaeger header yields no
  // context.
  const Case cases[] = {
      {"w3c", {"Traceparent"}, "00f067aa0ba902b7", ""},
      {"jaeger", {"Uber-Trace-Id"}, "0000000000000022", "0000000000000022"},
      {"w3c,jaeger", {"Traceparent", "Uber-Trace-Id"}, "00f067aa0ba902b7", "0000000000000022"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.propagation);
    TracingSettings s;
    s.address = "127.0.0.1:1";  // never reached: nothing is recorded below
    s.propagation = c.propagation;
    s.samplerParam = 0;
    Tracer tracer(s, quiet());
    auto idOf = [](const std::optional<SpanContext>& context) {
      return context ? hex(context->spanId.data(), context->spanId.size()) : std::string();
    };
    EXPECT_EQ(idOf(tracer.extract(from(w3cAndJaeger))), c.bothRead);
    EXPECT_EQ(idOf(tracer.extract(from(jaegerOnly))), c.jaegerRead);
    std::vector<std::string> names;
    // The headers are produced even though the span is not recorded, so the next service still
    // learns of the decision. Their order counts too, because the vectors are compared element by
    // element.
    for (const auto& [name, value] : tracer.start("x", SpanKind::Client, std::nullopt).propagationHeaders())
      names.push_back(name);
    EXPECT_EQ(names, c.sent);
  }
}

TEST(Sampler, FollowsItsSettingsAndAlwaysTheParent) {
  // The two ids lie near the bottom and at the top of the id range, so a ratio of 0.5 takes low
  // and rejects high.
  TraceId low{}, high{};
  high.fill(0xff);
  low[15] = 1;
  const SpanContext sampledParent{low, {1}, true}, unsampledParent{low, {1}, false};
  struct Case {
    const char* type;
    double param;
    bool low, high;
  };
  // "remote" with 0.5 decides as "probabilistic" does, while an empty or unknown type with 1
  // samples both ids.
  const Case cases[] = {
      {"", 1, true, true},          {"const", 1, true, true},          {"const", 0, false, false},
      {"probabilistic", 0.5, true, false}, {"probabilistic", 0, false, false}, {"probabilistic", 1, true, true},
      {"remote", 0.5, true, false},  {"nonsense", 1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.param));
    const Sampler sampler = Sampler::fromSettings(c.type, c.param);
    EXPECT_EQ(sampler.sample(low, std::nullopt), c.low);
    EXPECT_EQ(sampler.sample(high, std::nullopt), c.high);
    // Each parent is paired with the id that makes the sampler's own choice differ: at 0.5 high
    // would be rejected, yet a sampled parent carries it through. Likewise an unsampled parent
    // stops low even under const 1.
    EXPECT_TRUE(sampler.sample(high, sampledParent));
    EXPECT_FALSE(sampler.sample(low, unsampledParent));
  }
}

TEST(Sampler, RateLimitingLetsThroughParamTracesASecond) {
  auto now = std::chrono::steady_clock::time_point{};
  // The sampler reads the clock through this lambda, so moving now forward stands in for waiting.
  const Sampler sampler = Sampler::fromSettings("ratelimiting", 2, [&] { return now; });
  const TraceId id{};
  // At 2 traces a second the sampler begins with room for two, so the third call at the same
  // instant is refused. After 500 ms, 0.5 s times 2 has earned one more, which the next call uses
  // up.
  EXPECT_TRUE(sampler.sample(id, std::nullopt));
  EXPECT_TRUE(sampler.sample(id, std::nullopt));
  EXPECT_FALSE(sampler.sample(id, std::nullopt));
  now += 500ms;
  EXPECT_TRUE(sampler.sample(id, std::nullopt));
  EXPECT_FALSE(sampler.sample(id, std::nullopt));
}

TEST(TracingSettings, ComeFromGrafanasVariablesAndNeedAnAddress) {
  std::map<std::string, std::string> env;
  // The lambda refers to env, so later changes to the map are seen by the next call. A missing
  // name gives a null pointer, as the C library's getenv does.
  auto getenv = [&](const char* name) -> const char* {
    const auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  // Without an address there are no settings at all, which leaves tracing off.
  EXPECT_FALSE(tracingSettings(getenv, quiet()));
  env = {{"GF_INSTANCE_OTLP_ADDRESS", "127.0.0.1:4317"},
         {"GF_INSTANCE_OTLP_SAMPLER_TYPE", "probabilistic"},
         {"GF_INSTANCE_OTLP_SAMPLER_PARAM", "0.250000"},
         {"GF_PLUGIN_VERSION", "1.2.3"},
         {"OTEL_BSP_SCHEDULE_DELAY", "50"}};
  auto s = tracingSettings(getenv, quiet());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->address, "127.0.0.1:4317");
  EXPECT_EQ(s->samplerType, "probabilistic");
  // 0.25 has an exact binary form, so comparing for equality is sound here.
  EXPECT_EQ(s->samplerParam, 0.25);
  EXPECT_EQ(s->serviceVersion, "1.2.3");
  EXPECT_EQ(s->scheduleDelay, 50ms);
  // Bad values do not turn tracing off: a parameter that is no number falls back to 1, and an
  // unknown propagation to w3c.
  env["GF_INSTANCE_OTLP_SAMPLER_PARAM"] = "lots";
  env["GF_INSTANCE_OTLP_PROPAGATION"] = "b3";
  EXPECT_EQ(tracingSettings(getenv, quiet())->samplerParam, 1);
  EXPECT_EQ(tracingSettings(getenv, quiet())->propagation, "w3c");
}

// Fields not set here, such as the sampler, the propagation and the queue size, keep their
// defaults. The 2 s export bound is shorter than the 5 s the tests give flush.
TracingSettings settingsFor(const std::string& address) {
  TracingSettings s;
  s.address = address;
  s.serviceVersion = "9.9.9";
  s.scheduleDelay = 1h;  // only a flush or a full batch sends
  s.exportTimeout = 2s;
  return s;
}

TEST(Tracer, ExportsATreeOfSpansUnderTheCallersContext) {
  auto collector = test::OtlpCollector::start();
  ASSERT_TRUE(collector) << collector.error().text();
  Tracer tracer(settingsFor((*collector)->address()), quiet());
  const auto parent = parseTraceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  {
    // The block decides when the spans end: locals are destroyed in reverse order, so exchange
    // ends first, then query, then inside gives up the current span, and call ends last. The flush
    // has to come after the block, or these spans would not be finished yet.
    Span call = tracer.start("pluginv2.Data/QueryData", SpanKind::Server, parent);
    Scope inside(call);
    // childOfCurrent is given no parent; it finds call through the Scope above. query is never
    // made current, so the next span is made from it directly.
    Span query = childOfCurrent("query");
    query.set("grafana.query.ref_id", std::string("A"));
    Span exchange = query.child("submit", SpanKind::Client);
    exchange.set("http.response.status_code", int64_t{503});
    exchange.fail("503 Service Unavailable");
  }
  tracer.flush(5s);
  const auto spans = (*collector)->spans();
  ASSERT_EQ(spans.size(), 3u);
  // Ended innermost first.
  const test::CollectedSpan &exchange = spans[0], &query = spans[1], &call = spans[2];
  EXPECT_EQ(call.name, "pluginv2.Data/QueryData");
  // OTLP numbers the span kinds: 2 is server, and 3, expected for exchange below, is client.
  EXPECT_EQ(call.kind, 2);
  EXPECT_EQ(call.parentSpanId, "00f067aa0ba902b7");
  for (const auto* s : {&call, &query, &exchange}) EXPECT_EQ(s->traceId, "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(query.parentSpanId, call.spanId);
  EXPECT_EQ(query.attributes.at("grafana.query.ref_id"), "A");
  EXPECT_EQ(exchange.parentSpanId, query.spanId);
  EXPECT_EQ(exchange.kind, 3);
  EXPECT_TRUE(exchange.failed);
  EXPECT_EQ(exchange.statusMessage, "503 Service Unavailable");
  // The attribute was set as an integer, and the test collector hands its value back as text.
  EXPECT_EQ(exchange.attributes.at("http.response.status_code"), "503");
  EXPECT_EQ(call.resource.at("service.name"), "zorvik-kql-datasource");
  EXPECT_EQ(call.resource.at("service.version"), "9.9.9");
}

TEST(Tracer, AnUnsampledTraceRecordsNothingButKeepsItsContext) {
  auto collector = test::OtlpCollector::start();
  ASSERT_TRUE(collector);
  Tracer tracer(settingsFor((*collector)->address()), quiet());
  const auto parent = parseTraceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00");
  {
    Span call = tracer.start("call", SpanKind::Server, parent);
    Span child = call.child("query");
    EXPECT_FALSE(call.recording());
    ASSERT_TRUE(child.context());
    // 36 characters cover the version, the trace id and their dashes (3 + 32 + 1). The span id
    // after them is left out of the comparison, since the child may have one of its own.
    EXPECT_EQ(formatTraceparent(*child.context()).substr(0, 36), "00-4bf92f3577b34da6a3ce929d0e0e4736-");
    EXPECT_TRUE(formatTraceparent(*child.context()).ends_with("-00"));
  }
  tracer.flush(5s);
  // Checked after the flush, so a zero can't merely mean that the export was still waiting for its
  // schedule.
  EXPECT_EQ((*collector)->exports(), 0u);
}

TEST(Tracer, OffMeansNoSpanNoContextAndNothingSent) {
  // startCallSpan takes no tracer and relies on the installed one, so the test needs none to be
  // installed. The tracers in the other tests here are plain locals.
  ASSERT_EQ(installedTracer(), nullptr);
  Span call = startCallSpan("call", parseTraceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"));
  Scope inside(call);
  EXPECT_FALSE(call.recording());
  // Even the caller's sampled context is dropped, and an inert span made current gives children
  // that are just as inert.
  EXPECT_FALSE(call.context());
  Span child = childOfCurrent("query", SpanKind::Client);
  EXPECT_FALSE(child.context());
  EXPECT_FALSE(childOfCurrent("x").recording());
}

TEST(Exporter, AFullQueueDropsTheNewestAndAFailedExportIsOnlyLost) {
  auto collector = test::OtlpCollector::start();
  ASSERT_TRUE(collector);
  TracingSettings s = settingsFor((*collector)->address());
  s.maxQueue = 3;  // the batch (512) is never full, so only a flush sends
  Tracer tracer(s, quiet());
  // Each span ends at once and queues behind the earlier ones. s0, s1 and s2 fill the three
  // places, so s3 to s9 are dropped, which makes 7.
  for (int i = 0; i < 10; ++i) tracer.start("s" + std::to_string(i), SpanKind::Internal, std::nullopt).end();
  EXPECT_EQ(tracer.dropped(), 7u);
  tracer.flush(5s);
  ASSERT_EQ((*collector)->spans().size(), 3u);
  // Had the oldest spans been dropped instead, the last one kept would be s9.
  EXPECT_EQ((*collector)->spans()[2].name, "s2");

  (*collector)->setRefusing(true);
  tracer.start("refused", SpanKind::Internal, std::nullopt).end();
  // This flush has to run while the collector still refuses; otherwise the span could be accepted
  // after all.
  tracer.flush(5s);
  (*collector)->setRefusing(false);
  tracer.start("after", SpanKind::Internal, std::nullopt).end();
  tracer.flush(5s);
  const auto spans = (*collector)->spans();
  // The collector's list grows across exports: the 3 earlier spans plus "after" make 4. The
  // refused span is neither sent again nor does it block the next export.
  ASSERT_EQ(spans.size(), 4u);
  EXPECT_EQ(spans[3].name, "after");
}

TEST(Exporter, ACollectorThatIsGoneIsNeitherWaitedForNorFelt) {
  std::string address;
  {
    // The collector is destroyed at the end of this block, which leaves an address where it no
    // longer answers.
    auto gone = test::OtlpCollector::start();
    ASSERT_TRUE(gone);
    address = (*gone)->address();
  }
  // Spans end without a wait, and the tracer stops with its last export failing.
  Tracer tracer(settingsFor(address), quiet());
  for (int i = 0; i < 100; ++i) tracer.start("s", SpanKind::Internal, std::nullopt).end();
  tracer.flush(5s);
  // dropped counts spans turned away by a full queue, not those lost in a failed export, so it
  // stays at 0 although none of the 100 arrived.
  EXPECT_EQ(tracer.dropped(), 0u);
}

}  // namespace
}  // namespace sdk::trace
