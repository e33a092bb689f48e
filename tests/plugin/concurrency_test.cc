// Calls of every kind at the same time on one instance, as Grafana makes them.
#include <atomic>
#include <chrono>
#include <thread>

#include "common/worker_pool.h"

#include "handler_fixture.h"

namespace plugin::test_handlers {
namespace {

using Concurrency = HandlerTest;

TEST_F(Concurrency, ParallelCallsOnOneInstanceAreAllAnsweredCorrectly) {
  constexpr int kThreads = 8;
  constexpr int kQueriesPerCall = 4;
  auto ds = datasource();
  ASSERT_TRUE(ds);

  // Each query asks for its own number of rows, so a mixed-up answer shows.
  auto rowsFor = [](int thread, int query) { return 2 + thread * kQueriesPerCall + query; };
  std::vector<std::optional<sdk::QueryDataResponse>> answers(kThreads);
  std::atomic<int> healthy{0}, schemas{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::vector<sdk::DataQuery> queries;
        for (int q = 0; q < kQueriesPerCall; ++q) {
          queries.push_back(dataQuery("Q" + std::to_string(q),
                                      queryJson("events | take " + std::to_string(rowsFor(t, q)), "table")));
        }
        auto out = ds->QueryData(request(std::move(queries)));
        if (out) answers[t] = std::move(*out);
      });
    }
    // A health check and a schema call beside them.
    threads.emplace_back([&] {
      auto h = ds->CheckHealth(sdk::CheckHealthRequest{});
      if (h && h->status == sdk::HealthStatus::Ok) ++healthy;
    });
    threads.emplace_back([&] {
      sdk::CallResourceRequest call;
      call.method = "GET";
      call.path = call.url = "alerts";
      auto r = ds->CallResource(call);
      if (r && r->status == 200) ++schemas;
    });
  }

  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    ASSERT_TRUE(answers[t]);
    ASSERT_EQ(answers[t]->responses.size(), size_t{kQueriesPerCall});
    for (int q = 0; q < kQueriesPerCall; ++q) {
      const sdk::DataResponse& r = answers[t]->responses.at("Q" + std::to_string(q));
      EXPECT_EQ(r.error, "");
      ASSERT_EQ(r.frames.size(), 1u);
      EXPECT_EQ(r.frames[0].rows(), size_t(rowsFor(t, q)));
      ASSERT_TRUE(r.frames[0].meta);
      EXPECT_EQ(r.frames[0].meta->executedQueryString, "events | take " + std::to_string(rowsFor(t, q)));
    }
  }
  EXPECT_EQ(healthy.load(), 1);
  EXPECT_EQ(schemas.load(), 1);
  EXPECT_EQ(service->requests(Endpoint::Submit).size(), size_t{kThreads * kQueriesPerCall});
  // Every query waited once, on the fake clock.
  EXPECT_EQ(clock.waits().size(), size_t{kThreads * kQueriesPerCall});
}

// The queries of a request run on the pool the data source was handed, and are all answered
// when it has no worker to give.
TEST_F(Concurrency, TheQueriesOfARequestShareTheHandedInPool) {
  for (size_t threads : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE(testing::Message() << threads << " workers");
    common::WorkerPool pool({.threads = threads, .idleThreadTimeout = std::chrono::hours(1)});
    auto ds = NewSampleDatasource(instanceSettings(), logger(), clock.sleeper(), {}, nullptr, {}, pool);
    ASSERT_TRUE(ds) << ds.error().text();
    std::vector<sdk::DataQuery> queries;
    for (int q = 0; q < 4; ++q) {
      queries.push_back(dataQuery("Q" + std::to_string(q), queryJson("events | take " + std::to_string(q + 1), "table")));
    }
    auto out = (*ds)->QueryData(request(std::move(queries)));
    ASSERT_TRUE(out);
    for (int q = 0; q < 4; ++q) {
      const sdk::DataResponse& r = out->responses.at("Q" + std::to_string(q));
      EXPECT_EQ(r.error, "");
      ASSERT_EQ(r.frames.size(), 1u);
      EXPECT_EQ(r.frames[0].rows(), size_t(q + 1));
    }
    EXPECT_EQ(pool.threads(), threads);  // its workers were asked for, and stay for the hour
  }
}

}  // namespace
}  // namespace plugin::test_handlers
