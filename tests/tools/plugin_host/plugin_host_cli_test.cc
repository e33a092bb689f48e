// The plugin-host program itself, run as a user would run it against the test plugin.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/emulator.h"

namespace {

namespace fs = std::filesystem;

// The status stays -1 when the shell could not be started or did not exit normally, which no
// expected exit code equals.
struct Outcome {
  int status = -1;
  std::string out;
};

// The text goes through a shell, so callers must quote arguments holding blanks, braces or "?".
// Standard error is discarded, which leaves the program's standard output alone in the result.
Outcome run(const std::string& args) {
  const std::string command = test::emulatorCommandPrefix() + ZK_PLUGIN_HOST + " " + args + " 2>/dev/null";
  Outcome r;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // Reading to end of file comes first; pclose then waits for the command and gives a wait status,
  // which still has to be unpacked into an exit code.
  const int raw = ::pclose(p);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

class PluginHostCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zk-plugin-hostXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The temporary stream is destroyed at the end of the statement, so the settings are flushed
    // and closed before a test starts the program.
    std::ofstream(dir_ / "ds.json") << R"({"id": 3, "lastUpdated": 1700000000000,
        "jsonData": {"host": "https://127.0.0.1:1"}, "secureJsonData": {"apiKey": "top-secret-key"}})";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The command name must follow the plugin's path, so callers append it. The log and the socket
  // directory lie in dir_, where TearDown removes them.
  std::string common() const {
    return "--settings " + (dir_ / "ds.json").string() + " --stderr " + (dir_ / "plugin.log").string() +
           " --env PLUGIN_UNIX_SOCKET_DIR=" + dir_.string() + " " + ZK_HOST_TEST_PLUGIN;
  }
  std::string pluginLog() const {
    std::ifstream in(dir_ / "plugin.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
};

TEST_F(PluginHostCli, RunsEachCommandAndStopsThePluginCleanly) {
  struct Case {
    const char* name;
    std::string args;
    std::string want;
  };
  // The first query has no refId and takes X from --ref-id, while the second keeps its own Y. Y
  // fails with status 500, yet the program must still exit with 0.
  const Case cases[] = {
      {"health", "health", "Status: OK\nMessage: instance 1 lastUpdated 1700000000000\n"},
      {"queries with reference IDs",
       R"(query --from 1000 --to 2000 --ref-id X --query '{"a":1}' --query '{"refId":"Y","failQuery":1}')",
       "Response X: status 200\n"
       "Frame \"echo\" (refId X): 2 fields, 1 rows\n"
       "  json (string)  instance (int64)\n"
       "  {\"a\":1}        1\n"
       "Response Y: status 500\n"
       "  Error: query refused (source plugin)\n"},
      {"resource", "resource --method PUT --path 'echo?x=1' --body hi",
       "Status: 200\nContent-Type: text/plain; charset=utf-8\n\nPUT /echo ?x=1 hi\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = run(common() + " " + c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.want);
    const std::string log = pluginLog();
    EXPECT_NE(log.find("Plugin server exited"), std::string::npos) << log;
    EXPECT_EQ(log.find("top-secret-key"), std::string::npos);
  }
}

TEST_F(PluginHostCli, ExitsNonZeroOnProtocolFailuresAndUsageErrors) {
  EXPECT_EQ(run(common() + " resource --path throw").status, 1);
  // A bare name after --env removes that variable, and the plugin run must then end in failure.
  EXPECT_EQ(run("--stderr " + (dir_ / "plugin.log").string() + " --env grafana_plugin_type " + ZK_HOST_TEST_PLUGIN +
                " health")
                .status,
            1);
  // Usage errors give 2, distinct from the 1 of a failed run.
  EXPECT_EQ(run(common() + " query").status, 2);  // no --query
  EXPECT_EQ(run(common() + " frobnicate").status, 2);
  const Outcome help = run("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: plugin-host")) << help.out;
}

}  // namespace
