// A query that nobody waits for any more: wherever the stop request finds it, the waits end, the
// service hears no further poll, a query it already runs is cancelled there with exactly one
// request, and the call fails with "context canceled" in its text.

#include <stop_token>
#include <thread>

#include "client_fixture.h"

namespace plugin::test_client {
namespace {

using Seconds = std::vector<std::chrono::seconds>;

class Cancellation : public ClientTest {
 protected:
  size_t count(Endpoint e) const { return service->requests(e).size(); }
  // Stops the call once the service has seen `n` requests in all.
  std::jthread stopAfterRequests(size_t n) {
    // Runs beside the call, which blocks the test's own thread. The jthread's destructor requests
    // a stop on done and joins, so the loop ends even when the n-th request never comes.
    return std::jthread([this, n](std::stop_token done) {
      while (!done.stop_requested() && service->requests().size() < n) std::this_thread::sleep_for(1ms);
      source.request_stop();
    });
  }
  std::stop_source source;
};

TEST_F(Cancellation, StopDuringAPollWaitSendsOneCancelAndNoMorePolls) {
  struct Case {
    const char* name;
    int stopAtWait;  // the wait (1-based) during which the stop arrives
    Seconds waits;
    size_t statusRequests;
  };
  // One poll follows each finished wait. A stop in the first wait therefore leaves no poll at all,
  // and one in the third leaves the two polls sent after the 1s and 2s waits.
  const Case cases[] = {
      {"first wait", 1, {1s}, 0},
      {"third wait", 3, {1s, 2s, 3s}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start({});
    // A stop request cannot be taken back, so each case needs a new source, just as start() gives
    // it empty request and wait lists.
    source = {};
    enqueue(Endpoint::Submit, 200, tools::statusBody("q1", "RUNNING"));
    // More running answers than either case polls for, so the query never completes by itself and
    // a surplus poll would show in the count.
    for (int i = 0; i < 5; ++i) enqueue(Endpoint::Status, 200, tools::statusBody("q1", "RUNNING"));
    int waits = 0;
    // The stop is raised from inside the chosen wait, which makes its moment exact without a
    // second thread.
    clock->setObserver([&](std::chrono::seconds, std::chrono::seconds) {
      if (++waits == c.stopAtWait) source.request_stop();
    });
    auto table = client->KustoRequest(settings, "events | take 1", source.get_token());
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error().text(), "context canceled");
    EXPECT_EQ(clock->waits(), c.waits);
    EXPECT_EQ(count(Endpoint::Status), c.statusRequests);
    ASSERT_EQ(count(Endpoint::Cancel), 1u);
    EXPECT_EQ(service->requests(Endpoint::Cancel)[0].path, std::string(kSubmitPath) + "/q1/cancel");
    EXPECT_EQ(count(Endpoint::Results), 0u);
  }
}

TEST_F(Cancellation, StopDuringAnExchangeAbortsItAndCancelsTheQueryThere) {
  struct Case {
    const char* name;
    Endpoint stalled;
    size_t requestsBeforeStop;  // submit, polls ... up to the stalled one
    std::string error;
    size_t cancels;
  };
  // The submit case expects no cancel, because its answer, which names q1, has not arrived when
  // the stop comes. In the other two the id is known, so one cancel follows: 2 + 1 and 3 + 1
  // requests in all.
  const Case cases[] = {
      {"submit held back", Endpoint::Submit, 1, "Post \"URL\": context canceled", 0},
      {"status held back", Endpoint::Status, 2, "error in getting query status: Get \"URL/q1\": context canceled", 1},
      {"results held back", Endpoint::Results, 3,
       "error in getting query results: Post \"URL/q1/results\": context canceled", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start({});
    source = {};
    if (c.stalled != Endpoint::Submit) enqueue(Endpoint::Submit, 200, tools::statusBody("q1", "RUNNING"));
    if (c.stalled == Endpoint::Results) enqueue(Endpoint::Status, 200, tools::statusBody("q1", "COMPLETE"));
    service->enqueue(c.stalled, Answer{200, tools::statusBody("q1", "COMPLETE"), {}, 60s});
    // Stops only after the stalled request has reached the service, so the call is waiting for
    // that answer and not between two steps.
    auto stopper = stopAfterRequests(c.requestsBeforeStop);
    auto table = client->KustoRequest(settings, "events | take 1", source.get_token());
    ASSERT_FALSE(table);
    std::string want = c.error;
    // The service's address is known only after start(), so the table holds "URL", once in each
    // text, and it is filled in here.
    want.replace(want.find("URL"), 3, service->url() + kSubmitPath);
    EXPECT_EQ(table.error().text(), want);
    EXPECT_EQ(count(Endpoint::Cancel), c.cancels);
    // The total also rules out a retry or a further poll after the stop.
    EXPECT_EQ(service->requests().size(), c.requestsBeforeStop + c.cancels);
  }
}

// The rate-limited submit gave no query id, so the single request counted at the end means neither
// a retry nor a cancel was sent. The error names the Post, unlike a stop during a poll wait, which
// gives the bare "context canceled".
TEST_F(Cancellation, StopDuringARateLimitWaitEndsItAndTheRetryIsNeverSent) {
  enqueue(Endpoint::Submit, 429, "");
  clock->setObserver([&](std::chrono::seconds, std::chrono::seconds) { source.request_stop(); });
  auto table = client->KustoRequest(settings, "events | take 1", source.get_token());
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().text(), "Post \"" + service->url() + kSubmitPath + "\": context canceled");
  EXPECT_EQ(clock->waits(), Seconds{1s});
  EXPECT_EQ(service->requests().size(), 1u);
}

TEST_F(Cancellation, AFailedCancelRequestIsOnlyLogged) {
  enqueue(Endpoint::Submit, 200, tools::statusBody("q1", "RUNNING"));
  // The refused cancel must not replace the call's own error, and the count of one below shows
  // that it is not repeated.
  enqueue(Endpoint::Cancel, 503, tools::errorBody("E", "busy"));
  clock->setObserver([&](std::chrono::seconds, std::chrono::seconds) { source.request_stop(); });
  auto table = client->KustoRequest(settings, "events | take 1", source.get_token());
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().text(), "context canceled");
  EXPECT_EQ(count(Endpoint::Cancel), 1u);
  EXPECT_NE(allLogged().find("could not cancel the query on the service"), std::string::npos) << allLogged();
}

TEST_F(Cancellation, SchemaAndTestRequestsEndOnAStopToo) {
  // Stopped before either call begins, so both have to fail without a request reaching the
  // service.
  source.request_stop();
  EXPECT_EQ(textOf(client->TestRequest(settings, source.get_token())),
            "Post \"" + service->url() + kSubmitPath + "\": context canceled");
  EXPECT_NE(textOf(client->GetSchemaKustoRequest(settings, "events | getschema", source.get_token()))
                .find("context canceled"),
            std::string::npos);
  EXPECT_TRUE(service->requests().empty());
}

TEST(RealSleeper, AStopRequestEndsAWaitAtOnce) {
  std::stop_source source;
  const auto started = std::chrono::steady_clock::now();
  // Declared after source, so it is joined before source is destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    source.request_stop();
  });
  realSleeper()(std::chrono::seconds(120), source.get_token());
  // Not a speed figure: without the wake-up this wait would last two minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

}  // namespace
}  // namespace plugin::test_client
