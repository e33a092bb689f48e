#include "sdk/http/trust_store.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "sdk/http/http_client.h"
#include "tools/query_service/service.h"

namespace sdk {
namespace {

namespace fs = std::filesystem;

// A fresh directory under /tmp, removed with everything in it.
struct TempDir {
  std::string path;
  TempDir() {
    char name[] = "/tmp/trust_store_test.XXXXXX";
    if (::mkdtemp(name)) path = name;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  std::string operator/(std::string_view name) const { return path + "/" + std::string(name); }
  std::string write(std::string_view name, std::string_view text) const {
    std::ofstream(*this / name) << text;
    return *this / name;
  }
};

TrustStore find(const std::optional<std::string>& fileEnv, const std::optional<std::string>& dirEnv,
                const std::vector<std::string>& files, const std::vector<std::string>& dirs) {
  const std::vector<std::string_view> f(files.begin(), files.end());
  const std::vector<std::string_view> d(dirs.begin(), dirs.end());
  return findTrustStore(fileEnv ? fileEnv->c_str() : nullptr, dirEnv ? dirEnv->c_str() : nullptr, f, d);
}

TEST(FindTrustStore, FollowsGoRulesForFilesAndDirectories) {
  TempDir t;
  ASSERT_FALSE(t.path.empty());
  const std::string a = t.write("a.pem", "a"), b = t.write("b.pem", "b");
  fs::create_symlink(a, t / "link.pem");
  fs::create_symlink(t / "nowhere", t / "dangling.pem");
  fs::create_directory(t / "adir");
  fs::create_directory(t / "d1");
  fs::create_directory(t / "d2");
  const std::string missing = t / "missing", link = t / "link.pem", dangling = t / "dangling.pem";
  const std::string adir = t / "adir", d1 = t / "d1", d2 = t / "d2";

  struct Case {
    const char* name;
    std::optional<std::string> fileEnv, dirEnv;
    std::vector<std::string> files, dirs;
    std::string wantFile, wantDirs;
  };
  const Case cases[] = {
      {"SSL_CERT_FILE present", a, {}, {b}, {}, a, ""},
      // Go does not fall back to the well-known files when the variable names a missing one.
      {"SSL_CERT_FILE missing hides the well-known files", missing, {}, {b}, {}, "", ""},
      {"SSL_CERT_FILE naming a directory", adir, {}, {b}, {}, "", ""},
      {"empty SSL_CERT_FILE counts as not set", "", {}, {b}, {}, b, ""},
      {"first readable well-known file wins", {}, {}, {missing, a, b}, {}, a, ""},
      {"symlinks are followed, dangling ones skipped", {}, {}, {dangling, link, b}, {}, link, ""},
      {"a directory is not a file", {}, {}, {adir, b}, {}, b, ""},
      {"every existing well-known directory", {}, {}, {}, {d1, missing, a, d2}, "", d1 + ":" + d2},
      {"SSL_CERT_DIR replaces the well-known directories", {}, d1 + ":" + missing + "::" + d2, {}, {adir}, "",
       d1 + ":" + d2},
      {"SSL_CERT_DIR with nothing existing", {}, missing, {}, {adir}, "", ""},
      {"empty SSL_CERT_DIR counts as not set", {}, "", {}, {adir}, "", adir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TrustStore ts = find(c.fileEnv, c.dirEnv, c.files, c.dirs);
    EXPECT_EQ(ts.caFile, c.wantFile);
    EXPECT_EQ(ts.caDirs, c.wantDirs);
    EXPECT_EQ(ts.found(), !c.wantFile.empty() || !c.wantDirs.empty());
  }
}

TEST(FindTrustStore, SaysWhatItLookedForWhenNothingIsThere) {
  TempDir t;
  ASSERT_FALSE(t.path.empty());
  const std::string file = t.write("file.pem", "x");
  fs::create_directory(t / "dir");
  const std::string m1 = t / "m1", m2 = t / "m2", dir = t / "dir";

  TrustStore ts = find({}, {}, {m1, dir}, {m2, file});
  EXPECT_FALSE(ts.found());
  EXPECT_EQ(ts.looked, "the files " + m1 + ", " + dir + " (SSL_CERT_FILE is not set); the directories " + m2 + ", " +
                           file + " (SSL_CERT_DIR is not set)");

  ts = find(m1, m2 + ":" + file, {dir}, {dir});
  EXPECT_FALSE(ts.found());
  EXPECT_EQ(ts.looked, "SSL_CERT_FILE=" + m1 + "; SSL_CERT_DIR=" + m2 + ":" + file);

  ts = find({}, {}, {}, {});
  EXPECT_FALSE(ts.found());
  EXPECT_EQ(ts.looked, "no files (SSL_CERT_FILE is not set); no directories (SSL_CERT_DIR is not set)");
}

std::string subjectHashName(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!x) return "";
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(x));
  X509_free(x);
  return name;
}

TEST(HttpClient, VerifiesWithTheTrustStoreWhenTheDataSourceHasNoCa) {
  auto svc = tools::QueryService::start({});
  ASSERT_TRUE(svc) << svc.error().text();
  const std::string url = (*svc)->url() + "/api/storagedataaccess/v2/query/q1";
  TempDir t;
  ASSERT_FALSE(t.path.empty());
  fs::create_directory(t / "empty");
  fs::create_directory(t / "hashed");
  const std::string hash = subjectHashName((*svc)->caPem());
  ASSERT_FALSE(hash.empty());
  t.write("hashed/" + hash, (*svc)->caPem());

  auto get = [&](const TrustStore& roots, bool skipVerify) {
    auto client = HttpClient::create({.tlsSkipVerify = skipVerify, .trustStore = roots});
    EXPECT_TRUE(client);
    return client ? (*client)->send({.url = url}) : common::fail("no client");
  };

  {
    SCOPED_TRACE("bundle file");
    auto r = get({.caFile = t.write("roots.pem", (*svc)->caPem())}, false);
    EXPECT_TRUE(r) << r.error().text();
  }
  {
    SCOPED_TRACE("hashed directory after an empty one");
    auto r = get({.caDirs = t / "empty" + ":" + t / "hashed"}, false);
    EXPECT_TRUE(r) << r.error().text();
  }
  {
    SCOPED_TRACE("roots that do not include the server's");
    auto r = get({.caDirs = t / "empty"}, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Get \"" + url + "\": tls: failed to verify certificate: x509: certificate signed by unknown authority");
  }

  const TrustStore none = find({}, {}, {t / "missing.pem"}, {t / "missing"});
  ASSERT_FALSE(none.found());
  {
    SCOPED_TRACE("no roots at all");
    const size_t before = (*svc)->requests().size();
    auto r = get(none, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Get \"" + url + "\": tls: failed to verify certificate: x509: no trusted root certificates found on this machine (looked for the files " +
                                    t / "missing.pem" + " (SSL_CERT_FILE is not set); the directories " + t / "missing" +
                                    " (SSL_CERT_DIR is not set)); set SSL_CERT_FILE to a file of trusted PEM certificates, or give the data source its own CA certificate");
    EXPECT_EQ((*svc)->requests().size(), before);
  }
  {
    SCOPED_TRACE("no roots needed when not verifying");
    auto r = get(none, true);
    EXPECT_TRUE(r) << r.error().text();
  }
  {
    SCOPED_TRACE("the data source's own CA needs no system roots");
    auto client = HttpClient::create({.tlsCACert = (*svc)->caPem(), .trustStore = none});
    ASSERT_TRUE(client);
    auto r = (*client)->send({.url = url});
    EXPECT_TRUE(r) << r.error().text();
  }
}

}  // namespace
}  // namespace sdk
