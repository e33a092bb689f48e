/*
 * Covers data links from the settings JSON to the config of a frame's fields. Load parses the
 * links and rejects ones that could not work, and DataLinks then matches them against field names
 * and writes the matching ones into each field's config as JSON.
 */
#include "plugin/models/data_links.h"

#include <gtest/gtest.h>

#include "plugin/models/settings.h"

namespace plugin {
namespace {

TEST(Load, ReadsDataLinksAndRefusesOnesThatCannotWork) {
  auto s = Load(R"({"dataLinks":[{"field":"src_ip","title":"Console","url":"https://c/ip/${__value.raw}"},
                   {"field":"^(alert|event)_id$","regex":true,"title":"Related","datasourceUid":"u1",
                    "datasourceName":"KQL","query":"alerts | where alert_id == '${__value.raw}'"}]})",
                {});
  ASSERT_TRUE(s.has_value()) << s.error().text();
  ASSERT_EQ(s->DataLinks.size(), 2u);
  // Members are compared by position; the url left out of the JSON is expected as empty text.
  EXPECT_EQ(s->DataLinks[1], (DataLinkSetting{"^(alert|event)_id$", true, "Related", "", "u1", "KQL",
                                              "alerts | where alert_id == '${__value.raw}'"}));
  // Messages count links from 1, so the faulty second entry is reported as "data link 2". A
  // pattern that does not compile is refused here, at load time, before any frame is seen.
  const std::pair<const char*, const char*> kBad[] = {
      {R"({"dataLinks":[{"title":"t","url":"u"}]})", "data link 1: no field name"},
      {R"({"dataLinks":[{"field":"a","url":"u"},{"field":"b"}]})", "data link 2: neither a URL nor a data source"},
      {R"({"dataLinks":[{"field":"(","regex":true,"url":"u"}]})",
       "data link 1: invalid field pattern: missing ): ("},
  };
  for (const auto& [plain, want] : kBad) {
    auto bad = Load(plain, {});
    ASSERT_FALSE(bad.has_value()) << plain;
    EXPECT_EQ(bad.error().text(), want);
  }
}

TEST(DataLinks, GoOnFieldsByFrameOrServiceNameExactlyOrByWholePattern) {
  const DataLinks links({
      {"src_ip", false, "Console", "https://c/ip/${__value.raw}", "", "", ""},
      {"(alert|event)_id", true, "Related", "", "u1", "KQL", "alerts | where alert_id == '${__value.raw}'"},
      {"Host", true, "never", "https://h", "", "", ""},
  });
  sdk::Frame f;
  // "Src Ip" and "Alert Id" are matched by links written as src_ip and (alert|event)_id. "id" and
  // "src_ip_2" only overlap with a link's name, so they must stay without config.
  for (const char* name : {"Src Ip", "Alert Id", "id", "Hostname", "src_ip_2"}) f.fields.emplace_back(name, sdk::FieldType::String);
  // An existing config shows that apply leaves a field no link matches exactly as it was.
  f.fields[3].config = R"({"unit":"x"})";
  links.apply(f);
  EXPECT_EQ(f.fields[0].config, R"({"links":[{"title":"Console","url":"https://c/ip/${__value.raw}"}]})");
  // The query is repeated under queryText, expr and query, with ${__value.raw} left unexpanded.
  EXPECT_EQ(f.fields[1].config,
            R"({"links":[{"title":"Related","url":"","internal":{"datasourceUid":"u1","datasourceName":"KQL",)"
            R"("query":{"queryText":"alerts | where alert_id == '${__value.raw}'","resultFormat":"logs",)"
            R"("expr":"alerts | where alert_id == '${__value.raw}'","query":"alerts | where alert_id == '${__value.raw}'"}}}]})");
  EXPECT_EQ(f.fields[2].config, std::nullopt);
  EXPECT_EQ(f.fields[3].config, R"({"unit":"x"})");  // "Host" must match the whole name
  EXPECT_EQ(f.fields[4].config, std::nullopt);
  EXPECT_TRUE(links.matches("event_id"));
  EXPECT_FALSE(links.matches("hostname"));
}

}  // namespace
}  // namespace plugin
