/*
 * Keeps the fixed facts of every component kind in one constexpr table indexed by variant number,
 * and answers kind queries by lookup: display name, whether the kind carries an index id,
 * packability, manifest contract, build name and fixed file name. It converts wire kind tags,
 * which are the variant number plus 1, into kinds, checking whether an index id is present against
 * the table column. It also provides hashing for ComponentKind and the text forms of ComponentKind
 * and ComponentAvailability. row() indexes the table with the variant number directly, so rows
 * must stay in variant order.
 */
#include "segment/component_kind.hpp"

#include <fmt/core.h>

#include <array>

#include "common/text_escape.hpp"

namespace velvaroot {
namespace {

using V = ComponentVariant;
using T = ComponentTrustClass;
using F = ComponentFallback;

// build_name is what component_build_name returns. file_name is what component_fixed_file_name
// returns; only a few rows fill it in.
struct KindRow {
  std::string_view name;
  bool has_index_id;
  bool packable;
  ComponentRequirement requirement;
  ComponentTrustClass trust;
  std::string_view build_name;
  std::string_view file_name;
};

// Required kinds carry no fallback. Optional kinds carry the fallback a reader uses when the
// component is absent, given through opt().
constexpr ComponentRequirement kReq = ComponentRequirement::required();
constexpr ComponentRequirement opt(ComponentFallback f) { return ComponentRequirement::optional_with(f); }

// One row per variant, in variant order; the contract columns are what every manifest record of the kind
// must declare, so a reader can refuse a record that claims a weaker requirement than the kind has.
constexpr std::array<KindRow, kComponentVariantCount> kKinds{{
    {"NodeRecords", false, true, kReq, T::PrimaryRecords, "flush.nodes", ""},
    {"EdgeRecords", false, true, kReq, T::PrimaryRecords, "flush.edges", ""},
    {"NodeMetadata", false, true, kReq, T::RecordMetadata, "flush.node_meta", ""},
    {"EdgeMetadata", false, true, kReq, T::RecordMetadata, "flush.edge_meta", ""},
    {"Tombstones", false, true, kReq, T::RecordMetadata, "flush.tombstones", ""},
    {"KeyIndex", false, true, kReq, T::CoreIndex, "flush.key_index", ""},
    {"NodeLabelIndex", false, true, kReq, T::CoreIndex, "flush.node_label_index", ""},
    {"EdgeLabelIndex", false, true, kReq, T::CoreIndex, "flush.edge_label_index", ""},
    {"EdgeTripleIndex", false, true, kReq, T::CoreIndex, "flush.edge_triple_index", ""},
    {"AdjOutIndex", false, true, kReq, T::CoreIndex, "flush.adj_out_idx", ""},
    {"AdjOutPostings", false, true, kReq, T::CoreIndex, "flush.adj_out_dat", ""},
    {"AdjInIndex", false, true, kReq, T::CoreIndex, "flush.adj_in_idx", ""},
    {"AdjInPostings", false, true, kReq, T::CoreIndex, "flush.adj_in_dat", ""},
    {"TimestampIndex", false, true, kReq, T::CoreIndex, "flush.timestamp_index", ""},
    {"LegacyNodePropertyIndex", false, false, opt(F::SecondaryIndexFallback), T::DerivedIndex, "flush.prop_index",
     ""},
    {"NodePropertyHashMetadata", false, false, opt(F::SecondaryIndexFallback), T::DerivedIndex,
     "flush.node_prop_hashes", ""},
    {"NodePropertyEqualityIndex", true, false, opt(F::SecondaryIndexFallback), T::DerivedIndex,
     "semantic.node_prop_eq.v2", ""},
    {"NodePropertyRangeIndex", true, false, opt(F::SecondaryIndexFallback), T::DerivedIndex,
     "semantic.node_prop_range.v2", ""},
    {"EdgeWeightIndex", false, true, opt(F::EdgeFieldIndexFallback), T::DerivedIndex, "flush.edge_weight_index", ""},
    {"EdgeUpdatedAtIndex", false, true, opt(F::EdgeFieldIndexFallback), T::DerivedIndex,
     "flush.edge_updated_at_index", ""},
    {"EdgeValidFromIndex", false, true, opt(F::EdgeFieldIndexFallback), T::DerivedIndex,
     "flush.edge_valid_from_index", ""},
    {"EdgeValidToIndex", false, true, opt(F::EdgeFieldIndexFallback), T::DerivedIndex, "flush.edge_valid_to_index",
     ""},
    {"DegreeDelta", false, false, opt(F::DegreeDeltaFallback), T::DegreeDeltaData, "flush.degree_delta",
     "degree_delta.dat"},
    {"PlannerStats", false, false, opt(F::PlannerStatsFallback), T::PlannerStatistics, "flush.planner_stats",
     "planner_stats.dat"},
    {"NodeVectorMetadata", false, true, kReq, T::AuxiliaryBlob, "flush.node_vector_meta", ""},
    {"NodeDenseVectorBlob", false, true, kReq, T::AuxiliaryBlob, "flush.node_dense_vectors", ""},
    {"NodeSparseVectorBlob", false, true, kReq, T::AuxiliaryBlob, "flush.node_sparse_vectors", ""},
    {"DenseHnswMetadata", false, false, opt(F::VectorIndexFallback), T::VectorIndex, "flush.dense_hnsw_meta",
     "dense_hnsw_meta.dat"},
    {"DenseHnswGraph", false, false, opt(F::VectorIndexFallback), T::VectorIndex, "flush.dense_hnsw_graph",
     "dense_hnsw_graph.dat"},
    {"SparsePostingIndex", false, false, opt(F::VectorIndexFallback), T::VectorIndex, "flush.sparse_posting_index",
     "sparse_posting_index.dat"},
    {"SparsePostings", false, false, opt(F::VectorIndexFallback), T::VectorIndex, "flush.sparse_postings",
     "sparse_postings.dat"},
    {"EdgePropertyEqualityIndex", true, false, opt(F::SecondaryIndexFallback), T::DerivedIndex,
     "semantic.edge_prop_eq.v2", ""},
    {"EdgePropertyRangeIndex", true, false, opt(F::SecondaryIndexFallback), T::DerivedIndex,
     "semantic.edge_prop_range.v2", ""},
    {"PackedSegmentContainer", false, false, kReq, T::AuxiliaryBlob, "flush.packed_segment_container",
     "segment.core"},
    {"NodeCompoundEqualityIndex", true, false, opt(F::SecondaryIndexFallback), T::DerivedIndex,
     "semantic.node_compound_eq.v1", ""},
    {"NodeCompoundRangeIndex", true, false, opt(F::SecondaryIndexFallback), T::DerivedIndex,
     "semantic.node_compound_range.v1", ""},
    {"EdgeCompoundEqualityIndex", true, false, opt(F::SecondaryIndexFallback), T::DerivedIndex,
     "semantic.edge_compound_eq.v1", ""},
    {"EdgeCompoundRangeIndex", true, false, opt(F::SecondaryIndexFallback), T::DerivedIndex,
     "semantic.edge_compound_range.v1", ""},
}};

// No bounds check: the variant must be a valid enumerator, and its number is used directly as the
// row index.
const KindRow& row(ComponentVariant variant) noexcept { return kKinds[static_cast<std::size_t>(variant)]; }

}  // namespace

std::string_view component_variant_name(ComponentVariant variant) noexcept { return row(variant).name; }

// True for the eight property and compound equality/range index variants only.
bool component_variant_has_index_id(ComponentVariant variant) noexcept { return row(variant).has_index_id; }

// For a variant without an index id, the given id is ignored. The result is then the same as
// ComponentKind(variant).
ComponentKind ComponentKind::indexed(ComponentVariant variant, std::uint64_t index_id) noexcept {
  ComponentKind kind(variant);
  if (kind.has_index_id()) kind.index_id_ = index_id;
  return kind;
}

// Kinds without an index id return nullopt rather than the stored value, which keeps them apart
// from an indexed kind whose id is 0.
std::optional<std::uint64_t> ComponentKind::index_id() const noexcept {
  if (!has_index_id()) return std::nullopt;
  return index_id_;
}

// In the table, the record, metadata, core index, edge field index and vector blob kinds are
// packable.
bool ComponentKind::packable() const noexcept { return row(variant_).packable; }

// Kinds without an index id print just their name. Indexed kinds print, for example,
// "NodePropertyEqualityIndex { index_id: 7 }"; the alternate form puts index_id on its own line
// with a four-space indent and a trailing comma.
std::string ComponentKind::text(bool alternate) const {
  const std::string_view name = row(variant_).name;
  if (!has_index_id()) return std::string(name);
  if (alternate) return fmt::format("{} {{\n    index_id: {},\n}}", name, index_id_);
  return fmt::format("{} {{ index_id: {} }}", name, index_id_);
}

std::size_t ComponentKindHash::operator()(const ComponentKind& kind) const noexcept {
  // The variant number as a 64-bit value, mixed with the index id only where it takes part in equality.
  std::uint64_t h = static_cast<std::uint64_t>(kind.variant()) * 0x9E3779B97F4A7C15ULL;
  // The id is mixed in only for indexed kinds, the same condition under which it takes part in
  // equality, so equal kinds hash alike. Example: variant 0 with no id hashes to 0. On a 32-bit
  // size_t the value is truncated.
  if (kind.has_index_id()) h ^= kind.index_id_or_zero() + 0x7F4A7C159E3779B9ULL + (h << 6) + (h >> 2);
  return static_cast<std::size_t>(h);
}

// Three outcomes. An empty optional means an unknown tag, and the caller words that error. A
// failure means the index-id presence disagrees with the kind's table column. Otherwise the kind
// is returned. Example: tag 17 is variant 16, NodePropertyEqualityIndex, which requires an index
// id; tag 1 is NodeRecords, which must come without one.
Result<std::optional<ComponentKind>> component_kind_from_tag(std::uint32_t tag, bool has_index_id,
                                                             std::uint64_t index_id) {
  // Tag 0 is rejected before the subtraction, which would otherwise wrap around to 0xFFFFFFFF.
  if (tag == 0 || tag > kComponentKindMaxTag) return std::optional<ComponentKind>{};
  const auto variant = static_cast<ComponentVariant>(tag - 1);
  if (component_variant_has_index_id(variant)) {
    if (!has_index_id) return fail(EngineError::manifest(fmt::format("component kind tag {} requires index_id", tag)));
    // The id value itself is not checked, so 0 is accepted.
    return std::optional<ComponentKind>(ComponentKind::indexed(variant, index_id));
  }
  if (has_index_id) {
    return fail(EngineError::manifest(fmt::format("component kind tag {} does not accept index_id", tag)));
  }
  return std::optional<ComponentKind>(ComponentKind(variant));
}

// Taken from the requirement and trust columns, which every manifest record of the kind must
// match.
ComponentManifestContract component_manifest_contract(ComponentKind kind) noexcept {
  const KindRow& r = row(kind.variant());
  return {r.requirement, r.trust};
}

std::string_view component_build_name(ComponentKind kind) noexcept { return row(kind.variant()).build_name; }

std::string_view component_fixed_file_name(ComponentKind kind) noexcept { return row(kind.variant()).file_name; }

// Available and Missing print bare. The other three states print their reason quoted through
// append_debug_quoted, for example Incompatible { reason: "..." }.
std::string ComponentAvailability::text() const {
  switch (state) {
    case State::Available:
      return "Available";
    case State::Missing:
      return "Missing";
    case State::Incompatible:
    case State::CorruptIdentity:
    case State::Unsupported:
      break;
  }
  // Only the three reason-carrying states reach this line, because the first two return inside the
  // switch.
  std::string out = state == State::Incompatible      ? "Incompatible"
                    : state == State::CorruptIdentity ? "CorruptIdentity"
                                                      : "Unsupported";
  out += " { reason: ";
  append_debug_quoted(out, reason);
  out += " }";
  return out;
}

}  // namespace velvaroot
