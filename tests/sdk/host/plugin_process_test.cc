// The host layer as Grafana meets it: the small test plugin (tests/sdk/host_plugin) runs as a real
// child process, started and driven through the launcher over real gRPC.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tools/plugin_host/launcher.h"

namespace {

namespace fs = std::filesystem;
using tools::LaunchOptions;
using tools::PluginProcess;

// A file that cannot be opened yields an empty string instead of an error, so a log can be polled
// before it exists.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// False for a missing path as well as for a path that is something other than a socket.
bool isSocket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Gives each test a directory of its own for the plugin's log and socket, so tests do not see each
// other's files. The usual path is options(), adjusted if needed, then start(), the calls, stop(),
// and log() last.
class PluginProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal. A short path also matters, because a Unix socket address holds only about a hundred
    // bytes.
    char tmpl[] = "/tmp/zk-host-testXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Runs after the test body has ended and its local plugin handle has been destroyed.
  void TearDown() override { fs::remove_all(dir_); }

  LaunchOptions options() const {
    LaunchOptions o;
    o.executable = ZK_HOST_TEST_PLUGIN;
    o.stderrPath = (dir_ / "stderr.log").string();
    o.startTimeout = std::chrono::seconds(30);
    o.callTimeout = std::chrono::seconds(30);
    // Tests that only add variables append to this list; one that assigns a new list also loses
    // the socket directory.
    o.env = {"PLUGIN_UNIX_SOCKET_DIR=" + dir_.string()};
    return o;
  }
  // Records a failed launch and returns null, because a fatal assertion cannot be used in a
  // function that returns a value. Callers therefore check the pointer before using it. Tests that
  // expect the launch to fail call launch() directly, since this would mark them as failed.
  std::unique_ptr<PluginProcess> start(const LaunchOptions& o) const {
    auto p = PluginProcess::launch(o);
    if (!p) ADD_FAILURE() << p.error().text();
    return p ? std::move(*p) : nullptr;
  }
  std::unique_ptr<PluginProcess> start() const { return start(options()); }
  std::string log() const { return readFile(dir_ / "stderr.log"); }

  fs::path dir_;
};

// Puts the same secret into each context it builds, which lets a test search the log for it
// afterwards. The JSON settings are how a test steers the plugin's instance factory.
sdk::PluginContext dataSource(int64_t id, int64_t lastUpdatedMS, std::string jsonData = "{}") {
  sdk::PluginContext c;
  c.pluginId = "zorvik-test-datasource";
  auto& s = c.dataSourceInstanceSettings.emplace();
  s.id = id;
  s.lastUpdatedMS = lastUpdatedMS;
  s.jsonData = std::move(jsonData);
  s.decryptedSecureJsonData = {{"apiKey", "secret-value"}};
  return c;
}

TEST_F(PluginProcessTest, HandsShakesOnAUnixSocketInTheGivenDirectoryAndStopsCleanly) {
  auto plugin = start();
  ASSERT_TRUE(plugin);
  const tools::Handshake& h = plugin->handshake();
  EXPECT_EQ(h.network, "unix");
  EXPECT_TRUE(h.address.starts_with((dir_ / "plugin").string())) << h.address;
  // Rebuilds the raw line from the parsed address, so parsing and output have to agree. The
  // closing bar belongs to the line: the last field is present but empty.
  EXPECT_EQ(h.line, "1|2|unix|" + h.address + "|grpc|");
  EXPECT_TRUE(isSocket(h.address));

  // A failed call becomes "?", which then shows up as an ordinary mismatch instead of reading a
  // result that is not there.
  EXPECT_EQ(plugin->healthCheck("plugin").value_or("?"), "SERVING");
  EXPECT_EQ(plugin->healthCheck("").value_or("?"), "SERVING");
  auto other = plugin->healthCheck("other");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "rpc error: code = NotFound desc = unknown service");

  auto status = plugin->stop();
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, 0);
  // The plugin removes its socket file itself, and has done so by the time stop() returns.
  EXPECT_FALSE(fs::exists(h.address));
  // Read after the process has ended, so the closing message is already in the file.
  EXPECT_NE(log().find(R"("@message":"Plugin server exited")"), std::string::npos);
}

TEST_F(PluginProcessTest, FallsBackToLoopbackTcpInsideThePortRange) {
  LaunchOptions o = options();
  // Replaces the whole environment list, not just one entry. No socket can be created in a
  // directory that does not exist, which is what pushes the plugin to TCP.
  o.env = {"PLUGIN_UNIX_SOCKET_DIR=/nonexistent-zk-dir", "PLUGIN_MIN_PORT=41000", "PLUGIN_MAX_PORT=41999"};
  auto plugin = start(o);
  ASSERT_TRUE(plugin);
  const tools::Handshake& h = plugin->handshake();
  EXPECT_EQ(h.network, "tcp");
  ASSERT_TRUE(h.address.starts_with("127.0.0.1:")) << h.address;
  const int port = std::stoi(h.address.substr(10));
  EXPECT_GE(port, 41000);
  EXPECT_LE(port, 41999);
  EXPECT_EQ(h.line, "1|2|tcp|" + h.address + "|grpc|");
  EXPECT_EQ(plugin->healthCheck("plugin").value_or("?"), "SERVING");
  EXPECT_EQ(plugin->stop().value_or(-1), 0);
}

TEST_F(PluginProcessTest, RefusesToRunWithoutGrafanasCookie) {
  struct Case {
    const char* name;
    std::string env;
  };
  const Case cases[] = {{"cookie missing", "grafana_plugin_type"}, {"cookie wrong", "grafana_plugin_type=Datasource"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchOptions o = options();
    // Appended after the usual entries, so the socket directory stays valid and the cookie is the
    // only thing wrong.
    o.env.push_back(c.env);
    auto plugin = PluginProcess::launch(o);
    ASSERT_FALSE(plugin);
    EXPECT_EQ(plugin.error().text(), "plugin exited before we could connect (exit status 1)");
    // Compares the whole log, not a part of it: nothing else may be written before the refusal.
    // Both cases use the same path, so this also relies on each launch starting an empty log.
    EXPECT_EQ(log(),
              "This binary is a plugin. These are not meant to be executed directly.\n"
              "Please execute the program that consumes these plugins, which will\n"
              "load any plugins automatically\n");
  }
}

TEST_F(PluginProcessTest, FailsToServeWhenTheClientAsksForMutualTls) {
  LaunchOptions o = options();
  // Only the opening line of a certificate: the refusal depends on the variable being set, not on
  // its contents being usable.
  o.env.push_back("PLUGIN_CLIENT_CERT=-----BEGIN CERTIFICATE-----");
  auto plugin = PluginProcess::launch(o);
  ASSERT_FALSE(plugin);
  EXPECT_EQ(plugin.error().text(), "plugin exited before we could connect (exit status 1)");
  // Level and message are matched as one piece, so the text has to be logged as an error and in
  // this field order.
  EXPECT_NE(log().find(R"("@level":"error","@message":"PLUGIN_CLIENT_CERT is set, but this plugin does not serve TLS")"),
            std::string::npos)
      << log();
}

TEST_F(PluginProcessTest, AnswersHealthQueriesAndResources) {
  auto plugin = start();
  ASSERT_TRUE(plugin);

  auto health = plugin->checkHealth({dataSource(1, 100), {}});
  ASSERT_TRUE(health) << health.error().text();
  EXPECT_EQ(health->status, sdk::HealthStatus::Ok);
  // The first number is the plugin's own count of instances, the second comes from the settings
  // that were sent. Later tests read both to tell which instance answered.
  EXPECT_EQ(health->message, "instance 1 lastUpdated 100");

  sdk::QueryDataRequest q{dataSource(1, 100), {}, {}};
  q.queries.push_back({"A", "", 100, 1000, {1, 2}, R"({"queryText":"events"})"});
  // The JSON makes the plugin refuse this one query. Query A in the same request must still get
  // its frames, because errors belong to a query and not to the call.
  q.queries.push_back({"B", "", 100, 1000, {1, 2}, R"({"failQuery":true})"});
  auto data = plugin->queryData(q);
  ASSERT_TRUE(data) << data.error().text();
  ASSERT_EQ(data->responses.size(), 2u);
  const sdk::DataResponse& a = data->responses.at("A");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.error, "");
  ASSERT_EQ(a.frames.size(), 1u);
  EXPECT_EQ(a.frames[0].name, "echo");
  EXPECT_EQ(a.frames[0].refId, "A");
  ASSERT_EQ(a.frames[0].fields.size(), 2u);
  EXPECT_EQ(a.frames[0].fields[0].values.text(0), R"({"queryText":"events"})");
  // The same 1 as in the health message: both calls were answered by one instance.
  EXPECT_EQ(a.frames[0].fields[1].values.int64(0), 1);
  const sdk::DataResponse& b = data->responses.at("B");
  EXPECT_EQ(b.error, "query refused");
  // The default for an error that carries no status of its own, just as "plugin" is the default
  // source.
  EXPECT_EQ(b.status, 500);
  EXPECT_EQ(b.errorSource, "plugin");

  struct Case {
    const char* name;
    sdk::CallResourceRequest request;
    int wantStatus;
    sdk::ResourceHeaders wantHeaders;
    std::string wantBody;
  };
  // The echoed body is method, path, query string and request body joined by spaces. The first
  // case sets no type and gets one worked out from the body. In the second the status goes out
  // before the body, after which no header is added. The third has the form of the Go standard
  // library's not-found answer, including its final newline.
  const Case cases[] = {
      {"echo with query and body",
       {dataSource(1, 100), "echo", "POST", "echo?x=1&y=2", {{"Accept", {"*/*"}}}, "hello"},
       200, {{"Content-Type", {"text/plain; charset=utf-8"}}}, "POST /echo ?x=1&y=2 hello"},
      {"status before body: nothing sniffed",
       {dataSource(1, 100), "status", "GET", "status", {}, ""}, 201, {}, R"({"created":true})"},
      {"unknown path",
       {dataSource(1, 100), "nope", "GET", "nope", {}, ""},
       404, {{"Content-Type", {"text/plain; charset=utf-8"}}, {"X-Content-Type-Options", {"nosniff"}}},
       "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = plugin->callResource(c.request);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, c.wantStatus);
    EXPECT_EQ(r->headers, c.wantHeaders);
    EXPECT_EQ(r->body, c.wantBody);
  }
  EXPECT_EQ(plugin->stop().value_or(-1), 0);
  // The secret was part of each request above. The log is searched after the stop, so shutdown
  // messages are covered too.
  EXPECT_EQ(log().find("secret-value"), std::string::npos);
}

TEST_F(PluginProcessTest, ContainsExceptionsInHandlersAsInternalErrors) {
  auto plugin = start();
  ASSERT_TRUE(plugin);
  struct Case {
    const char* name;
    std::string path;
    std::string wantLog;
  };
  const Case cases[] = {
      {"runtime error", "throw", R"("error":"handler broke","method":"CallResource")"},
      {"allocation failure", "alloc", R"("error":"std::bad_alloc","method":"CallResource")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = plugin->callResource({dataSource(1, 1), c.path, "GET", c.path, {}, ""});
    ASSERT_FALSE(r);
    // The caller learns only which method failed; the exception's own text goes to the log, where
    // it is looked for below.
    EXPECT_EQ(r.error().text(), "rpc error: code = Internal desc = internal error in CallResource");
  }
  // The process is still serving.
  EXPECT_TRUE(plugin->checkHealth({dataSource(1, 1), {}}));
  EXPECT_EQ(plugin->stop().value_or(-1), 0);
  // Taken after the stop, so the entries of both calls are in it.
  const std::string text = log();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(text.find(R"("@level":"error","@message":"plugin call failed with an exception")"), std::string::npos);
    // This check tells the two cases apart, since the message before it is the same for both.
    EXPECT_NE(text.find(c.wantLog), std::string::npos) << text;
  }
}

TEST_F(PluginProcessTest, SurfacesFactoryFailuresPerCallKind) {
  auto plugin = start();
  ASSERT_TRUE(plugin);
  // The plugin's factory rejects these settings, so no instance exists for any of the three calls
  // that use them.
  const sdk::PluginContext rejected = dataSource(5, 1, R"({"rejectSettings":true})");

  auto health = plugin->checkHealth({rejected, {}});
  // The call itself succeeds and carries the failure as its status. The query and resource calls
  // have no such place for it and return an RPC error with code Unknown.
  ASSERT_TRUE(health) << health.error().text();
  EXPECT_EQ(health->status, sdk::HealthStatus::Error);
  EXPECT_EQ(health->message, "settings rejected by the test plugin");

  sdk::QueryDataRequest q{rejected, {}, {}};
  q.queries.push_back({"A", "", 0, 0, {}, "{}"});
  auto data = plugin->queryData(q);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().text(), "rpc error: code = Unknown desc = settings rejected by the test plugin");

  auto resource = plugin->callResource({rejected, "echo", "GET", "echo", {}, ""});
  ASSERT_FALSE(resource);
  EXPECT_EQ(resource.error().text(), "rpc error: code = Unknown desc = settings rejected by the test plugin");

  // Without data source settings there is nothing to make an instance from, and the health call
  // reports that in the same way as a rejected configuration.
  auto noDataSource = plugin->checkHealth({sdk::PluginContext{}, {}});
  ASSERT_TRUE(noDataSource);
  EXPECT_EQ(noDataSource->status, sdk::HealthStatus::Error);
  EXPECT_EQ(noDataSource->message, "data source instance settings cannot be nil");
  EXPECT_EQ(plugin->stop().value_or(-1), 0);
}

TEST_F(PluginProcessTest, RecreatesTheInstanceWhenTheSettingsTimeChanges) {
  auto plugin = start();
  ASSERT_TRUE(plugin);
  // Returns the error text when a call fails, so the comparisons below print the reason.
  auto message = [&](int64_t id, int64_t lastUpdated) {
    auto r = plugin->checkHealth({dataSource(id, lastUpdated), {}});
    return r ? r->message : r.error().text();
  };
  EXPECT_EQ(message(1, 100), "instance 1 lastUpdated 100");
  EXPECT_EQ(message(1, 100), "instance 1 lastUpdated 100");
  EXPECT_EQ(message(2, 100), "instance 2 lastUpdated 100");
  // Numbers 1 and 2 are taken, so the replacement for data source 1 is instance 3. The next line
  // shows that data source 2 kept its own.
  EXPECT_EQ(message(1, 200), "instance 3 lastUpdated 200");
  EXPECT_EQ(message(2, 100), "instance 2 lastUpdated 100");
  EXPECT_EQ(plugin->stop().value_or(-1), 0);
  // The superseded instance was disposed when it was replaced, before the stop.
  const std::string text = log();
  // Finds the first disposal in the log. Stopping the plugin releases the remaining instances
  // later, so the first one has to be the superseded instance.
  const size_t disposed = text.find(R"("@message":"instance disposed")");
  ASSERT_NE(disposed, std::string::npos) << text;
  // Cuts from the message to the end of its line, so the number checked next belongs to this entry
  // and not to a later one.
  const std::string line = text.substr(disposed, text.find('\n', disposed) - disposed);
  EXPECT_TRUE(line.ends_with(R"("instance":1})")) << line;
}

TEST_F(PluginProcessTest, ServesAParallelBurstOfCallsOnOneInstance) {
  auto plugin = start();
  ASSERT_TRUE(plugin);
  constexpr int kCalls = 32;
  std::atomic<int> ok{0};
  // Each thread writes its own element, so no lock is needed; an empty string means that the call
  // went well.
  std::vector<std::string> failures(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      // The same data source for all threads, and no instance exists beforehand, so the first
      // calls also race to create it.
      const sdk::PluginContext ctx = dataSource(7, 1);
      std::string& failure = failures[static_cast<size_t>(i)];
      // Mixes the three kinds of call: with 32 threads that is 11 health checks, 11 queries and 10
      // resource calls.
      switch (i % 3) {
        case 0: {
          auto r = plugin->checkHealth({ctx, {}});
          if (r && r->message == "instance 1 lastUpdated 1") ++ok;
          else failure = r ? r->message : r.error().text();
          break;
        }
        case 1: {
          sdk::QueryDataRequest q{ctx, {}, {}};
          q.queries.push_back({"Q" + std::to_string(i), "", 0, 0, {}, "{\"n\":" + std::to_string(i) + "}"});
          auto r = plugin->queryData(q);
          // The two size checks come first and stop the evaluation before an element that is not
          // there is read. The value 1 is the instance number and must be the same for all
          // threads.
          if (r && r->responses.size() == 1 && r->responses.begin()->second.frames.size() == 1 &&
              r->responses.begin()->second.frames[0].fields[1].values.int64(0) == 1) {
            ++ok;
          } else {
            failure = r ? "unexpected response" : r.error().text();
          }
          break;
        }
        default: {
          auto r = plugin->callResource({ctx, "echo", "GET", "echo?i=" + std::to_string(i), {}, ""});
          // The index in the answer proves that replies were not swapped between threads. The
          // space at the end is the separator before an empty body.
          if (r && r->body == "GET /echo ?i=" + std::to_string(i) + " ") ++ok;
          else failure = r ? r->body : r.error().text();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kCalls);
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(plugin->stop().value_or(-1), 0);
  const std::string text = log();
  size_t created = 0;
  // Counts matches by continuing one character after each hit; more than one would mean that the
  // racing calls made several instances.
  for (size_t at = text.find("instance created"); at != std::string::npos; at = text.find("instance created", at + 1)) {
    ++created;
  }
  EXPECT_EQ(created, 1u);
}

TEST_F(PluginProcessTest, AnswersUnimplementedForCallsItDoesNotOffer) {
  auto plugin = start();
  ASSERT_TRUE(plugin);
  for (const char* method : {"/pluginv2.Stream/SubscribeStream", "/pluginv2.Stream/PublishStream",
                             "/pluginv2.Data/QueryChunkedData", "/plugin.GRPCStdio/StreamStdio",
                             "/pluginv2.AdmissionControl/ValidateAdmission"}) {
    SCOPED_TRACE(method);
    // An empty string is a valid encoding of an empty message, so the refusal comes from the
    // method and not from the bytes.
    auto r = plugin->rawUnaryCall(method, "");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("rpc error: code = Unimplemented")) << r.error().text();
  }
  // The counterpart to the loop: this method is offered, and an empty request is enough for it.
  auto metrics = plugin->rawUnaryCall("/pluginv2.Diagnostics/CollectMetrics", "");
  EXPECT_TRUE(metrics) << metrics.error().text();
  EXPECT_EQ(plugin->stop().value_or(-1), 0);
}

// Grafana would read UNIMPLEMENTED as a missing feature; a request that does not decode is the
// caller's fault.
TEST_F(PluginProcessTest, AnswersInvalidArgumentForRequestsThatDoNotDecode) {
  auto plugin = start();
  ASSERT_TRUE(plugin);
  // The high bit of each byte says that another one follows, so the tag never ends and no message
  // type can accept it.
  const std::string notAMessage = "\xff\xff\xff";  // a field tag past the end of the bytes
  for (const char* method : {"/pluginv2.Diagnostics/CheckHealth", "/pluginv2.Diagnostics/CollectMetrics",
                             "/pluginv2.Data/QueryData"}) {
    SCOPED_TRACE(method);
    auto r = plugin->rawUnaryCall(method, notAMessage);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("rpc error: code = InvalidArgument desc = malformed ")) << r.error().text();
  }
  // Shows that the methods above refused the bytes, not the missing content: an empty request
  // decodes, and its lack of settings is reported within the answer.
  EXPECT_TRUE(plugin->rawUnaryCall("/pluginv2.Diagnostics/CheckHealth", ""));
  EXPECT_EQ(plugin->stop().value_or(-1), 0);
}

TEST_F(PluginProcessTest, IgnoresSigintAndStopsOnSigterm) {
  auto plugin = start();
  ASSERT_TRUE(plugin);
  const std::string socket = plugin->handshake().address;
  ASSERT_EQ(::kill(plugin->pid(), SIGINT), 0);
  // An answer after the signal shows that the process outlived it.
  EXPECT_EQ(plugin->healthCheck("plugin").value_or("?"), "SERVING");
  ASSERT_EQ(::kill(plugin->pid(), SIGTERM), 0);
  // The signal was sent directly instead of through stop(), so the test has to wait for the exit
  // itself.
  auto status = plugin->waitForExit(std::chrono::seconds(10));
  ASSERT_TRUE(status) << status.error().text();
  // Zero means that the plugin caught the signal and shut down; being killed by it would not give
  // a normal exit status.
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(fs::exists(socket));
}

TEST_F(PluginProcessTest, StopsPromptlyEvenWithACallThatNeverReturns) {
  LaunchOptions o = options();
  // Shortens the time that running calls are given at shutdown, so that the test does not have to
  // sit through it.
  o.env.push_back("TEST_PLUGIN_STOP_GRACE_MS=50");
  auto plugin = start(o);
  ASSERT_TRUE(plugin);
  // Creates the instance first, so the query below blocks inside the handler and not during
  // creation.
  ASSERT_TRUE(plugin->checkHealth({dataSource(1, 1), {}}));  // the instance exists
  std::thread stuck([&] {
    sdk::QueryDataRequest q{dataSource(1, 1), {}, {}};
    q.queries.push_back({"A", "", 0, 0, {}, R"({"blockQuery":true})"});
    (void)plugin->queryData(q);
  });
  // Stop only once the query is stuck inside the plugin (a real process: poll its log, bounded).
  for (int i = 0; i < 5000 && log().find("query blocked") == std::string::npos; ++i) {
    // At least ten seconds over 5000 rounds, after which the assertion reports that the query
    // never got stuck.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_NE(log().find("query blocked"), std::string::npos);
  auto status = plugin->stop(std::chrono::seconds(10));
  // Joined after the stop, because the blocked query gets no answer while the plugin runs; before
  // it, this would wait for the call timeout of 30 seconds.
  stuck.join();
  ASSERT_TRUE(status) << status.error().text();
  // Ending the process with a call still running counts as a normal exit, so the status is 0 here
  // too.
  EXPECT_EQ(*status, 0);
  EXPECT_NE(log().find("calls still running at shutdown; ending the process"), std::string::npos) << log();
}

}  // namespace
