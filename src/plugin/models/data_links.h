#pragma once
// The settings' data links, put into the config of every field whose name matches: the field's
// name as the frame has it ("Src Ip") or as the service spells the column (src_ip), exactly or by
// an RE2 pattern that the whole name must match. External links keep their URL template;
// internal ones carry the target data source and the query text.
//   plugin::DataLinks links(settings.DataLinks);
//   for (sdk::Frame& f : frames) links.apply(f);
// Immutable after construction; safe to share between threads.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "plugin/models/settings.h"
#include "sdk/frames/frame.h"

namespace plugin {

class DataLinks {
 public:
  DataLinks() = default;
  // A pattern that does not compile (Load refuses those) matches nothing.
  explicit DataLinks(const std::vector<DataLinkSetting>& settings);

  bool empty() const { return rules_.empty(); }
  // Whether any link goes on a field or column of this name.
  bool matches(std::string_view name) const;
  // Sets the matching links as each field's config ({"links":[...]}); a field with a config of
  // its own keeps it.
  void apply(sdk::Frame& frame) const;

 private:
  struct Rule {
    std::string field;
    std::shared_ptr<const re2::RE2> pattern;  // null: the name must equal `field`
    std::string json;                         // the link as Grafana's field config writes it
  };
  bool ruleMatches(const Rule& rule, std::string_view name) const;
  std::vector<Rule> rules_;
};

}  // namespace plugin
