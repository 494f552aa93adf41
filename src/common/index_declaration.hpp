// Secondary index declarations: what an index covers (a node or edge label and one property, or an ordered
// list of one to eight fields), its kind and its build state.
//
// The declarations are owned by the secondary-index subsystem; they live here because memtables, which sit
// below it, keep entries for every declared index. A declaration reaches a memtable only after validation:
// a field list holds 1 to 8 fields without duplicates, node indexes hold no EdgeMetadata field and edge
// indexes no NodeMetadata field.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/engine_error.hpp"
#include "common/records.hpp"

namespace velvaroot {

// Variant numbers are stored (manifest, sidecar headers): keep the order.
enum class SecondaryIndexKind : std::uint8_t { Equality = 0, Range = 1 };
enum class SecondaryIndexState : std::uint8_t { Building = 0, Ready = 1, Failed = 2 };

enum class NodeMetadataField : std::uint8_t { Id = 0, Key = 1, Weight = 2, CreatedAt = 3, UpdatedAt = 4 };
enum class EdgeMetadataField : std::uint8_t {
  Id = 0,
  From = 1,
  To = 2,
  Weight = 3,
  CreatedAt = 4,
  UpdatedAt = 5,
  ValidFrom = 6,
  ValidTo = 7,
};

// The name of a metadata field in digests and messages ("id", "key", "weight", "created_at", ...).
const char* node_metadata_field_name(NodeMetadataField field) noexcept;
const char* edge_metadata_field_name(EdgeMetadataField field) noexcept;

// One declared field of a compound (field) index.
struct SecondaryIndexFieldManifest {
  struct Property {
    std::string key;
    friend bool operator==(const Property&, const Property&) = default;
  };
  struct NodeMetadata {
    NodeMetadataField field = NodeMetadataField::Id;
    friend bool operator==(const NodeMetadata&, const NodeMetadata&) = default;
  };
  struct EdgeMetadata {
    EdgeMetadataField field = EdgeMetadataField::Id;
    friend bool operator==(const EdgeMetadata&, const EdgeMetadata&) = default;
  };
  // Alternative index is the field's variant number.
  using Variant = std::variant<Property, NodeMetadata, EdgeMetadata>;
  Variant field;

  static SecondaryIndexFieldManifest property(std::string key) { return {Property{std::move(key)}}; }
  static SecondaryIndexFieldManifest node_metadata(NodeMetadataField f) { return {NodeMetadata{f}}; }
  static SecondaryIndexFieldManifest edge_metadata(EdgeMetadataField f) { return {EdgeMetadata{f}}; }

  friend bool operator==(const SecondaryIndexFieldManifest&, const SecondaryIndexFieldManifest&) = default;
};

// What an index covers. `label_id` is a node label token for node targets and an edge label token for edge
// targets.
struct SecondaryIndexTarget {
  // No default member initializer in the first alternative: the variant value-initializes it (label 0), and
  // an initializer there would keep the variant from being default-constructible inside this class.
  struct NodeProperty {
    LabelId label_id;
    std::string prop_key;
    friend bool operator==(const NodeProperty&, const NodeProperty&) = default;
  };
  struct EdgeProperty {
    LabelId label_id = 0;
    std::string prop_key;
    friend bool operator==(const EdgeProperty&, const EdgeProperty&) = default;
  };
  struct NodeFieldIndex {
    LabelId label_id = 0;
    std::vector<SecondaryIndexFieldManifest> fields;
    friend bool operator==(const NodeFieldIndex&, const NodeFieldIndex&) = default;
  };
  struct EdgeFieldIndex {
    LabelId label_id = 0;
    std::vector<SecondaryIndexFieldManifest> fields;
    friend bool operator==(const EdgeFieldIndex&, const EdgeFieldIndex&) = default;
  };
  // Alternative index is the target's tag.
  using Variant = std::variant<NodeProperty, EdgeProperty, NodeFieldIndex, EdgeFieldIndex>;
  Variant target;

  bool is_node() const noexcept {
    return std::holds_alternative<NodeProperty>(target) || std::holds_alternative<NodeFieldIndex>(target);
  }
  bool is_field_index() const noexcept {
    return std::holds_alternative<NodeFieldIndex>(target) || std::holds_alternative<EdgeFieldIndex>(target);
  }
  LabelId label_id() const noexcept {
    return std::visit([](const auto& t) { return t.label_id; }, target);
  }

  // The target's fields: the compound list, or for a single-property target one Property field holding
  // its key (so a single-property target and a one-field compound target on that key share identity).
  std::vector<SecondaryIndexFieldManifest> field_list() const;
  // validate_secondary_index_fields over field_list() with the target's edge flag.
  Status validate() const;
  // The form used in messages: NodeProperty { label_id: 3, prop_key: "age" }, or NodeFieldIndex
  // { label_id: 3, fields: [Property { key: "age" }, NodeMetadata { field: CreatedAt }] }.
  std::string display() const;

  friend bool operator==(const SecondaryIndexTarget&, const SecondaryIndexTarget&) = default;
};

// Checks a field list before a declaration is used: 1 to 8 fields, no metadata field of the other
// target kind, no empty property key, no field repeated (fields examined in list order). Failures are
// InvalidOperation "invalid secondary index: {reason}".
Status validate_secondary_index_fields(std::span<const SecondaryIndexFieldManifest> fields, bool is_edge);

// One index declaration.
struct SecondaryIndexManifestEntry {
  std::uint64_t index_id = 0;  // unique across node and edge indexes
  SecondaryIndexTarget target;
  SecondaryIndexKind kind = SecondaryIndexKind::Equality;
  SecondaryIndexState state = SecondaryIndexState::Building;
  std::optional<std::string> last_error;

  friend bool operator==(const SecondaryIndexManifestEntry&, const SecondaryIndexManifestEntry&) = default;
};

}  // namespace velvaroot
