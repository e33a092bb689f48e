// The result cache met through the plugin binary: identical queries at once make one remote
// query, a kept answer is served without any request until its max age, a saved data source
// starts with an empty cache, and without dynamic caching every query asks the service.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using tools::Endpoint;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kCachedNotice = "Served from the data source's result cache";

std::string tableQuery(const std::string& text) { return R"({"queryText":")" + text + R"(","resultFormat":"table"})"; }

bool saysCached(const sdk::DataResponse& r) {
  for (const sdk::Frame& f : r.frames) {
    if (!f.meta) return false;
    bool found = false;
    for (const sdk::Notice& n : f.meta->notices) found = found || (n.text == kCachedNotice && n.severity == sdk::NoticeSeverity::Info);
    if (!found) return false;
  }
  return !r.frames.empty();
}

class Caching : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    tools::ServiceOptions o;
    o.account = kAccount;
    o.apiKey = kApiKey;
    o.apiSecret = kApiSecret;
    o.now = std::chrono::system_clock::time_point(kServiceNow);
    auto started = tools::QueryService::start(std::move(o));
    ASSERT_TRUE(started) << started.error().text();
    own_ = std::move(*started);
  }
  sdk::PluginContext ownContext(const std::string& extraJsonData) {
    return context(extraJsonData, {{"tlsCACert", own_->caPem()}}, own_->url());
  }
  size_t submits() const { return own_->requests(Endpoint::Submit).size(); }
  size_t requests() const { return own_->requests().size(); }

  sdk::DataResponse ask(const sdk::PluginContext& ctx, const std::string& kql) {
    auto answer = plugin().queryData({ctx, {}, {dataQuery("A", tableQuery(kql), {kServiceNowMs - 3'600'000, kServiceNowMs})}});
    if (!answer) {
      ADD_FAILURE() << answer.error().text();
      return {};
    }
    return answer->responses.at("A");
  }

  // `n` calls of the same query at once; their answers.
  std::vector<sdk::DataResponse> askAtOnce(const sdk::PluginContext& ctx, const std::string& kql, int n) {
    std::vector<sdk::DataResponse> answers(static_cast<size_t>(n));
    std::vector<std::jthread> calls;
    for (int i = 0; i < n; ++i) calls.emplace_back([&, i] { answers[static_cast<size_t>(i)] = ask(ctx, kql); });
    calls.clear();
    return answers;
  }

  std::unique_ptr<tools::QueryService> own_;
};

TEST_F(Caching, IdenticalQueriesAtOnceMakeOneRemoteQueryAndAKeptAnswerNeedsNoRequest) {
  const sdk::PluginContext ctx = ownContext(R"("dynamicCaching":true,"cacheMaxAge":"1h")");
  const auto answers = askAtOnce(ctx, "alerts | take 3", 20);
  EXPECT_EQ(submits(), 1u);
  for (const sdk::DataResponse& a : answers) {
    EXPECT_EQ(a.error, "");
    ASSERT_EQ(a.frames.size(), 1u);
    EXPECT_EQ(a.frames[0].rows(), 3u);
    EXPECT_EQ(a.frames, answers[0].frames) << "every call gets the same answer";
    EXPECT_FALSE(saysCached(a));
  }

  const size_t before = requests();
  const sdk::DataResponse kept = ask(ctx, "alerts | take 3");
  EXPECT_EQ(requests(), before) << "a kept answer asks nothing of the service";
  ASSERT_EQ(kept.frames.size(), 1u);
  EXPECT_EQ(kept.frames[0].fields, answers[0].frames[0].fields);
  EXPECT_TRUE(saysCached(kept));

  // Saved settings make a new instance, whose cache starts empty.
  sdk::PluginContext saved = ctx;
  saved.dataSourceInstanceSettings->lastUpdatedMS += 1000;
  EXPECT_FALSE(saysCached(ask(saved, "alerts | take 3")));
  EXPECT_EQ(submits(), 2u);

  // Failures are never kept: each one asks again.
  const size_t submitsBefore = submits();
  for (int i = 0; i < 2; ++i) EXPECT_NE(ask(ctx, "alerts | no_such_operator").error, "");
  EXPECT_EQ(submits(), submitsBefore + 2);
}

TEST_F(Caching, AKeptAnswerPastItsMaxAgeIsAskedForAgainOnce) {
  const sdk::PluginContext ctx = ownContext(R"("dynamicCaching":true,"cacheMaxAge":"300ms")");
  ASSERT_EQ(ask(ctx, "alerts | take 2").error, "");
  ASSERT_EQ(submits(), 1u);
  // Served from the cache until the answer is too old; then exactly one more submit.
  int served = 0;
  ASSERT_TRUE(eventually([&] {
    const sdk::DataResponse r = ask(ctx, "alerts | take 2");
    if (saysCached(r)) ++served;
    return submits() > 1;
  }));
  EXPECT_EQ(submits(), 2u);
  EXPECT_GE(served, 1);
}

TEST_F(Caching, WithoutDynamicCachingOrWithAZeroMaxAgeEveryQueryAsks) {
  for (const char* settings : {R"("dynamicCaching":false)", R"("dynamicCaching":true,"cacheMaxAge":"0s")"}) {
    SCOPED_TRACE(settings);
    sdk::PluginContext ctx = ownContext(settings);
    ctx.dataSourceInstanceSettings->lastUpdatedMS += std::string_view(settings).size();  // an instance each
    const size_t before = submits();
    for (const sdk::DataResponse& a : askAtOnce(ctx, "alerts | take 4", 20)) {
      EXPECT_EQ(a.error, "");
      EXPECT_FALSE(saysCached(a));
    }
    EXPECT_EQ(submits(), before + 20);
  }
}

TEST_F(Caching, AnInvalidMaxAgeFailsTheInstanceWithAClearError) {
  auto answer = plugin().queryData({ownContext(R"("dynamicCaching":true,"cacheMaxAge":"5 minutes")"), {},
                                    {dataQuery("A", tableQuery("alerts | take 2"))}});
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().text().find(R"(cacheMaxAge: time: unknown unit " minutes" in duration "5 minutes")"),
            std::string::npos)
      << answer.error().text();
}

}  // namespace
}  // namespace e2e
