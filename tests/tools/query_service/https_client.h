#pragma once
// Helpers for this folder's tests: an httplib client that trusts only the stand-in service's own
// certificate, and a JSON view of answer bodies.
//   auto c = tools::clientFor(*svc);  auto res = c->Get("/api/storagedataaccess/v2/query/q1");
// Not thread-safe; one client per thread.

#include <memory>
#include <string>

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include "tools/query_service/service.h"

namespace tools {

// A new certificate store trusting the PEM certificate `pem`; the client handed it owns it.
inline X509_STORE* caStore(const std::string& pem) {
  X509_STORE* store = X509_STORE_new();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  X509_STORE_add_cert(store, cert);
  X509_free(cert);
  BIO_free(bio);
  return store;
}

// An HTTPS client for `svc` that verifies the server against svc.caPem() (plain HTTP for a
// plain service). Short timeouts: every answer in these tests is immediate unless a test says so.
inline std::unique_ptr<httplib::Client> clientFor(const tools::QueryService& svc) {
  auto client = std::make_unique<httplib::Client>(svc.url());
  client->set_connection_timeout(std::chrono::seconds(5));
  client->set_read_timeout(std::chrono::seconds(10));
  if (!svc.caPem().empty()) {
    client->set_ca_cert_store(caStore(svc.caPem()));
    client->enable_server_certificate_verification(true);
  }
  return client;
}

// Parses `body` into `doc` (kept alive by `parser`); fails the calling test on bad JSON.
inline simdjson::dom::element parseJson(simdjson::dom::parser& parser, const std::string& body) {
  simdjson::dom::element doc;
  const auto error = parser.parse(body).get(doc);
  EXPECT_EQ(error, simdjson::SUCCESS) << body.substr(0, 300);
  return doc;
}

}  // namespace tools
