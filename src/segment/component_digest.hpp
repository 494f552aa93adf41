// Component digests and semantic fingerprints: what binds a component to its sources.
//
// Every value here is a stored format (identity headers and segment manifests carry them, and a reader
// recomputes them to refuse swapped or stale files), so every byte fed to a digest is fixed. All integers
// are fed little-endian; domain strings are fed without length or terminator unless said otherwise.
//
// Identity digest (the component id), SHA-256 over exactly 135 bytes:
//
//   | offset | width | content                                         |
//   |--------|-------|-------------------------------------------------|
//   | 0      | 31    | "velvaroot.component.identity.v1"               |
//   | 31     | 8     | segment id                                      |
//   | 39     | 4     | kind tag                                        |
//   | 43     | 8     | index id, 0 for kinds without one               |
//   | 51     | 4     | logical format version                          |
//   | 55     | 8     | payload length                                  |
//   | 63     | 32    | payload digest, zeros when there is none        |
//   | 95     | 32    | dependency digest                               |
//   | 127    | 8     | build fingerprint                               |
//
// Dependency digest: SHA-256 of "velvaroot.component.dependencies.v1" followed by the 96-byte canonical
// entries of the dependencies, sorted bytewise (list order does not matter), no count. Canonical entry,
// absent fields as zeros of their width:
//
//   | offset | width | field                    |
//   |--------|-------|--------------------------|
//   | 0      | 1     | dependency_tag           |
//   | 1      | 4     | component_kind_tag       |
//   | 5      | 8     | component_index_id       |
//   | 13     | 32    | component_id             |
//   | 45     | 1     | group_tag                |
//   | 46     | 32    | group_id                 |
//   | 78     | 8     | index_id                 |
//   | 86     | 1     | target_kind_tag          |
//   | 87     | 1     | secondary_index_kind_tag |
//   | 88     | 8     | fingerprint              |
//
// Source group digest: SHA-256 of "velvaroot.component.source_group.v1", one byte group + 1, then the
// members (32 bytes each). Segment data id: SHA-256 over 177 bytes: "velvaroot.segment_data.v1", segment id,
// node count, edge count, then the digests of groups 0, 1, 6 and 7.
//
// Semantic fingerprint: SHA-256 of "velvaroot.semantic_fingerprint.v1", the name length-prefixed (u64 byte
// count, then the bytes), then the values [10, v...] as u64 each; the first 8 digest bytes little-endian,
// 0 mapped to 1. The leading 10 is the segment format version, so a format change changes every
// fingerprint.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "common/checksum.hpp"
#include "common/engine_error.hpp"
#include "common/index_declaration.hpp"
#include "segment/component_kind.hpp"

namespace velvaroot {

inline constexpr std::uint32_t kSegmentFormatVersion = 10;
inline constexpr std::uint32_t kComponentLogicalFormatVersion = 1;
// Source groups 0..8; group 8 is the segment data id itself.
inline constexpr std::size_t kSourceGroupCount = 9;

// ---- Dependencies ----------------------------------------------------------------------------------

// Wire form of one dependency (a record of the segment component manifest). Only the fields of the
// entry's tag are set; the others are absent.
struct ComponentDependencyWireV1 {
  std::uint8_t dependency_tag = 0;
  std::optional<std::uint32_t> component_kind_tag;
  std::optional<std::uint64_t> component_index_id;
  std::optional<Sha256Digest> component_id;
  std::optional<std::uint8_t> group_tag;
  std::optional<Sha256Digest> group_id;
  std::optional<std::uint64_t> index_id;
  std::optional<std::uint8_t> target_kind_tag;
  std::optional<std::uint8_t> secondary_index_kind_tag;
  std::optional<std::uint64_t> fingerprint;

  friend bool operator==(const ComponentDependencyWireV1&, const ComponentDependencyWireV1&) = default;
};

// Node or edge: the side a secondary index is declared on (wire target_kind_tag 1 or 2).
enum class IndexTargetSide : std::uint8_t { Node = 0, Edge = 1 };

// One entry of a component's dependency list. Alternative index + 1 is the wire dependency_tag.
struct ComponentDependency {
  struct Component {  // tag 1: another component of the segment
    ComponentKind kind = ComponentVariant::NodeRecords;
    Sha256Digest component_id{};
    friend bool operator==(const Component&, const Component&) = default;
  };
  struct SourceGroup {  // tag 2: a source group (0..8) and its digest
    std::uint8_t group = 0;
    Sha256Digest digest{};
    friend bool operator==(const SourceGroup&, const SourceGroup&) = default;
  };
  struct SecondaryIndex {  // tag 3: a secondary-index declaration
    std::uint64_t index_id = 0;
    std::uint64_t declaration_fingerprint = 0;
    IndexTargetSide target = IndexTargetSide::Node;
    SecondaryIndexKind kind = SecondaryIndexKind::Equality;
    friend bool operator==(const SecondaryIndex&, const SecondaryIndex&) = default;
  };
  struct DenseVectorConfigFingerprint {  // tag 4
    std::uint64_t fingerprint = 0;
    friend bool operator==(const DenseVectorConfigFingerprint&, const DenseVectorConfigFingerprint&) = default;
  };
  struct SparseVectorConfigFingerprint {  // tag 5
    std::uint64_t fingerprint = 0;
    friend bool operator==(const SparseVectorConfigFingerprint&, const SparseVectorConfigFingerprint&) = default;
  };
  struct OtherFingerprint {  // tag 6: accepted when read, never produced
    std::uint64_t fingerprint = 0;
    friend bool operator==(const OtherFingerprint&, const OtherFingerprint&) = default;
  };
  using Variant = std::variant<Component, SourceGroup, SecondaryIndex, DenseVectorConfigFingerprint,
                               SparseVectorConfigFingerprint, OtherFingerprint>;
  Variant value;

  static ComponentDependency component(ComponentKind kind, const Sha256Digest& id) { return {Component{kind, id}}; }
  static ComponentDependency source_group(std::uint8_t group, const Sha256Digest& digest) {
    return {SourceGroup{group, digest}};
  }

  std::uint8_t tag() const noexcept { return static_cast<std::uint8_t>(value.index() + 1); }

  friend bool operator==(const ComponentDependency&, const ComponentDependency&) = default;
};

// Wire form of one dependency; never fails for a dependency of this system.
ComponentDependencyWireV1 component_dependency_to_wire(const ComponentDependency& dependency);
// Validates one wire entry (field presence and tags, in the order the format fixes) and converts it.
// ManifestError: "missing dependency component kind tag", "missing dependency component id",
// "missing dependency source group tag", "missing dependency source group id", "missing dependency index id",
// "missing dependency target kind tag", "missing dependency secondary index kind tag",
// "missing dependency fingerprint", "dependency references unknown component kind",
// "unknown source group tag {}", "unknown secondary index target tag {}", "unknown secondary index kind tag {}",
// "unknown dependency tag {}", and the two messages of component_kind_from_tag.
Result<ComponentDependency> component_dependency_from_wire(const ComponentDependencyWireV1& wire);
// Digest of wire entries as they stand, after validating each in list order (the first failure is returned).
Result<Sha256Digest> component_dependencies_digest(std::span<const ComponentDependencyWireV1> wire);

struct ComponentDependenciesWire {
  std::vector<ComponentDependencyWireV1> wire;
  Sha256Digest digest{};
};
// The wire entries of a dependency list and their digest.
ComponentDependenciesWire component_dependencies_to_wire(std::span<const ComponentDependency> dependencies);
// The digest of an in-memory dependency list (equal to the digest of its wire form).
Sha256Digest component_dependency_list_digest(std::span<const ComponentDependency> dependencies);

// ---- Identity and source groups --------------------------------------------------------------------

struct ComponentIdentityInput {
  std::uint64_t segment_id = 0;
  ComponentKind kind = ComponentVariant::NodeRecords;
  std::uint32_t logical_format_version = kComponentLogicalFormatVersion;
  std::uint64_t payload_len = 0;
  std::optional<Sha256Digest> payload_digest;
  Sha256Digest dependency_digest{};
  std::uint64_t build_fingerprint = 0;
};
// The component id.
Sha256Digest component_identity_digest(const ComponentIdentityInput& input) noexcept;

// Digest of group `group` (0..8) over its members in order.
Sha256Digest source_group_digest(std::uint8_t group, std::span<const Sha256Digest> members) noexcept;

// The component ids that enter a segment's source groups. The five core ones are always there; an absent
// optional member counts as 32 zero bytes.
struct SegmentSourceMembers {
  Sha256Digest node_records{};
  Sha256Digest edge_records{};
  Sha256Digest node_metadata{};
  Sha256Digest edge_metadata{};
  Sha256Digest tombstones{};
  std::optional<Sha256Digest> node_property_hash_metadata;
  std::optional<Sha256Digest> node_vector_metadata;
  std::optional<Sha256Digest> node_dense_vector_blob;
  std::optional<Sha256Digest> node_sparse_vector_blob;
};

// The source-group digests of a segment; groups[8] is the segment data id.
struct SegmentSourceDigests {
  std::array<Sha256Digest, kSourceGroupCount> groups{};

  const Sha256Digest& group(std::uint8_t g) const { return groups.at(g); }
  const Sha256Digest& segment_data_id() const noexcept { return groups[8]; }

  friend bool operator==(const SegmentSourceDigests&, const SegmentSourceDigests&) = default;
};
// Groups 0..7 in number order, then the segment data id. (Looking the members up in a manifest's records,
// with its "missing source component {}" error, is segment_data_digest in segment_manifest.hpp.)
SegmentSourceDigests segment_source_digests(std::uint64_t segment_id, std::uint64_t node_count,
                                            std::uint64_t edge_count, const SegmentSourceMembers& members) noexcept;

// ---- Fingerprints ----------------------------------------------------------------------------------

// Never 0.
std::uint64_t semantic_fingerprint(std::string_view name, std::span<const std::uint64_t> values) noexcept;

// The declaration fingerprint of a secondary index is computed by the index layer, above this one; the
// functions that need it take that computation as a function.
using DeclarationFingerprintFn = std::uint64_t (*)(const SecondaryIndexManifestEntry&);

// Build fingerprint of a kind whose fingerprint follows from the kind alone: its build name with no values,
// or with [index id] for the four single-property index kinds. nullopt for PlannerStats and the four
// compound kinds, whose fingerprints depend on the declarations.
std::optional<std::uint64_t> component_kind_fingerprint(ComponentKind kind) noexcept;
// Fingerprint of a compound kind: its build name with [index id, declaration fingerprint] of the compound
// declaration that matches the kind (same index id, node/edge compound target, equality/range kind); 0 when
// none matches or `kind` is not a compound kind.
std::uint64_t compound_sidecar_semantic_fingerprint(ComponentKind kind,
                                                    std::span<const SecondaryIndexManifestEntry> declarations,
                                                    DeclarationFingerprintFn declaration_fingerprint);
// "flush.planner_stats" with [n, id 1, fingerprint 1, ..., id n, fingerprint n] over the Ready declarations
// in ascending index id order.
std::uint64_t planner_stats_semantic_fingerprint(std::span<const SecondaryIndexManifestEntry> declarations,
                                                 DeclarationFingerprintFn declaration_fingerprint);

// The four numbers of a dense-vector configuration that its fingerprint covers.
struct DenseVectorConfigFields {
  std::uint32_t dimension = 0;
  std::uint8_t metric = 0;  // 0 cosine, 1 euclidean, 2 dot product
  std::uint16_t hnsw_m = 0;
  std::uint16_t hnsw_ef_construction = 0;
};
// "dense_vector_config" with [dimension, metric + 1, m, ef_construction], or "dense_vector_config.none".
std::uint64_t dense_vector_config_fingerprint(const std::optional<DenseVectorConfigFields>& config) noexcept;
// "sparse_vector_config" with no values.
std::uint64_t sparse_vector_config_fingerprint() noexcept;

// ---- Dependency lists of secondary indexes ---------------------------------------------------------

// The SecondaryIndex entry of a declaration: node side for node-property and node-compound targets.
ComponentDependency secondary_index_dependency(const SecondaryIndexManifestEntry& declaration,
                                               std::uint64_t declaration_fingerprint);
// Source group (2 for node declarations; 1 for edge-property ones and for edge-compound ones with a
// property field, 4 when all fields are edge metadata) followed by the declaration's SecondaryIndex entry.
std::vector<ComponentDependency> index_declaration_dependency(const SecondaryIndexManifestEntry& declaration,
                                                              std::uint64_t declaration_fingerprint,
                                                              const SegmentSourceDigests& sources);
// Source group 8 followed by one SecondaryIndex entry per Ready declaration, ascending by index id.
std::vector<ComponentDependency> planner_stats_index_dependencies(
    const SegmentSourceDigests& sources, std::span<const SecondaryIndexManifestEntry> declarations,
    DeclarationFingerprintFn declaration_fingerprint);

// What the expected dependency list of a kind is computed from.
struct ComponentDependencyContext {
  const SegmentSourceDigests* sources = nullptr;
  std::span<const SecondaryIndexManifestEntry> declarations;
  DeclarationFingerprintFn declaration_fingerprint = nullptr;
  std::optional<DenseVectorConfigFields> dense_config;
  // The component id of the segment's NodeVectorMetadata, when it has one.
  std::optional<Sha256Digest> node_vector_metadata_id;
};
// The dependency list a component of `kind` must carry in this segment and database. nullopt when the list
// cannot be formed: an index kind without a declaration of the matching target, or a vector blob without a
// NodeVectorMetadata id.
std::optional<std::vector<ComponentDependency>> expected_component_dependencies(
    ComponentKind kind, const ComponentDependencyContext& context);

}  // namespace velvaroot
