// Component kinds of a segment and the availability states a reader records for them.
//
// A segment is a set of components (record tables, indexes, sidecars and the packed container that holds
// most of them). The kind of a component fixes its wire tag, whether it names a secondary index, whether it
// may live inside "segment.core", the requirement / fallback / trust class its manifest record must declare
// and the build name its semantic fingerprint is computed from. The per-kind tables are in
// component_kind.cpp, indexed by variant number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/engine_error.hpp"

namespace velvaroot {

// Variant numbers are stored (wire tag = number + 1): keep the order.
enum class ComponentVariant : std::uint8_t {
  NodeRecords = 0,
  EdgeRecords,
  NodeMetadata,
  EdgeMetadata,
  Tombstones,
  KeyIndex,
  NodeLabelIndex,
  EdgeLabelIndex,
  EdgeTripleIndex,
  AdjOutIndex,
  AdjOutPostings,
  AdjInIndex,
  AdjInPostings,
  TimestampIndex,
  LegacyNodePropertyIndex,
  NodePropertyHashMetadata,
  NodePropertyEqualityIndex,  // carries index_id
  NodePropertyRangeIndex,     // carries index_id
  EdgeWeightIndex,
  EdgeUpdatedAtIndex,
  EdgeValidFromIndex,
  EdgeValidToIndex,
  DegreeDelta,
  PlannerStats,
  NodeVectorMetadata,
  NodeDenseVectorBlob,
  NodeSparseVectorBlob,
  DenseHnswMetadata,
  DenseHnswGraph,
  SparsePostingIndex,
  SparsePostings,
  EdgePropertyEqualityIndex,  // carries index_id
  EdgePropertyRangeIndex,     // carries index_id
  PackedSegmentContainer,
  NodeCompoundEqualityIndex,  // carries index_id
  NodeCompoundRangeIndex,     // carries index_id
  EdgeCompoundEqualityIndex,  // carries index_id
  EdgeCompoundRangeIndex,     // carries index_id
};
inline constexpr std::size_t kComponentVariantCount = 38;
inline constexpr std::uint32_t kComponentKindMaxTag = 38;

// The variant's name as it appears in messages ("NodeRecords").
std::string_view component_variant_name(ComponentVariant variant) noexcept;
// True for the eight secondary-index sidecar variants.
bool component_variant_has_index_id(ComponentVariant variant) noexcept;

// A component kind: its variant and, for the eight index-id variants, the id of the secondary-index
// declaration whose sidecar it is. The index id of any other variant is kept at 0 and never compared, so a
// kind is also the key under which a segment lists, opens and tracks a component.
class ComponentKind {
 public:
  // Implicit: a plain variant is a kind (an index-id variant then names index 0).
  constexpr ComponentKind(ComponentVariant variant) noexcept : variant_(variant) {}  // NOLINT
  // `index_id` is dropped for variants that carry none.
  static ComponentKind indexed(ComponentVariant variant, std::uint64_t index_id) noexcept;

  ComponentVariant variant() const noexcept { return variant_; }
  std::uint32_t tag() const noexcept { return static_cast<std::uint32_t>(variant_) + 1; }
  bool has_index_id() const noexcept { return component_variant_has_index_id(variant_); }
  // Present for the eight index-id variants only.
  std::optional<std::uint64_t> index_id() const noexcept;
  // The index id, or 0 for kinds without one (the form digests and sort keys use).
  std::uint64_t index_id_or_zero() const noexcept { return index_id_; }
  // May lie as a range inside "segment.core" (variants 0..13, 18..21, 24..26). The container itself is not.
  bool packable() const noexcept;

  // `NodeRecords`, `NodePropertyEqualityIndex { index_id: 7 }`; the alternate form puts the field on its
  // own indented line followed by a comma.
  std::string text(bool alternate = false) const;

  friend bool operator==(const ComponentKind& a, const ComponentKind& b) noexcept {
    return a.variant_ == b.variant_ && a.index_id_ == b.index_id_;
  }

 private:
  ComponentVariant variant_;
  std::uint64_t index_id_ = 0;
};

struct ComponentKindHash {
  std::size_t operator()(const ComponentKind& kind) const noexcept;
};

// Kind from a wire tag. Tags 1..38 give variant tag - 1; index-id variants require `has_index_id` (0 is a
// valid id), the others refuse it. A tag of 0 or above 38 gives nullopt without an error: each caller words
// its own refusal. ManifestError "component kind tag {} requires index_id" /
// "component kind tag {} does not accept index_id".
Result<std::optional<ComponentKind>> component_kind_from_tag(std::uint32_t tag, bool has_index_id,
                                                             std::uint64_t index_id);

// ---- Manifest contract -----------------------------------------------------------------------------

// Stored as trust_class_tag - 1.
enum class ComponentTrustClass : std::uint8_t {
  PrimaryRecords = 0,
  RecordMetadata,
  CoreIndex,
  DerivedIndex,
  DegreeDeltaData,
  PlannerStatistics,
  VectorIndex,
  AuxiliaryBlob,
};
inline constexpr std::uint8_t kComponentTrustClassCount = 8;

// What stands in for an optional component that is unavailable. Stored as fallback_tag - 1. Tags 2 and 7
// belong to no kind of this system; they are read, kept and written back unchanged.
enum class ComponentFallback : std::uint8_t {
  EdgeFieldIndexFallback = 0,
  ReservedFallback2,
  DegreeDeltaFallback,
  SecondaryIndexFallback,
  VectorIndexFallback,
  PlannerStatsFallback,
  ReservedFallback7,
};

// One byte in memory: 0..6 optional with that fallback class, 7 optional without fallback, 8 required.
struct ComponentRequirement {
  std::uint8_t value = kRequired;

  static constexpr std::uint8_t kOptionalWithoutFallback = 7;
  static constexpr std::uint8_t kRequired = 8;

  static constexpr ComponentRequirement required() noexcept { return {kRequired}; }
  static constexpr ComponentRequirement optional_without_fallback() noexcept { return {kOptionalWithoutFallback}; }
  static constexpr ComponentRequirement optional_with(ComponentFallback fallback) noexcept {
    return {static_cast<std::uint8_t>(fallback)};
  }

  bool is_required() const noexcept { return value == kRequired; }
  // Wire form: (1, 0) required, (2, 0) optional without fallback, (2, v + 1) optional with fallback v.
  std::uint8_t requirement_tag() const noexcept { return is_required() ? 1 : 2; }
  std::uint8_t fallback_tag() const noexcept { return value >= kOptionalWithoutFallback ? 0 : value + 1; }

  friend bool operator==(const ComponentRequirement&, const ComponentRequirement&) = default;
};

// The requirement and trust class every manifest record of a kind must declare.
struct ComponentManifestContract {
  ComponentRequirement requirement;
  ComponentTrustClass trust_class;
};
ComponentManifestContract component_manifest_contract(ComponentKind kind) noexcept;

// The name the kind's semantic fingerprint is computed from ("flush.nodes", "semantic.node_prop_eq.v2").
// PlannerStats and the compound kinds mix declarations into it as well (component_digest.hpp).
std::string_view component_build_name(ComponentKind kind) noexcept;
// The fixed file name of the external kinds that have one ("segment.core", "degree_delta.dat"); empty for
// packed kinds and for the per-index sidecars, which are named after their index id.
std::string_view component_fixed_file_name(ComponentKind kind) noexcept;

// Stored as build_kind_tag - 1. The fourth kind is produced by no writer of this system; it is accepted,
// kept and written back.
enum class SegmentBuildKind : std::uint8_t { Flush = 0, Compaction, SecondaryIndexRefresh, ReservedBuildKind4 };

// ---- Availability ----------------------------------------------------------------------------------

// What a segment reader knows about one component it tried to open. The last three states carry the reason
// (usually the full display text of the error that caused them); a state owns its reason.
struct ComponentAvailability {
  enum class State : std::uint8_t { Available = 0, Missing, Incompatible, CorruptIdentity, Unsupported };

  State state = State::Missing;
  std::string reason;  // empty for Available and Missing

  static ComponentAvailability available() { return {State::Available, {}}; }
  static ComponentAvailability missing() { return {State::Missing, {}}; }
  static ComponentAvailability incompatible(std::string reason) { return {State::Incompatible, std::move(reason)}; }
  static ComponentAvailability corrupt_identity(std::string reason) {
    return {State::CorruptIdentity, std::move(reason)};
  }
  static ComponentAvailability unsupported(std::string reason) { return {State::Unsupported, std::move(reason)}; }

  bool is_available() const noexcept { return state == State::Available; }
  // `Available`, `Missing`, or `CorruptIdentity { reason: "..." }` with the reason quoted and escaped.
  std::string text() const;

  friend bool operator==(const ComponentAvailability&, const ComponentAvailability&) = default;
};

}  // namespace velvaroot
