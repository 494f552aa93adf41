// The index info records that ensuring a property index returns and its listings give: plain values,
// light enough for the public surface to hand on without the engine's index machinery.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/index_declaration.hpp"

namespace velvaroot {

// One declaration as callers see it: the label by name, the target's field list (a single-property
// target gives one Property field), and `compound` when the list has more than one field.
struct PropertyIndexInfo {
  std::string label;
  std::vector<SecondaryIndexFieldManifest> fields;
  std::optional<std::string> last_error;
  std::uint64_t index_id = 0;
  SecondaryIndexKind kind = SecondaryIndexKind::Equality;
  bool compound = false;
  SecondaryIndexState state = SecondaryIndexState::Building;
  friend bool operator==(const PropertyIndexInfo&, const PropertyIndexInfo&) = default;
};
struct NodePropertyIndexInfo : PropertyIndexInfo {};
struct EdgePropertyIndexInfo : PropertyIndexInfo {};

}  // namespace velvaroot
