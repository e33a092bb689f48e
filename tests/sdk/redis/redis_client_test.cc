// The Redis URL as operators write it, and the client against a real redis-server on loopback:
// login, database, TLS verified by the CA file and refused without it, and time bounds that hold
// against a server that never answers.
#include "sdk/redis/redis_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/redis_server.h"
#include "tools/query_service/tls_identity.h"

namespace sdk::redis {
namespace {

using namespace std::chrono_literals;

// The redacted column pins what may be shown: a password becomes ***, a user without a password
// stays as written, the default port is spelled out and database 0 is left off. In the third row
// %40 decodes to @, so the password is pa@ss.
TEST(RedisUrl, ParsesWhatOperatorsWrite) {
  struct Case {
    const char* text;
    bool tls;
    const char* host;
    int port;
    const char* user;
    const char* password;
    int db;
    const char* redacted;
  };
  // The alice row fixes how ambiguous text is split. The last @ ends the login part and the first
  // colon in it ends the user, so alice:p@ss:w0rd@ gives the password p@ss:w0rd. The brackets
  // around ::1 are dropped from the host and put back in the redacted form.
  const Case cases[] = {
      {"redis://127.0.0.1", false, "127.0.0.1", 6379, "", "", 0, "redis://127.0.0.1:6379"},
      {"redis://cache.local:6380/2", false, "cache.local", 6380, "", "", 2, "redis://cache.local:6380/2"},
      {"rediss://:pa%40ss@cache:6390", true, "cache", 6390, "", "pa@ss", 0, "rediss://:***@cache:6390"},
      {"redis://alice:p@ss:w0rd@[::1]:7000/15", false, "::1", 7000, "alice", "p@ss:w0rd", 15,
       "redis://alice:***@[::1]:7000/15"},
      {"redis://bob@localhost/", false, "localhost", 6379, "bob", "", 0, "redis://bob@localhost:6379"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parseRedisUrl(c.text);
    ASSERT_TRUE(url) << url.error().text();
    EXPECT_EQ(url->tls, c.tls);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->user, c.user);
    EXPECT_EQ(url->password, c.password);
    EXPECT_EQ(url->db, c.db);
    EXPECT_EQ(url->redacted(), c.redacted);
  }
}

TEST(RedisUrl, RefusesMalformedOnesWithoutQuotingThePassword) {
  // Apart from the first two, each row carries the password and one fault, such as port 0, port
  // 99999 (above 65535), an empty port, a negative database or the broken escape %zz. A parser
  // that echoes its input in the error would fail the search below.
  for (const char* text : {"http://h:1", "redis://", "redis://:s3cretpw@", "redis://:s3cretpw@h:0",
                           "redis://:s3cretpw@h:99999", "redis://:s3cretpw@h:6379/x", "redis://:s3cretpw@h:6379/-1",
                           "redis://:s3cretpw%zz@h", "redis://:s3cretpw@h?db=1", "redis://:s3cretpw@[::1",
                           "redis://:s3cretpw@h o:1", "redis://:s3cretpw@h:"}) {
    SCOPED_TRACE(text);
    auto url = parseRedisUrl(text);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().text().find("s3cretpw"), std::string::npos) << url.error().text();
  }
}

// EXPECT is used because ASSERT can't return from a function with a result. After a failed parse
// the caller goes on with an empty RedisUrl, and the test is already marked as failed.
RedisOptions optionsFor(const std::string& text) {
  auto url = parseRedisUrl(text);
  EXPECT_TRUE(url) << url.error().text();
  return {.url = url.value_or(RedisUrl{})};
}

TEST(RedisClient, LogsInSelectsTheDatabaseAndReusesConnections) {
  auto server = test::RedisServer::start({.password = "pw-4d2c9e"});
  ASSERT_TRUE(server) << server.error().text();
  auto client = RedisClient::create(optionsFor((*server)->url() + "/3"));
  ASSERT_TRUE(client);
  // The explicit length 3 keeps the NUL inside the value. Built from the bare literal, the string
  // would end at "v" and the binary round trip would go untested.
  ASSERT_TRUE((*client)->command({"SET", "k", std::string("v\0w", 3)}));
  auto got = (*client)->command({"GET", "k"});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->kind, Reply::Kind::String);
  EXPECT_EQ(got->text, std::string("v\0w", 3));
  // A missing key is a successful reply of kind Nil, not an error, so the result can be
  // dereferenced here.
  EXPECT_EQ((*client)->command({"GET", "absent"})->kind, Reply::Kind::Nil);
  auto db = (*client)->command({"CLIENT", "INFO"});
  ASSERT_TRUE(db) << db.error().text();
  // The spaces on both sides keep db=3 from matching a longer number such as db=30.
  EXPECT_NE(db->text.find(" db=3 "), std::string::npos) << db->text;
  auto clients = (*client)->command({"INFO", "clients"});
  ASSERT_TRUE(clients);
  // The count includes the connection that asks, so 1 means the earlier commands left no second
  // one open. The trailing \r rules out 10 or more. This has to run before badLogin makes its own
  // connection.
  EXPECT_NE(clients->text.find("connected_clients:1\r"), std::string::npos) << "one connection, reused";
  // An error reply is an error, and leaves the connection usable.
  auto wrong = (*client)->command({"INCR", "k"});
  // INCR fails because k holds v, NUL, w, which is not an integer. The PING below then goes
  // through the same client.
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().text().starts_with("redis: ERR")) << wrong.error().text();
  EXPECT_TRUE((*client)->command({"PING"}));

  auto badLogin =
      RedisClient::create(optionsFor("redis://:not-the-pw-77@127.0.0.1:" + std::to_string((*server)->port())));
  // A wrong password does not fail create; it shows up as the error of the first command.
  ASSERT_TRUE(badLogin);
  auto refused = (*badLogin)->command({"PING"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("login failed"), std::string::npos) << refused.error().text();
  EXPECT_EQ(refused.error().text().find("not-the-pw-77"), std::string::npos);
}

TEST(RedisClient, FailsWithinItsTimeBoundsWhenTheServerIsGoneOrSilent) {
  // Listening but never accepting: the connection is made by the kernel, no reply ever comes.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 lets the kernel choose a free port, and getsockname below reads back which one it was.
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);

  RedisOptions options = optionsFor("redis://127.0.0.1:" + std::to_string(port));
  options.commandTimeout = 50ms;
  auto client = RedisClient::create(options);
  ASSERT_TRUE(client);
  auto reply = (*client)->command({"PING"});
  ASSERT_FALSE(reply);
  // The TCP connection succeeds, so it is the 50 ms command bound that ends the wait, not a
  // connect failure.
  EXPECT_EQ(reply.error().text(), "redis: timed out");
  ::close(silent);

  // With the listener closed, a new connection has to fail. Expecting a connect error also shows
  // that the client does not reuse the connection that timed out, since its next reply could
  // belong to the earlier PING.
  auto gone = (*client)->command({"PING"});
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().text().find("connect to 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << gone.error().text();
}

class RedisTls : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // dir_ is set only afterwards.
    char tmpl[] = "/tmp/zk-redis-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto identity = tools::makeSelfSignedIdentity();
    ASSERT_TRUE(identity) << identity.error().text();
    // Each temporary stream closes at the end of its statement, so the files are complete before
    // the server is started on them.
    std::ofstream(dir_ / "cert.pem") << identity->certPem;
    std::ofstream(dir_ / "key.pem") << identity->keyPem;
    // A second, unrelated certificate, which serves as a CA file that does not vouch for the
    // server.
    auto other = tools::makeSelfSignedIdentity();
    ASSERT_TRUE(other);
    std::ofstream(dir_ / "other.pem") << other->certPem;
    auto server = test::RedisServer::start({.password = "tls-pw-81",
                                            .tlsCertFile = (dir_ / "cert.pem").string(),
                                            .tlsKeyFile = (dir_ / "key.pem").string()});
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
  }
  void TearDown() override {
    // The server stops before its certificate files are removed. TearDown also runs after a failed
    // SetUp, when server_ may still be null, and reset accepts that.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::unique_ptr<test::RedisServer> server_;
};

// Generous bounds: this is about trust, and an emulated 32-bit CPU takes its time over a handshake.
RedisOptions tlsOptions(const std::string& url, const std::string& caFile) {
  RedisOptions options = optionsFor(url);
  options.caFile = caFile;
  options.connectTimeout = options.commandTimeout = 5s;
  options.connectLimit = 10s;
  return options;
}

TEST_F(RedisTls, TrustsTheServerByItsCaFileOnly) {
  // The certificate is self-signed, so it acts as its own CA and the same file serves both sides.
  RedisOptions options = tlsOptions(server_->url(), (dir_ / "cert.pem").string());
  auto client = RedisClient::create(options);
  ASSERT_TRUE(client) << client.error().text();
  ASSERT_TRUE((*client)->command({"SET", "k", "over tls"}));
  auto got = (*client)->command({"GET", "k"});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->text, "over tls");
  // 1 << 20 is 1,048,576 bytes. A TLS record carries at most 16,384 bytes of plaintext, so this
  // takes at least 64 records in each direction.
  const std::string big(1 << 20, 'x');  // many TLS records each way
  ASSERT_TRUE((*client)->command({"SET", "big", big}));
  EXPECT_EQ((*client)->command({"GET", "big"})->text, big);

  // Another CA, or the system's store: no connection.
  for (const std::string& caFile : {(dir_ / "other.pem").string(), std::string()}) {
    SCOPED_TRACE(caFile);
    auto untrusting = RedisClient::create(tlsOptions(server_->url(), caFile));
    // The client is created even with the wrong trust; the certificate is judged when the first
    // command connects.
    ASSERT_TRUE(untrusting) << untrusting.error().text();
    auto reply = (*untrusting)->command({"PING"});
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().text().find("server certificate not trusted"), std::string::npos) << reply.error().text();
  }
}

}  // namespace
}  // namespace sdk::redis
