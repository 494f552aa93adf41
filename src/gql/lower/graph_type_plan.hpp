// What a graph-type statement would do, as its explain plan states it: the operation, the targets it would
// touch, its effects and the scan options it would pass. Built from the lowered command alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velvaroot {

struct GqlSchemaPlanTarget {
  std::string target_kind;            // "graph", "node" or "edge"
  std::optional<std::string> label;   // absent for whole-graph and list targets
  std::optional<std::string> action;  // "publish", "drop", "show", ...
  friend bool operator==(const GqlSchemaPlanTarget&, const GqlSchemaPlanTarget&) = default;
};

struct GqlSchemaPlanOptions {
  std::optional<std::uint64_t> max_violations;
  std::optional<std::uint64_t> chunk_size;
  std::optional<std::uint64_t> scan_limit;
  friend bool operator==(const GqlSchemaPlanOptions&, const GqlSchemaPlanOptions&) = default;
};

// Field order is the order callers see.
struct GqlSchemaPlan {
  std::string operation;
  std::vector<GqlSchemaPlanTarget> targets;
  bool replaces_entire_catalog = false;
  bool publishes_manifest = false;
  bool validates_existing_data = false;
  bool uses_core_write_queue = false;
  bool side_effect_free = false;
  GqlSchemaPlanOptions options;
  friend bool operator==(const GqlSchemaPlan&, const GqlSchemaPlan&) = default;
};

}  // namespace velvaroot
