/*
 * Exercises the start-up helpers of a plugin directly, with no child process: building the
 * handshake line, choosing a protocol version, parsing port bounds, and finding a free socket path
 * or TCP port. Inputs are literals and several expectations compare whole error texts, so
 * rewording a message breaks a test. One test feeds the built line through the launcher's parser,
 * which ties writer and reader to the same format. The socket and port tests touch the real file
 * system and the loopback interface.
 */
#include "sdk/host/handshake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tools/plugin_host/launcher.h"

namespace {

TEST(HandshakeLine, AnnouncesProtocolsNetworkAndAddress) {
  EXPECT_EQ(sdk::handshakeLine("unix", "/tmp/plugin42"), "1|2|unix|/tmp/plugin42|grpc|\n");
  EXPECT_EQ(sdk::handshakeLine("tcp", "127.0.0.1:10001"), "1|2|tcp|127.0.0.1:10001|grpc|\n");
}

TEST(HandshakeLine, ReadsBackThroughTheHostParser) {
  auto h = tools::parseHandshake(sdk::handshakeLine("unix", "/tmp/plugin42"));
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->coreVersion, 1);
  EXPECT_EQ(h->appVersion, 2);
  EXPECT_EQ(h->network, "unix");
  EXPECT_EQ(h->address, "/tmp/plugin42");
}

TEST(NegotiateProtocolVersion, AlwaysAnnouncesVersionTwoAndNamesBadElements) {
  struct Case {
    const char* name;
    std::string_view offered;
    std::vector<std::string> invalid;
  };
  // The expected version is 2 in every row; what varies is the list of rejected elements. "2,"
  // splits into "2" and an empty element, reported as {""}, while a wholly empty offer reports
  // nothing.
  const Case cases[] = {
      {"grafana's offer", "2", {}},
      {"two versions", "1,2", {}},
      {"only an older one", "1", {}},
      {"garbage first", "x,2", {"x"}},
      {"trailing comma", "2,", {""}},
      {"unset", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const sdk::VersionChoice v = sdk::negotiateProtocolVersion(c.offered);
    EXPECT_EQ(v.version, 2);
    EXPECT_EQ(v.invalid, c.invalid);
  }
}

TEST(PortRangeFrom, ReadsTheClientsBoundsOrComplains) {
  struct Case {
    const char* name;
    std::string_view min, max;
    int wantMin, wantMax;
    std::string wantError;
  };
  const Case cases[] = {
      {"grafana's defaults", "10000", "25000", 10000, 25000, ""},
      {"unset means any port", "", "", 0, 0, ""},
      {"one port", "4000", "4000", 4000, 4000, ""},
      {"not a number", "ten", "25000", 0, 0, "couldn't get value from PLUGIN_MIN_PORT: invalid port \"ten\""},
      {"too big", "1", "70000", 0, 0, "couldn't get value from PLUGIN_MAX_PORT: invalid port \"70000\""},
      {"reversed", "30000", "25000", 0, 0, "PLUGIN_MIN_PORT value of 30000 is greater than PLUGIN_MAX_PORT value of 25000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sdk::portRangeFrom(c.min, c.max);
    // An empty wantError marks a row that must succeed. Failing rows do not compare the bounds, so
    // their zeros are fillers.
    if (c.wantError.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->min, c.wantMin);
      EXPECT_EQ(r->max, c.wantMax);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.wantError);
    }
  }
}

TEST(ReserveSocketPath, GivesAFreeNameInTheDirectory) {
  // mkdtemp overwrites the X characters in place, so this has to be a writable array.
  char dir[] = "/tmp/zk-socketsXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  // The trailing slash is deliberate: the expected prefix below has a single slash, so joining
  // must not double it.
  auto path = sdk::reserveSocketPath(std::string(dir) + "/");
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_TRUE(path->starts_with(std::string(dir) + "/plugin")) << *path;
  struct stat st {};
  EXPECT_NE(::stat(path->c_str(), &st), 0);  // released again for the listener
  ::rmdir(dir);
}

TEST(ReserveSocketPath, RefusesUnusableDirectoriesAndOverlongPaths) {
  EXPECT_FALSE(sdk::reserveSocketPath("/nonexistent-dir-for-zk-tests"));
  // 5 + 110 = 115 bytes, over the 107 limit before any file name is added.
  auto tooLong = sdk::reserveSocketPath("/tmp/" + std::string(110, 'd'));
  ASSERT_FALSE(tooLong);
  EXPECT_NE(tooLong.error().text().find("is longer than 107 bytes"), std::string::npos);
}

TEST(FindFreePort, SkipsPortsInUse) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is still 0 here, so the kernel picks a free one and getsockname reads it back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int taken = ntohs(addr.sin_port);

  auto none = sdk::findFreePort({taken, taken}, taken);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "couldn't bind plugin TCP listener");
  // With 65535 taken there is no higher port left to find.
  if (taken < 65535) {
    auto next = sdk::findFreePort({taken, 65535}, taken);
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_GT(*next, taken);
  }
  EXPECT_EQ(*sdk::findFreePort({0, 0}, 0), 0);  // 0..0: the system picks when listening
  ::close(fd);
}

}  // namespace
