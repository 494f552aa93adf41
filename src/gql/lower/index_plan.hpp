// The index section of a GQL explain plan: what a property-index statement would do, without doing it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velvaroot {

// One field of an index plan target: "property" with its key, or "metadata" with its GQL function name.
struct GqlIndexPlanField {
  std::string source;
  std::optional<std::string> key;
  std::optional<std::string> field;
  friend bool operator==(const GqlIndexPlanField&, const GqlIndexPlanField&) = default;
};

struct GqlIndexPlanTarget {
  std::string target_kind;  // "node", "edge", or "property_index_catalog" for SHOW of every declaration
  std::optional<std::string> label;
  std::vector<GqlIndexPlanField> fields;
  std::optional<std::string> kind;  // "equality" or "range"; absent for SHOW
  std::string action;               // "ensure", "drop" or "show"
  bool compound = false;
  friend bool operator==(const GqlIndexPlanTarget&, const GqlIndexPlanTarget&) = default;
};

// What a property-index statement would do, without doing it.
struct GqlIndexPlan {
  std::string operation;
  std::vector<GqlIndexPlanTarget> targets;  // exactly one
  bool uses_core_write_queue = false;
  bool publishes_manifest = false;
  bool creates_labels = false;
  bool schedules_background_build = false;
  bool drops_index_data_async = false;
  bool side_effect_free = false;
  friend bool operator==(const GqlIndexPlan&, const GqlIndexPlan&) = default;
};

}  // namespace velvaroot
