// A program that links every third-party library the plugin uses, the way the plugin links them,
// and touches each one once: on the device (or under qemu-user) it shows that the static link is
// complete, that each library's start-up code runs, and that the 32-bit build takes the paths it
// should (a 4-byte word, 64-bit integers and nanosecond times intact, simdjson's fallback kernel).
// Prints one line per check and exits non-zero when any check fails.
//
// Thread contract: single-threaded program.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include <curl/curl.h>
#include <flatbuffers/flatbuffers.h>
#include <google/protobuf/struct.pb.h>
#include <grpcpp/grpcpp.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <re2/re2.h>
#include <simdjson.h>

namespace {

int failures = 0;

void check(bool ok, const char* what, const std::string& detail = {}) {
  std::printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", what, detail.empty() ? "" : ": ", detail.c_str());
  if (!ok) ++failures;
}

void checkWordSize() {
#if defined(__arm__) && !defined(__aarch64__)
  check(sizeof(void*) == 4 && sizeof(std::size_t) == 4, "32-bit ARM word size");
#else
  check(true, "word size", std::to_string(sizeof(void*) * 8) + "-bit build, not the ARM target");
#endif
}

void checkSimdjson() {
  // Both 64-bit integer kinds must survive parsing on a 32-bit word; a double would lose the 1.
  const simdjson::padded_string json(std::string_view(R"({"i":-9007199254740993,"u":18446744073709551615})"));
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  const auto error = parser.parse(json).get(doc);
  int64_t i = 0;
  uint64_t u = 0;
  const bool parsed = !error && !doc["i"].get(i) && !doc["u"].get(u);
  check(parsed && i == -9007199254740993LL && u == UINT64_MAX, "simdjson 64-bit integers");
  const std::string kernel = simdjson::get_active_implementation()->name();
#if defined(__arm__) && !defined(__aarch64__)
  check(kernel == "fallback", "simdjson kernel", kernel);
#else
  check(!kernel.empty(), "simdjson kernel", kernel);
#endif
}

void checkTimes() {
  // Nanoseconds since 1970 pass 2^31 seconds in 2038 and need all 64 bits long before then.
  // The year is read at run time so that the target's code does the arithmetic, not the compiler.
  using namespace std::chrono;
  volatile int late = 2262;
  const sys_days day = year{late} / January / 1;
  const auto ns = duration_cast<nanoseconds>(day.time_since_epoch()).count();
  check(ns == 9214646400LL * 1000000000LL, "nanosecond instants beyond 2038");
  check(system_clock::now().time_since_epoch().count() > 0, "system clock");
  // Not a failure: Debian 12's armhf C library keeps a 32-bit time_t, so only C time calls
  // (localtime_r, gmtime_r) stop at 2038; std::chrono arithmetic above is 64-bit throughout.
  check(true, "time_t", std::to_string(sizeof(std::time_t) * 8) + " bits");
}

void checkCurl() {
  check(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK, "curl initialises");
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  const bool https = info->protocols != nullptr && [&] {
    for (auto p = info->protocols; *p != nullptr; ++p) {
      if (std::strcmp(*p, "https") == 0) return true;
    }
    return false;
  }();
  check(https && (info->features & CURL_VERSION_SSL) != 0, "curl speaks HTTPS",
        info->ssl_version != nullptr ? info->ssl_version : "");
  // Timeouts with CURLOPT_NOSIGNAL need a resolver thread rather than alarm signals.
  check((info->features & CURL_VERSION_ASYNCHDNS) != 0, "curl resolves names asynchronously");
  CURL* handle = curl_easy_init();
  check(handle != nullptr, "curl easy handle");
  curl_easy_cleanup(handle);
  curl_global_cleanup();
}

void checkOpenssl() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  check(ctx != nullptr, "OpenSSL client context", OpenSSL_version(OPENSSL_VERSION));
  SSL_CTX_free(ctx);
}

void checkGrpcAndProtobuf() {
  check(!grpc::Version().empty(), "gRPC", grpc::Version());
  // A channel connects lazily: creating one runs gRPC's start-up without any traffic.
  auto channel = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
  check(channel != nullptr, "gRPC channel object");
  google::protobuf::Value in;
  in.set_number_value(1.5);
  google::protobuf::Value out;
  check(out.ParseFromString(in.SerializeAsString()) && out.number_value() == 1.5, "protobuf round trip");
}

void checkRe2() {
  check(RE2::FullMatch("2024-02-29T23:59:59Z", R"(\d{4}-\d{2}-\d{2}T[\d:]+Z)"), "RE2 match");
}

void checkFlatbuffers() {
  // Arrow metadata puts 64-bit fields in flatbuffers; the builder must align them to 8 bytes
  // even where the machine word is 4.
  flatbuffers::FlatBufferBuilder builder;
  const int64_t values[] = {INT64_MIN, -1, INT64_MAX};
  const auto vec = builder.CreateVector(values, 3);
  builder.Finish(vec);
  const auto* root = flatbuffers::GetRoot<flatbuffers::Vector<int64_t>>(builder.GetBufferPointer());
  const auto address = reinterpret_cast<std::uintptr_t>(root->Data());
  check(address % 8 == 0 && root->Get(0) == INT64_MIN && root->Get(2) == INT64_MAX,
        "flatbuffers 64-bit vector aligned");
}

}  // namespace

int main() {
  checkWordSize();
  checkSimdjson();
  checkTimes();
  checkCurl();
  checkOpenssl();
  checkGrpcAndProtobuf();
  checkRe2();
  checkFlatbuffers();
  std::printf("%d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
