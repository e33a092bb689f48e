/*
 * Translates the plugin protocol's messages between plain sdk structs, generated protobuf objects
 * and byte strings. The overloads of fromProto and toProto for nested parts (user, settings,
 * context, headers) serve the message-level overloads, and the encode and decode functions reach
 * those through two templates that leave the choice to overload resolution. QueryData responses
 * differ: their frames are Arrow bytes, so encodeResponses runs first under a size limit, and
 * decoding can fail on a single frame even when the protobuf message parsed. Nothing is kept
 * between calls.
 */
#include "sdk/host/wire_conversion.h"

#include <climits>
#include <string>
#include <string_view>
#include <utility>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "sdk/frames/arrow.h"
#include "sdk/host/protocol.h"
#include "sdk/host/response_budget.h"

namespace sdk {
namespace detail {
namespace {

// The values are matched by position and come from four text fields, so reordering User's members
// would swap them without a compile error.
User fromProto(const pluginv2::User& p) { return User{p.login(), p.name(), p.email(), p.role()}; }

// The data source's type isn't read from its own message: the caller passes the plugin ID of the
// surrounding context, which stands in for it.
DataSourceInstanceSettings fromProto(const pluginv2::DataSourceInstanceSettings& p, const std::string& pluginId) {
  DataSourceInstanceSettings s;
  s.id = p.id();
  s.uid = p.uid();
  s.name = p.name();
  s.type = pluginId;
  s.url = p.url();
  s.user = p.user();
  s.database = p.database();
  s.basicAuthEnabled = p.basicauthenabled();
  s.basicAuthUser = p.basicauthuser();
  s.jsonData = p.jsondata();
  s.decryptedSecureJsonData.insert(p.decryptedsecurejsondata().begin(), p.decryptedsecurejsondata().end());
  s.lastUpdatedMS = p.lastupdatedms();
  s.apiVersion = p.apiversion();
  return s;
}

PluginContext fromProto(const pluginv2::PluginContext& p) {
  PluginContext c;
  c.orgId = p.orgid();
  c.pluginId = p.pluginid();
  c.pluginVersion = p.pluginversion();
  c.userAgent = p.useragent();
  c.apiVersion = p.apiversion();
  // Reading an absent submessage yields a default one, so without the has_ checks a call with no
  // user or data source would look like one with blank values.
  if (p.has_user()) c.user = fromProto(p.user());
  if (p.has_datasourceinstancesettings()) {
    c.dataSourceInstanceSettings = fromProto(p.datasourceinstancesettings(), p.pluginid());
  }
  c.grafanaConfig.insert(p.grafanaconfig().begin(), p.grafanaconfig().end());
  return c;
}

ResourceHeaders fromProto(const google::protobuf::Map<std::string, pluginv2::StringList>& p) {
  ResourceHeaders h;
  // Indexing creates the entry before the values are assigned, so a header with an empty list
  // keeps its name.
  for (const auto& [name, list] : p) h[name].assign(list.values().begin(), list.values().end());
  return h;
}

void toProto(const User& u, pluginv2::User* p) {
  p->set_login(u.login);
  p->set_name(u.name);
  p->set_email(u.email);
  p->set_role(u.role);
}

// The type is not written. A receiver gets it back from the context's plugin ID, so a type that
// differs from that ID does not survive a round trip.
void toProto(const DataSourceInstanceSettings& s, pluginv2::DataSourceInstanceSettings* p) {
  p->set_id(s.id);
  p->set_uid(s.uid);
  p->set_name(s.name);
  p->set_url(s.url);
  p->set_user(s.user);
  p->set_database(s.database);
  p->set_basicauthenabled(s.basicAuthEnabled);
  p->set_basicauthuser(s.basicAuthUser);
  p->set_jsondata(s.jsonData);
  p->mutable_decryptedsecurejsondata()->insert(s.decryptedSecureJsonData.begin(), s.decryptedSecureJsonData.end());
  p->set_lastupdatedms(s.lastUpdatedMS);
  p->set_apiversion(s.apiVersion);
}

void toProto(const PluginContext& c, pluginv2::PluginContext* p) {
  p->set_orgid(c.orgId);
  p->set_pluginid(c.pluginId);
  p->set_pluginversion(c.pluginVersion);
  p->set_useragent(c.userAgent);
  p->set_apiversion(c.apiVersion);
  // Calling a mutable_ accessor creates the submessage, so it is done only for a value that is
  // set; otherwise the other side's has_ check would report it present.
  if (c.user) toProto(*c.user, p->mutable_user());
  if (c.dataSourceInstanceSettings) toProto(*c.dataSourceInstanceSettings, p->mutable_datasourceinstancesettings());
  p->mutable_grafanaconfig()->insert(c.grafanaConfig.begin(), c.grafanaConfig.end());
}

void toProto(const ResourceHeaders& h, google::protobuf::Map<std::string, pluginv2::StringList>* p) {
  for (const auto& [name, values] : h) {
    auto* list = (*p)[name].mutable_values();
    list->Reserve(static_cast<int>(values.size()));
    // Makes a copy to move in, as the caller's headers are const.
    for (const std::string& v : values) list->Add(std::string(v));
  }
}

}  // namespace

// ---- From the wire ----

QueryDataRequest fromProto(const pluginv2::QueryDataRequest& p) {
  QueryDataRequest r;
  r.pluginContext = fromProto(p.plugincontext());
  r.headers.insert(p.headers().begin(), p.headers().end());
  r.queries.reserve(static_cast<size_t>(p.queries_size()));
  for (const pluginv2::DataQuery& q : p.queries()) {
    DataQuery d;
    d.refId = q.refid();
    d.queryType = q.querytype();
    d.maxDataPoints = q.maxdatapoints();
    d.intervalMS = q.intervalms();
    // A query sent without a time range reads as 0 to 0, because the absent submessage gives its
    // default values.
    d.timeRange = TimeRange{q.timerange().fromepochms(), q.timerange().toepochms()};
    d.json = q.json();
    r.queries.push_back(std::move(d));
  }
  return r;
}

CheckHealthRequest fromProto(const pluginv2::CheckHealthRequest& p) {
  CheckHealthRequest r;
  r.pluginContext = fromProto(p.plugincontext());
  r.headers.insert(p.headers().begin(), p.headers().end());
  return r;
}

CallResourceRequest fromProto(const pluginv2::CallResourceRequest& p) {
  CallResourceRequest r;
  r.pluginContext = fromProto(p.plugincontext());
  r.path = p.path();
  r.method = p.method();
  r.url = p.url();
  r.headers = fromProto(p.headers());
  r.body = p.body();
  return r;
}

// All or nothing: the first bad frame drops the responses decoded so far. The error names the
// reference ID, as in "response A: bad frame". Map order is unspecified, so with several bad
// responses the one reported can vary.
common::Result<QueryDataResponse> fromProto(pluginv2::QueryDataResponse& p) {
  QueryDataResponse r;
  for (auto& [refId, d] : *p.mutable_responses()) {
    DataResponse out;
    out.error = d.error();
    out.status = d.status();
    out.errorSource = d.errorsource();
    for (const std::string& bytes : d.frames()) {
      auto frame = unmarshalArrow(bytes);
      if (!frame) return std::unexpected(common::wrap("response " + refId + ": bad frame", std::move(frame.error())));
      out.frames.push_back(std::move(*frame));
    }
    r.responses.emplace(refId, std::move(out));
  }
  return r;
}

CheckHealthResult fromProto(const pluginv2::CheckHealthResponse& p) {
  // The status number is carried over unchanged, here and in the opposite direction, so
  // HealthStatus has to number its values as the protobuf enum does.
  return CheckHealthResult{static_cast<HealthStatus>(p.status()), p.message(), p.jsondetails()};
}

CallResourceResponse fromProto(pluginv2::CallResourceResponse& p) {
  // Moves the body out rather than copying it; the message must not be read for its body
  // afterwards.
  return CallResourceResponse{p.code(), fromProto(p.headers()), std::move(*p.mutable_body())};
}

// ---- To the wire ----

void toProto(const QueryDataRequest& r, pluginv2::QueryDataRequest* p) {
  toProto(r.pluginContext, p->mutable_plugincontext());
  p->mutable_headers()->insert(r.headers.begin(), r.headers.end());
  for (const DataQuery& d : r.queries) {
    pluginv2::DataQuery* q = p->add_queries();
    q->set_refid(d.refId);
    q->set_querytype(d.queryType);
    q->set_maxdatapoints(d.maxDataPoints);
    q->set_intervalms(d.intervalMS);
    q->mutable_timerange()->set_fromepochms(d.timeRange.fromEpochMS);
    q->mutable_timerange()->set_toepochms(d.timeRange.toEpochMS);
    q->set_json(d.json);
  }
}

// Relies on each reference ID occurring once. Were "A" listed twice with one frame each, both
// would land in the same map entry: two frames, with the status and error of the second.
void toProto(EncodedResponses&& r, pluginv2::QueryDataResponse* p) {
  for (auto& [refId, d] : r) {
    pluginv2::DataResponse& out = (*p->mutable_responses())[refId];
    // Moved because frames can be large; the source strings are spent after this.
    for (std::string& frame : d.frames) out.add_frames(std::move(frame));
    out.set_status(d.status);
    out.set_error(std::move(d.error));
    out.set_errorsource(std::move(d.errorSource));
  }
}

void toProto(const CheckHealthRequest& r, pluginv2::CheckHealthRequest* p) {
  toProto(r.pluginContext, p->mutable_plugincontext());
  p->mutable_headers()->insert(r.headers.begin(), r.headers.end());
}

void toProto(const CheckHealthResult& r, pluginv2::CheckHealthResponse* p) {
  p->set_status(static_cast<pluginv2::CheckHealthResponse::HealthStatus>(r.status));
  p->set_message(r.message);
  p->set_jsondetails(r.jsonDetails);
}

void toProto(const CallResourceRequest& r, pluginv2::CallResourceRequest* p) {
  toProto(r.pluginContext, p->mutable_plugincontext());
  p->set_path(r.path);
  p->set_method(r.method);
  p->set_url(r.url);
  toProto(r.headers, p->mutable_headers());
  p->set_body(r.body);
}

void toProto(CallResourceResponse&& r, pluginv2::CallResourceResponse* p) {
  p->set_code(r.status);
  toProto(r.headers, p->mutable_headers());
  p->set_body(std::move(r.body));
}

}  // namespace detail

namespace {

using detail::fromProto;
using detail::toProto;

// Forwarding keeps the argument's value category, which matters because some toProto overloads
// accept only an rvalue. Serialisation here does not ask for deterministic output, so map entries
// such as headers have no promised order.
template <class Message, class T>
std::string encodeAs(T&& value) {
  Message m;
  toProto(std::forward<T>(value), &m);
  return m.SerializeAsString();
}

// T has to be named by the caller since it appears only in the return type.
template <class Message, class T>
common::Result<T> decodeAs(std::string_view bytes, const char* what) {
  Message m;
  // The parser takes an int length, so the size is checked before the cast. A buffer of 4294967297
  // bytes would otherwise typically be cut to a length of 1 and parsed as that single byte.
  if (bytes.size() > static_cast<size_t>(INT_MAX) || !m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return common::fail(std::string("malformed ") + what + " message");
  }
  // The message is a local, non-const object, so overloads that move parts out of it can bind. A
  // conversion that itself returns a Result passes its error through here.
  return fromProto(m);
}

}  // namespace

// ---- The byte encodings of protocol.h ----

std::string encodeQueryDataRequest(const QueryDataRequest& request) {
  return encodeAs<pluginv2::QueryDataRequest>(request);
}
common::Result<QueryDataRequest> decodeQueryDataRequest(std::string_view bytes) {
  return decodeAs<pluginv2::QueryDataRequest, QueryDataRequest>(bytes, "QueryDataRequest");
}
// Takes the response by value so that a caller can move it in. Frames are encoded before the
// protobuf message is filled, which is where the size limit applies.
std::string encodeQueryDataResponse(QueryDataResponse response, size_t maxResponseBytes) {
  pluginv2::QueryDataResponse m;
  toProto(encodeResponses(std::move(response), maxResponseBytes), &m);
  std::string bytes;
  {
    // The inner block matters: the coded stream hands back its unused buffer space when destroyed,
    // and only then does the string have its final length. It is declared second, so it goes
    // before the stream it writes to.
    google::protobuf::io::StringOutputStream stream(&bytes);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);  // map entries in key order
    m.SerializeToCodedStream(&coded);
  }
  return bytes;
}
// Shares the encoding step and limit with encodeQueryDataResponse but builds no protobuf message,
// so the frames are not copied into one contiguous string.
std::vector<std::string> encodeQueryDataResponsePieces(QueryDataResponse response, size_t maxResponseBytes) {
  return queryDataResponseWire(encodeResponses(std::move(response), maxResponseBytes));
}
// Fails in two ways: "malformed QueryDataResponse message" when the outer message does not parse,
// or a "bad frame" error when a frame inside it does not.
common::Result<QueryDataResponse> decodeQueryDataResponse(std::string_view bytes) {
  return decodeAs<pluginv2::QueryDataResponse, QueryDataResponse>(bytes, "QueryDataResponse");
}
std::string encodeCheckHealthRequest(const CheckHealthRequest& request) {
  return encodeAs<pluginv2::CheckHealthRequest>(request);
}
common::Result<CheckHealthRequest> decodeCheckHealthRequest(std::string_view bytes) {
  return decodeAs<pluginv2::CheckHealthRequest, CheckHealthRequest>(bytes, "CheckHealthRequest");
}
std::string encodeCheckHealthResult(const CheckHealthResult& result) {
  return encodeAs<pluginv2::CheckHealthResponse>(result);
}
common::Result<CheckHealthResult> decodeCheckHealthResult(std::string_view bytes) {
  return decodeAs<pluginv2::CheckHealthResponse, CheckHealthResult>(bytes, "CheckHealthResponse");
}
std::string encodeCollectMetricsRequest() { return pluginv2::CollectMetricsRequest().SerializeAsString(); }
// Does not use decodeAs, as the result is one nested string rather than an sdk message. A response
// without metrics gives empty text, not an error.
common::Result<std::string> decodeCollectMetricsText(std::string_view bytes) {
  pluginv2::CollectMetricsResponse m;
  // The same length check as in decodeAs, needed before the cast to int.
  if (bytes.size() > static_cast<size_t>(INT_MAX) || !m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return common::fail("malformed CollectMetricsResponse message");
  }
  return m.metrics().prometheus();
}
std::string encodeCallResourceRequest(const CallResourceRequest& request) {
  return encodeAs<pluginv2::CallResourceRequest>(request);
}
common::Result<CallResourceRequest> decodeCallResourceRequest(std::string_view bytes) {
  return decodeAs<pluginv2::CallResourceRequest, CallResourceRequest>(bytes, "CallResourceRequest");
}
std::string encodeCallResourceResponse(const CallResourceResponse& response) {
  // The only overload for this type takes an rvalue and moves the body out, so it is given a copy
  // and the caller's response stays intact.
  return encodeAs<pluginv2::CallResourceResponse>(CallResourceResponse(response));
}
common::Result<CallResourceResponse> decodeCallResourceResponse(std::string_view bytes) {
  return decodeAs<pluginv2::CallResourceResponse, CallResourceResponse>(bytes, "CallResourceResponse");
}

}  // namespace sdk
