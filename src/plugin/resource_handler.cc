#include "plugin/resource_handler.h"

#include <string>

#include "common/json_writer.h"
#include "plugin/models/table.h"

namespace plugin {
namespace {

struct SchemaRoute {
  const char* path;
  const char* kql;
  const char* failure;
};

constexpr SchemaRoute kRoutes[] = {
    {"/events", "events | getschema", "Error with query KQLRequest: events | getschema"},
    {"/alerts", "alerts | getschema", "Error with query KQLRequest: alerts | getschema"},
    {"/network_events", "network_events | getschema", "Error with query KQLRequest: network_events | getschema"},
    {"/events_all", "events_all | getschema", "Error with query KQLRequest: events_all | getschema"},
};

// One handler serves every table; the route gives the query and the failure message.
sdk::ResourceHandler schemaHandler(const SchemaRoute& route, Client client,
                                   std::shared_ptr<const DatasourceSettings> settings,
                                   std::shared_ptr<const Scrubber> scrubber) {
  return [route, client = std::move(client), settings = std::move(settings), scrubber = std::move(scrubber)](
             sdk::ResponseWriter& w, const sdk::IncomingRequest& r) {
    if (r.method != "GET") {
      client.log.debug("Invalid Method " + r.method);
      // A refused method is a failure the caller must be able to see.
      w.headers()["Allow"] = {"GET"};
      w.writeHeader(405);
      return;
    }
    auto tables = client.GetSchemaKustoRequest(*settings, route.kql, r.cancel);
    if (!tables) {
      client.log.debug(route.failure);
      client.log.debug(tables.error().text());
      // A failed schema query is reported as such, with the user-facing text.
      common::JsonWriter body;
      body.beginObject();
      body.key("message");
      // Cut only once the secrets are out, so no cut leaves a piece of one behind.
      body.string(scrubber->scrub(tables.error().text(), kUserTextLimit));
      body.endObject();
      w.headers()["Content-Type"] = {"application/json"};
      w.writeHeader(502);
      w.write(body.str() + "\n");
      return;
    }
    std::string body;
    appendTableResponseJson(body, *tables);
    body += '\n';
    w.headers()["Content-Type"] = {"application/json"};
    w.write(body);
  };
}

}  // namespace

void registerRoutes(sdk::Router& router, const Client& client, std::shared_ptr<const DatasourceSettings> settings,
                    std::shared_ptr<const Scrubber> scrubber) {
  for (const SchemaRoute& route : kRoutes) router.handle(route.path, schemaHandler(route, client, settings, scrubber));
}

}  // namespace plugin
