/*
 * Pins the wire contract of the component kinds. A table lists every kind's numeric tag, name,
 * whether it carries an index id, whether it is packable, its requirement, fallback and trust
 * tags, and its build and fixed file names. The first test checks each row against
 * component_kind_from_tag and the contract functions. Further tests cover unknown and mismatched
 * tags in from_tag, the equality and hashing rules, the mapping of requirement values to tags, and
 * the text forms of availability states, including escaping and ownership of the reason string.
 */
#include "segment/component_kind.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace velvaroot {
namespace {

// requirement_tag is 1 for required and 2 for optional, and fallback_tag 0 means no fallback.
// trust_tag is the ordinal of ComponentTrustClass plus one, and an empty file_name means the kind
// has no fixed file name.
struct KindCase {
  std::uint32_t tag;
  const char* name;
  bool index_id;
  bool packable;
  std::uint8_t requirement_tag;
  std::uint8_t fallback_tag;
  std::uint8_t trust_tag;
  const char* build_name;
  const char* file_name;
};

// Every kind with its wire tag and manifest contract, as stored in segment manifests.
const KindCase kKinds[] = {
    {1, "NodeRecords", false, true, 1, 0, 1, "flush.nodes", ""},
    {2, "EdgeRecords", false, true, 1, 0, 1, "flush.edges", ""},
    {3, "NodeMetadata", false, true, 1, 0, 2, "flush.node_meta", ""},
    {4, "EdgeMetadata", false, true, 1, 0, 2, "flush.edge_meta", ""},
    {5, "Tombstones", false, true, 1, 0, 2, "flush.tombstones", ""},
    {6, "KeyIndex", false, true, 1, 0, 3, "flush.key_index", ""},
    {7, "NodeLabelIndex", false, true, 1, 0, 3, "flush.node_label_index", ""},
    {8, "EdgeLabelIndex", false, true, 1, 0, 3, "flush.edge_label_index", ""},
    {9, "EdgeTripleIndex", false, true, 1, 0, 3, "flush.edge_triple_index", ""},
    {10, "AdjOutIndex", false, true, 1, 0, 3, "flush.adj_out_idx", ""},
    {11, "AdjOutPostings", false, true, 1, 0, 3, "flush.adj_out_dat", ""},
    {12, "AdjInIndex", false, true, 1, 0, 3, "flush.adj_in_idx", ""},
    {13, "AdjInPostings", false, true, 1, 0, 3, "flush.adj_in_dat", ""},
    {14, "TimestampIndex", false, true, 1, 0, 3, "flush.timestamp_index", ""},
    {15, "LegacyNodePropertyIndex", false, false, 2, 4, 4, "flush.prop_index", ""},
    {16, "NodePropertyHashMetadata", false, false, 2, 4, 4, "flush.node_prop_hashes", ""},
    {17, "NodePropertyEqualityIndex", true, false, 2, 4, 4, "semantic.node_prop_eq.v2", ""},
    {18, "NodePropertyRangeIndex", true, false, 2, 4, 4, "semantic.node_prop_range.v2", ""},
    {19, "EdgeWeightIndex", false, true, 2, 1, 4, "flush.edge_weight_index", ""},
    {20, "EdgeUpdatedAtIndex", false, true, 2, 1, 4, "flush.edge_updated_at_index", ""},
    {21, "EdgeValidFromIndex", false, true, 2, 1, 4, "flush.edge_valid_from_index", ""},
    {22, "EdgeValidToIndex", false, true, 2, 1, 4, "flush.edge_valid_to_index", ""},
    {23, "DegreeDelta", false, false, 2, 3, 5, "flush.degree_delta", "degree_delta.dat"},
    {24, "PlannerStats", false, false, 2, 6, 6, "flush.planner_stats", "planner_stats.dat"},
    {25, "NodeVectorMetadata", false, true, 1, 0, 8, "flush.node_vector_meta", ""},
    {26, "NodeDenseVectorBlob", false, true, 1, 0, 8, "flush.node_dense_vectors", ""},
    {27, "NodeSparseVectorBlob", false, true, 1, 0, 8, "flush.node_sparse_vectors", ""},
    {28, "DenseHnswMetadata", false, false, 2, 5, 7, "flush.dense_hnsw_meta", "dense_hnsw_meta.dat"},
    {29, "DenseHnswGraph", false, false, 2, 5, 7, "flush.dense_hnsw_graph", "dense_hnsw_graph.dat"},
    {30, "SparsePostingIndex", false, false, 2, 5, 7, "flush.sparse_posting_index", "sparse_posting_index.dat"},
    {31, "SparsePostings", false, false, 2, 5, 7, "flush.sparse_postings", "sparse_postings.dat"},
    {32, "EdgePropertyEqualityIndex", true, false, 2, 4, 4, "semantic.edge_prop_eq.v2", ""},
    {33, "EdgePropertyRangeIndex", true, false, 2, 4, 4, "semantic.edge_prop_range.v2", ""},
    {34, "PackedSegmentContainer", false, false, 1, 0, 8, "flush.packed_segment_container", "segment.core"},
    {35, "NodeCompoundEqualityIndex", true, false, 2, 4, 4, "semantic.node_compound_eq.v1", ""},
    {36, "NodeCompoundRangeIndex", true, false, 2, 4, 4, "semantic.node_compound_range.v1", ""},
    {37, "EdgeCompoundEqualityIndex", true, false, 2, 4, 4, "semantic.edge_compound_eq.v1", ""},
    {38, "EdgeCompoundRangeIndex", true, false, 2, 4, 4, "semantic.edge_compound_range.v1", ""},
};

TEST(ComponentKind, TagTableMatchesWireContract) {
  // Table size must equal kComponentVariantCount, so adding a variant without a row fails here
  // before the per-row checks run.
  ASSERT_EQ(std::size(kKinds), kComponentVariantCount);
  for (const KindCase& c : kKinds) {
    SCOPED_TRACE(c.name);
    // Index id 9 is offered for every tag, but has_id is set only where the row says the kind
    // takes one. The result is an error or an optional kind, and the inner optional is empty for
    // an unknown tag.
    auto kind = component_kind_from_tag(c.tag, c.index_id, 9);
    ASSERT_TRUE(kind);
    ASSERT_TRUE(kind->has_value());
    // The first dereference unwraps the result and the second the optional, both already asserted
    // present.
    const ComponentKind k = **kind;
    EXPECT_EQ(k.tag(), c.tag);
    EXPECT_EQ(component_variant_name(k.variant()), c.name);
    EXPECT_EQ(k.has_index_id(), c.index_id);
    // A kind without an index id reports nullopt, even though 9 was passed to from_tag.
    EXPECT_EQ(k.index_id(), c.index_id ? std::optional<std::uint64_t>(9) : std::nullopt);
    EXPECT_EQ(k.packable(), c.packable);
    const ComponentManifestContract contract = component_manifest_contract(k);
    EXPECT_EQ(contract.requirement.requirement_tag(), c.requirement_tag);
    EXPECT_EQ(contract.requirement.fallback_tag(), c.fallback_tag);
    // ComponentTrustClass enumerators are in wire order, so the enum value plus one gives the
    // stored trust tag; for example, DerivedIndex is expected to map to 4.
    EXPECT_EQ(static_cast<int>(contract.trust_class) + 1, c.trust_tag);
    EXPECT_EQ(component_build_name(k), c.build_name);
    EXPECT_EQ(component_fixed_file_name(k), c.file_name);
    // Only indexed kinds append the " { index_id: N }" suffix to their name.
    EXPECT_EQ(k.text(), c.index_id ? std::string(c.name) + " { index_id: 9 }" : std::string(c.name));
  }
}

// Unknown tags (0, 39 and 0xffffffff) succeed with no kind rather than failing, even when an id is
// offered. Errors arise only for a known tag whose id flag does not match its kind.
TEST(ComponentKind, FromTagEdges) {
  struct Case {
    std::uint32_t tag;
    bool has_id;
    std::uint64_t id;
    const char* text;   // the kind's text, "" for no kind
    const char* error;  // ManifestError message, "" for success
  };
  // Tag 1 with id 0 is still rejected: the presence flag is checked, not the id value.
  const Case cases[] = {
      {0, false, 0, "", ""},
      {39, false, 0, "", ""},
      {0xffffffff, true, 3, "", ""},
      {38, true, 2, "EdgeCompoundRangeIndex { index_id: 2 }", ""},
      {17, true, 0, "NodePropertyEqualityIndex { index_id: 0 }", ""},
      {17, false, 0, "", "component kind tag 17 requires index_id"},
      {1, true, 5, "", "component kind tag 1 does not accept index_id"},
      {1, true, 0, "", "component kind tag 1 does not accept index_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    auto got = component_kind_from_tag(c.tag, c.has_id, c.id);
    // A nonempty error string marks a case that must fail.
    if (*c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), ErrorKind::ManifestError);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got);
    // A nonempty text marks a case that must yield a kind.
    EXPECT_EQ(got->has_value(), *c.text != 0);
    if (*got) {
      EXPECT_EQ((*got)->text(), c.text);
    }
  }
}

TEST(ComponentKind, EqualityAndHashIgnoreIndexIdOnlyWhereItHasNone) {
  using V = ComponentVariant;
  const ComponentKind nodes0 = V::NodeRecords;
  const ComponentKind nodes5 = ComponentKind::indexed(V::NodeRecords, 5);
  const ComponentKind range5 = ComponentKind::indexed(V::NodePropertyRangeIndex, 5);
  const ComponentKind range6 = ComponentKind::indexed(V::NodePropertyRangeIndex, 6);
  const ComponentKind edge_range5 = ComponentKind::indexed(V::EdgePropertyRangeIndex, 5);
  // For a kind without an index id, the id passed to indexed() plays no part: nodes0 and nodes5
  // compare and hash equal.
  EXPECT_EQ(nodes0, nodes5);
  EXPECT_EQ(ComponentKindHash{}(nodes0), ComponentKindHash{}(nodes5));
  EXPECT_NE(range5, range6);
  EXPECT_NE(range5, edge_range5);
  // nodes0 and nodes5 collapse into one entry, while the two range ids and the edge variant stay
  // distinct, so five inserts leave 4 elements.
  std::unordered_set<ComponentKind, ComponentKindHash> set{nodes0, nodes5, range5, range6, edge_range5};
  EXPECT_EQ(set.size(), 4u);
  // The container kind itself is not packable, in line with its table row.
  EXPECT_FALSE(ComponentKind(V::PackedSegmentContainer).packable());
  // Passing true selects the multi-line form, which uses a four-space indent and a trailing comma.
  EXPECT_EQ(range5.text(true), "NodePropertyRangeIndex {\n    index_id: 5,\n}");
}

TEST(ComponentRequirement, WireMappingRoundTrips) {
  // required() maps to tags 1 and 0, and optional_without_fallback() maps to tags 2 and 0.
  EXPECT_EQ(ComponentRequirement::required().requirement_tag(), 1);
  EXPECT_EQ(ComponentRequirement::required().fallback_tag(), 0);
  EXPECT_EQ(ComponentRequirement::optional_without_fallback().requirement_tag(), 2);
  EXPECT_EQ(ComponentRequirement::optional_without_fallback().fallback_tag(), 0);
  for (std::uint8_t v = 0; v <= 6; ++v) {
    // A raw value v gives an optional requirement with fallback tag v + 1, so tag 0 is left for
    // "no fallback"; v = 0 gives tag 1.
    const ComponentRequirement r{v};
    EXPECT_FALSE(r.is_required());
    EXPECT_EQ(r.requirement_tag(), 2);
    EXPECT_EQ(r.fallback_tag(), v + 1);
  }
}

TEST(ComponentAvailability, TextForms) {
  EXPECT_EQ(ComponentAvailability::available().text(), "Available");
  EXPECT_EQ(ComponentAvailability::missing().text(), "Missing");
  // Reasons are printed quoted, with embedded quotes and newlines escaped as backslash sequences.
  EXPECT_EQ(ComponentAvailability::incompatible("bad \"tag\"").text(), "Incompatible { reason: \"bad \\\"tag\\\"\" }");
  EXPECT_EQ(ComponentAvailability::corrupt_identity("x\ny").text(), "CorruptIdentity { reason: \"x\\ny\" }");
  EXPECT_EQ(ComponentAvailability::unsupported("old").text(), "Unsupported { reason: \"old\" }");
  // A state owns its reason: a copy outlives the original.
  ComponentAvailability copy;
  {
    // The original goes out of scope at the closing brace, so reading copy.reason afterwards
    // depends on the copy holding its own string.
    ComponentAvailability original = ComponentAvailability::corrupt_identity(std::string(100, 'r'));
    copy = original;
  }
  EXPECT_EQ(copy.reason, std::string(100, 'r'));
}

}  // namespace
}  // namespace velvaroot
