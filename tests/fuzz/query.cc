// The query model and what query handling does with it: decode the JSON, widen the time range as
// dynamic caching does, then expand the macros. The model's own numbers pick the range and
// interval, so the fuzzer reaches both through the JSON. Widening never narrows the range, and a
// text without macros comes back unchanged.

#include <chrono>
#include <string>
#include <tuple>

#include "common/time_format.h"
#include "fuzz/fuzz_check.h"
#include "plugin/models/time_widening.h"
#include "plugin/models/macro.h"
#include "plugin/models/query.h"
#include "sdk/log/logger.h"

namespace {

bool before(const common::Instant& a, const common::Instant& b) {
  return std::tie(a.seconds, a.nanos) <= std::tie(b.seconds, b.nanos);
}

const sdk::Logger& quiet() {
  static const sdk::Logger log([](std::string_view) {});
  return log;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!plugin::prepareMacros() || !plugin::prepareResolutionPattern()) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto model = plugin::ParseQueryModel(fuzzText(data, size));
  if (!model) return 0;

  const common::Instant from = common::instantFromUnixMillis(model->DatasourceId, 3600);
  const common::TimeRange range{from, common::addNanoseconds(from, 6LL * 3600 * 1'000'000'000)};
  const std::chrono::nanoseconds interval(model->IntervalMs);
  plugin::DatasourceSettings settings;
  settings.DynamicCaching = true;
  const plugin::CacheSettings widened = plugin::newCacheSettings(settings, range, interval, *model);
  ZK_FUZZ_CHECK(before(widened.TimeRange.From, range.From) && before(range.To, widened.TimeRange.To),
                "widening keeps the whole range");
  settings.DynamicCaching = false;
  ZK_FUZZ_CHECK(plugin::newCacheSettings(settings, range, interval, *model).TimeRange == range,
                "no widening without dynamic caching");

  model->MacroData = {widened.TimeRange, model->IntervalMs};
  auto text = plugin::Interpolate(model->MacroData, model->QueryText, quiet());
  if (text && !plugin::containsMacro(model->QueryText)) {
    ZK_FUZZ_CHECK(*text == model->QueryText, "a text without macros is kept");
  }
  return 0;
}
