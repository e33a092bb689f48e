// The query-service program: prints its URL as one line, serves, and ends cleanly on SIGTERM.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/emulator.h"
#include "tests/tools/query_service/https_client.h"

// Passed on to the child, so that it runs with the same environment as the test.
extern char** environ;

namespace tools {
namespace {

const std::string kProgram = ZK_BINARY_DIR "/tools/query_service/query-service";

// Reads one line from `fd`, waiting at most `limit` in all; empty on time-out or end of file.
std::string readLine(int fd, std::chrono::milliseconds limit) {
  std::string line;
  // The deadline is fixed once, so a line that trickles in byte by byte cannot stretch the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (line.empty() || line.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // A time-out and a poll error both end the wait, and a partly read line is dropped.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char c = 0;
    // Reading one byte at a time takes nothing beyond the newline, so later output stays in the
    // pipe for the next call.
    if (read(fd, &c, 1) != 1) return {};
    line += c;
  }
  line.pop_back();
  return line;
}

TEST(QueryServiceProgram, PrintsItsUrlServesWithCredentialsAndStopsOnSigterm) {
  if (!std::filesystem::exists(kProgram)) GTEST_SKIP() << "build the query-service target first: " << kProgram;
  const std::string caFile = ::testing::TempDir() + "query_service_ca.pem";
  const std::vector<std::string> own{kProgram, "--port", "0", "--account", "12345", "--api-key", "key",
                                     "--api-secret", "s3cret-value", "--ca-out", caFile, "--quiet"};
  std::vector<std::string> args = test::emulatorWords();  // on a cross build, the emulator runs it
  args.insert(args.end(), own.begin(), own.end());
  // The pointers refer to the strings in args, which must not change from here until the spawn.
  // The null pointer at the end is what the spawn call needs to find the end of the list.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child writes its standard output into the pipe and has no use for the reading end.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  // posix_spawnp: the emulator, when there is one, is found on the PATH.
  ASSERT_EQ(posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Once the parent's copy is closed, the child's end brings end of file on the pipe, and the last
  // readLine need not sit out its limit.
  close(out[1]);

  // The port is not known beforehand, so the client has to take the address from this line.
  const std::string url = readLine(out[0], std::chrono::seconds(20));
  EXPECT_TRUE(url.starts_with("https://127.0.0.1:")) << url;
  // Without a URL there is nothing to connect to, but the child must still be signalled and reaped
  // below.
  if (!url.empty()) {
    std::ifstream caIn(caFile);
    const std::string caPem((std::istreambuf_iterator<char>(caIn)), std::istreambuf_iterator<char>());
    EXPECT_NE(caPem.find("BEGIN CERTIFICATE"), std::string::npos);

    httplib::Client c(url);
    c.set_connection_timeout(std::chrono::seconds(5));
    c.set_read_timeout(std::chrono::seconds(10));
    // The client trusts the certificate that the program wrote out, so a successful request also
    // shows that the file matches the one being served.
    c.set_ca_cert_store(caStore(caPem));
    c.enable_server_certificate_verification(true);
    c.set_basic_auth("key", "s3cret-value");
    auto res = c.Post("/api/storagedataaccess/12345/v2/sync/query", "alerts | take 2", "text/plain");
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 200);
  }

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Tells an exit after handling the signal from being killed by it; the latter would make
  // WIFEXITED false.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readLine(out[0], std::chrono::milliseconds(100)), "");  // nothing more on stdout
  close(out[0]);
}

}  // namespace
}  // namespace tools
