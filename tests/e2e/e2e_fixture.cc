/*
 * Runs a query service per suite and a plugin process per test, then checks what the plugin
 * logged. SetUpTestSuite must have stored the service before SetUp makes the test's folder and
 * launches the plugin into it. Each context() call builds data source settings pointing at that
 * service and records its secure values, in several encodings, in secrets_. TearDown stops the
 * plugin, reads its log and searches each line for those recorded texts, so a value that never
 * passed through context() is not looked for.
 */
#include "e2e/e2e_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <simdjson.h>

#include "common/go_quote.h"
#include "common/json_writer.h"
#include "sdk/http/http_client.h"

namespace e2e {

namespace fs = std::filesystem;

std::unique_ptr<tools::QueryService> EndToEnd::service_;

tools::ServiceOptions suiteServiceOptions() {
  tools::ServiceOptions options;
  options.account = kAccount;
  options.apiKey = kApiKey;
  options.apiSecret = kApiSecret;
  options.now = std::chrono::system_clock::time_point(kServiceNow);
  return options;
}

const tools::SampleTables& sampleTables() {
  static const tools::SampleTables tables = tools::makeSampleTables(std::chrono::system_clock::time_point(kServiceNow));
  return tables;
}

// A failed ASSERT here only leaves this function with service_ still null; the check at the top of
// SetUp then fails each test before anything dereferences it.
void EndToEnd::SetUpTestSuite() {
  tools::ServiceOptions options = suiteServiceOptions();
  // For requests through a proxy: a name no resolver knows, and one libcurl puts on loopback.
  options.certificateNames = {"svc.test", "svc.localhost"};
  auto started = tools::QueryService::start(std::move(options));
  ASSERT_TRUE(started) << started.error().text();
  service_ = std::move(*started);
}

void EndToEnd::TearDownTestSuite() { service_.reset(); }

void EndToEnd::SetUp() {
  ASSERT_NE(service_, nullptr);
  // Short: the plugin's Unix socket path lives here and must fit in sun_path.
  char tmpl[] = "/tmp/zk-e2e-XXXXXX";
  // mkdtemp replaces the X's in place, so the template has to be a writable array.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  launchPlugin({});
}

// Launches into the current dir_, so it can run more than once in a test. stopped_ is cleared only
// after a successful launch, which lets the next stopAndReadLog stop the new process.
void EndToEnd::launchPlugin(const std::vector<std::string>& env) {
  tools::LaunchOptions options;
  // ZK_TEST_PLUGIN runs the suite against another build of the plugin (a shipped static one).
  const char* other = std::getenv("ZK_TEST_PLUGIN");
  // A variable that is set but empty counts as unset.
  options.executable = other && *other ? other : ZK_PLUGIN_BINARY;
  options.stderrPath = (dir_ / "plugin.log").string();
  options.env = {"PLUGIN_UNIX_SOCKET_DIR=" + dir_.string()};
  options.env.insert(options.env.end(), env.begin(), env.end());
  options.startTimeout = std::chrono::seconds(30);
  options.callTimeout = std::chrono::seconds(60);
  auto launched = tools::PluginProcess::launch(options);
  ASSERT_TRUE(launched) << "plugin did not start: " << launched.error().text();
  plugin_ = std::move(*launched);
  stopped_ = false;
}

// Entries given to an earlier restart are not carried over; each launch gets the socket folder
// plus this `env` only.
void EndToEnd::restartPlugin(const std::vector<std::string>& env) {
  stopAndReadLog();
  launchPlugin(env);
}

void EndToEnd::TearDown() {
  const std::vector<std::string>& lines = stopAndReadLog();
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    SCOPED_TRACE("log line " + std::to_string(i + 1) + ": " + line);
    simdjson::dom::parser parser;
    simdjson::dom::object object;
    // What follows a line that is no log object (a sanitizer's report, say) tells why.
    auto rest = [&] {
      std::string text;
      // At most 80 lines, counting the bad one.
      for (size_t j = i; j < lines.size() && j < i + 80; ++j) text += lines[j] + "\n";
      return text;
    };
    // Ends the check at the first bad line, since the lines after it are printed with the failure.
    ASSERT_EQ(parser.parse(simdjson::padded_string(line)).get(object), simdjson::SUCCESS) << rest();
    for (const char* key : {"@level", "@message", "@timestamp"}) {
      std::string_view value;
      EXPECT_EQ(object[key].get(value), simdjson::SUCCESS) << key << " is missing or no text";
    }
    for (const std::string& secret : secrets_) EXPECT_EQ(line.find(secret), std::string::npos) << "leaks " << secret;
    // The values as written, before the line's own JSON escaping.
    for (auto [key, value] : object) {
      std::string_view text;
      // Numbers, booleans and nested values are skipped here; the raw line search above still
      // covers them.
      if (value.get(text) != simdjson::SUCCESS) continue;
      for (const std::string& secret : secrets_)
        EXPECT_EQ(text.find(secret), std::string_view::npos) << key << " leaks " << secret;
    }
  }
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::string pathForPlugin(const std::filesystem::path& path) {
  const char* other = std::getenv("ZK_TEST_PLUGIN");
  const bool windows = other && std::string_view(other).ends_with(".exe");
  // With a .exe plugin, /tmp/a becomes Z:/tmp/a.
  return windows ? "Z:" + path.generic_string() : path.string();
}

std::string serviceHost() {
  const char* name = std::getenv("ZK_TEST_SERVICE_HOST");
  return name && *name ? name : "127.0.0.1";
}

std::string serviceUrl(std::string url) {
  const std::string_view loopback = "//127.0.0.1:";
  if (const size_t at = url.find(loopback); at != std::string::npos) {
    url.replace(at, loopback.size(), "//" + serviceHost() + ":");
  }
  return url;
}

sdk::PluginContext EndToEnd::context(const std::string& extraJsonData,
                                     const std::map<std::string, std::string>& secureOverrides,
                                     const std::string& host) {
  sdk::PluginContext ctx;
  ctx.orgId = 1;
  ctx.pluginId = "zorvik-kql-datasource";
  ctx.pluginVersion = "1.0.0";
  ctx.grafanaConfig = {{"GF_APP_URL", "http://localhost:3000/"}};
  sdk::DataSourceInstanceSettings ds;
  ds.id = 7;
  ds.uid = "zk-e2e";
  ds.name = "Zorvik end to end";
  ds.type = ctx.pluginId;
  ds.lastUpdatedMS = 1'700'000'000'000;
  // The JSON is joined as text: `extraJsonData` must be bare members without outer braces or a
  // leading comma, and the host is inserted unescaped.
  ds.jsonData = R"({"host":")" + serviceUrl(host.empty() ? service_->url() : host) +
                R"(","tlsAuthWithCACert":true,"httpHeaderName1":"X-Tenant")" +
                (extraJsonData.empty() ? "" : "," + extraJsonData) + "}";
  ds.decryptedSecureJsonData = {{"apiKey", kApiKey},
                                {"apiSecret", kApiSecret},
                                {"account", kAccount},
                                {"tlsCACert", service_->caPem()},
                                {"httpHeaderValue1", kHeaderSecret}};
  // Overrides go in before the forms are recorded, so the values actually sent are the ones
  // searched for.
  for (const auto& [key, value] : secureOverrides) ds.decryptedSecureJsonData[key] = value;

  for (const auto& [key, value] : ds.decryptedSecureJsonData) {
    if (key != "tlsCACert") {
      addSecretForms(value);
      continue;
    }
    // A PEM certificate: its base64 lines, each long enough to be unmistakable.
    std::istringstream pem(value);
    for (std::string line; std::getline(pem, line);)
      if (line.size() >= 32 && !line.starts_with("-----")) addSecretForms(line);
  }
  const auto& secure = ds.decryptedSecureJsonData;
  if (secure.contains("apiKey") && secure.contains("apiSecret")) {
    const std::string header = sdk::basicAuthorization(secure.at("apiKey"), secure.at("apiSecret"));
    // Drops the six characters of "Basic ".
    const std::string base64 = header.substr(6);
    // The last form cuts the padding: "YWI=" also gives "YWI".
    for (const std::string& form : {header, base64, base64.substr(0, base64.find_last_not_of('=') + 1)})
      addSecretForms(form);
  }
  ctx.dataSourceInstanceSettings = std::move(ds);
  return ctx;
}

// Records the distinct encodings of one value. Many values encode to themselves, so duplicates are
// dropped.
void EndToEnd::addSecretForms(const std::string& secret) {
  auto jsonEscaped = [](std::string_view s) {
    std::string out;
    common::appendJsonString(out, s);
    // The writer puts quotes around the text; they are cut off so the form also matches inside a
    // longer string.
    return out.substr(1, out.size() - 2);
  };
  auto goEscaped = [](std::string_view s) {
    const std::string q = common::goQuote(s);
    return q.substr(1, q.size() - 2);
  };
  auto percentEncoded = [](std::string_view s, const char* hex) {
    std::string out;
    for (char ch : s) {
      // A plain char may be negative, which isalnum does not accept and which would make the hex
      // index below negative.
      const auto c = static_cast<unsigned char>(ch);
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += ch;
      } else {
        out += '%';
        // High four bits first: byte 0xC3 gives %C3 or %c3.
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    return out;
  };
  // The nested form is for Go-quoted text placed in JSON: a"b becomes a\"b, then a\\\"b.
  for (const std::string& form : {secret, jsonEscaped(secret), goEscaped(secret), jsonEscaped(goEscaped(secret)),
                                  percentEncoded(secret, "0123456789ABCDEF"), percentEncoded(secret, "0123456789abcdef")}) {
    std::lock_guard lock(secretsMu_);
    if (std::find(secrets_.begin(), secrets_.end(), form) == secrets_.end()) secrets_.push_back(form);
  }
}

// Safe to repeat: the first call after a launch stops the process and appends its lines to log_,
// later ones return log_ as it is. The reference is to the member itself, so a restart adds to
// what the caller holds.
const std::vector<std::string>& EndToEnd::stopAndReadLog() {
  if (stopped_) return log_;
  stopped_ = true;
  // Null when the launch failed; there is then no process to stop and the log stays empty.
  if (!plugin_) return log_;
  auto status = plugin_->stop(std::chrono::seconds(10));
  EXPECT_TRUE(status && *status == 0) << (status ? "exit status " + std::to_string(*status) : status.error().text());
  std::ifstream in(dir_ / "plugin.log");
  for (std::string line; std::getline(in, line);) log_.push_back(line);
  return log_;
}

}  // namespace e2e
