// What the instance sends out when the service answers with a huge text: each road's user text is
// cut to 4 KiB and each log value to 16 KiB, saying how much was left out.
#include <functional>

#include "handler_fixture.h"
#include "support/varied_text.h"

namespace plugin::test_handlers {
namespace {

using OutgoingTexts = HandlerTest;

TEST_F(OutgoingTexts, AHugeServiceMessageIsCutForUsersAndInTheLog) {
  struct Road {
    const char* name;
    Endpoint endpoint;
    size_t messageBytes;
    std::function<std::string(const SampleDatasource&)> userText;
    const char* shownStart;  // how the user text begins
  };
  const Road roads[] = {
      {"query error", Endpoint::Submit, size_t{50} << 20,
       [&](const SampleDatasource& ds) { return runQuery(ds, queryJson("events | take 1")).error; },
       R"({"E_BIG" "xxxx)"},
      {"health message", Endpoint::Test, size_t{1} << 20,
       [](const SampleDatasource& ds) { return ds.CheckHealth({}).value().message; },
       R"(HTTP "400 Bad Request": {"E_BIG" "xxxx)"},
      {"resource answer", Endpoint::SyncQuery, size_t{1} << 20,
       [](const SampleDatasource& ds) {
         sdk::CallResourceRequest r;
         r.method = "GET";
         r.path = r.url = "events";
         return ds.CallResource(r).value().body;
       },
       R"({"message":"{\"E_BIG\" \"xxxx)"},
  };
  auto ds = datasource();
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    clearLog();
    service->enqueue(road.endpoint, Answer{400, tools::errorBody("E_BIG", test::variedText(road.messageBytes, "xxxx"))});
    const std::string shown = road.userText(*ds);
    EXPECT_TRUE(shown.starts_with(road.shownStart)) << shown.substr(0, 100);
    // The resource answer wraps the cut message in a little JSON.
    EXPECT_LE(shown.size(), kUserTextLimit + (road.endpoint == Endpoint::SyncQuery ? 32 : 0));
    EXPECT_NE(shown.find(" more bytes)"), std::string::npos) << shown.substr(shown.size() - 100);

    const std::string log = allLogged();
    ASSERT_NE(log.find(" more bytes)"), std::string::npos);
    size_t lines = 0;
    for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1, ++lines)
      EXPECT_LT(end - start, 2 * sdk::Logger::kMaxValueBytes) << log.substr(start, 200);
    EXPECT_GT(lines, 0u);
  }
}

}  // namespace
}  // namespace plugin::test_handlers
