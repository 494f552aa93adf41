/*
 * Checks the segment component digests and fingerprints against byte sequences the test builds on
 * its own. Each test lays out the expected input with Buf (a domain string, little-endian
 * integers, raw digests and zero padding) and compares that input's SHA-256 with what the library
 * returns. The tests cover the identity digest, order-free dependency-list digests and their wire
 * form with its ordered validation errors, source-group digests and the segment data id, semantic
 * fingerprints, and the dependencies each component kind is expected to declare. Later tests give
 * every source group a distinct filled digest, so a returned digest shows which group it came
 * from.
 */
#include "segment/component_digest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace velvaroot {
namespace {

using Bytes = std::vector<std::uint8_t>;
using V = ComponentVariant;

// Independent byte-sequence builder: the tests lay out each digest input from the format tables.
struct Buf {
  // Holds the bytes fed to SHA-256; each builder method appends to it and returns the builder, so
  // chained calls write fields in layout order.
  Bytes b;
  Buf& str(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  template <class U>
  Buf& le(U v) {
    // Least significant byte first: le<std::uint32_t>(0x01020304) pushes 04 03 02 01. The shift
    // works on the promoted value, so a one-byte U pushes only itself.
    for (std::size_t i = 0; i < sizeof(U); ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Buf& digest(const Sha256Digest& d) {
    b.insert(b.end(), d.begin(), d.end());
    return *this;
  }
  Buf& zeros(std::size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  Sha256Digest sha() const { return sha256_digest(b); }
};

// A digest with every byte set to v, so different inputs can be told apart by value alone.
Sha256Digest filled(std::uint8_t v) {
  Sha256Digest d;
  d.fill(v);
  return d;
}

// Reads the digest's first eight bytes as a little-endian integer, the form the semantic
// fingerprints below take.
std::uint64_t first8(const Sha256Digest& d) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{d[i]} << (8 * i);
  return v;
}

// The index layer computes declaration fingerprints; any pure function serves here.
std::uint64_t fake_fingerprint(const SecondaryIndexManifestEntry& d) { return 1000 + d.index_id * 7; }

// The defaults give a Ready equality index; overrides make the Building, Failed and range
// declarations that the planner-statistics and expected-dependency tests leave out or tell apart.
SecondaryIndexManifestEntry declaration(std::uint64_t id, SecondaryIndexTarget::Variant target,
                                        SecondaryIndexKind kind = SecondaryIndexKind::Equality,
                                        SecondaryIndexState state = SecondaryIndexState::Ready) {
  SecondaryIndexManifestEntry d;
  d.index_id = id;
  d.target.target = std::move(target);
  d.kind = kind;
  d.state = state;
  return d;
}

TEST(ComponentDigest, IdentityDigestCoversTheFixedLayout) {
  const Sha256Digest payload = filled(0xAB);
  const Sha256Digest deps = filled(0xCD);
  const ComponentKind kind = ComponentKind::indexed(V::EdgePropertyRangeIndex, 0x0102030405060708ULL);
  const Sha256Digest got = component_identity_digest({42, kind, 1, 4096, payload, deps, 0xFEEDULL});
  Buf expected;
  expected.str("velvaroot.component.identity.v1").le<std::uint64_t>(42).le<std::uint32_t>(33);
  expected.le<std::uint64_t>(0x0102030405060708ULL).le<std::uint32_t>(1).le<std::uint64_t>(4096);
  expected.digest(payload).digest(deps).le<std::uint64_t>(0xFEED);
  // 135 bytes: the 31-byte domain string, 8 + 4 + 8 + 4 + 8 bytes of integers, two 32-byte digests
  // and the final 8-byte value.
  ASSERT_EQ(expected.b.size(), 135u);
  EXPECT_EQ(got, expected.sha());

  // No payload digest: 32 zero bytes in its place; a kind without index id feeds 0.
  const Sha256Digest plain = component_identity_digest({42, V::NodeRecords, 1, 0, std::nullopt, deps, 9});
  Buf p;
  p.str("velvaroot.component.identity.v1").le<std::uint64_t>(42).le<std::uint32_t>(1).le<std::uint64_t>(0);
  p.le<std::uint32_t>(1).le<std::uint64_t>(0).zeros(32).digest(deps).le<std::uint64_t>(9);
  EXPECT_EQ(plain, p.sha());
}

TEST(ComponentDigest, DependencyDigestIsCanonicalAndOrderFree) {
  // An empty list hashes the domain string alone, with no count or entries after it.
  EXPECT_EQ(component_dependency_list_digest({}), sha256_digest("velvaroot.component.dependencies.v1"));

  const std::vector<ComponentDependency> list = {
      ComponentDependency::source_group(0, filled(1)),
      ComponentDependency::component(V::NodeVectorMetadata, filled(2)),
      {ComponentDependency::SecondaryIndex{77, 0xABCDEF, IndexTargetSide::Edge, SecondaryIndexKind::Range}},
      {ComponentDependency::DenseVectorConfigFingerprint{5}},
  };
  // The same four entries in reverse order must give the same digest, while dropping the last
  // entry (checked below) must change it.
  std::vector<ComponentDependency> reversed(list.rbegin(), list.rend());
  EXPECT_EQ(component_dependency_list_digest(list), component_dependency_list_digest(reversed));
  const ComponentDependenciesWire wire = component_dependencies_to_wire(list);
  // The wire form carries the digest of the typed list, and digesting the wire records again must
  // reach the same value.
  EXPECT_EQ(wire.digest, component_dependency_list_digest(list));
  EXPECT_EQ(component_dependencies_digest(wire.wire).value(), wire.digest);
  EXPECT_NE(component_dependency_list_digest(std::span(list).first(3)), wire.digest);

  // A Component entry of a kind without index id writes 0 as component_index_id; a SecondaryIndex entry
  // writes zeros in every component and group field.
  Buf one;
  one.str("velvaroot.component.dependencies.v1");
  // Every entry has the same fixed width after its one-byte tag, so this component entry (tag 1)
  // is padded with zeros after its index id and digest.
  one.le<std::uint8_t>(1).le<std::uint32_t>(25).le<std::uint64_t>(0).digest(filled(2)).zeros(1 + 32 + 8 + 1 + 1 + 8);
  EXPECT_EQ(component_dependency_list_digest(std::span(list).subspan(1, 1)), one.sha());
  Buf index;
  index.str("velvaroot.component.dependencies.v1");
  // The secondary index entry (tag 3) pads the component and group fields, then writes its index
  // id, one byte each for target side and kind, and the fingerprint.
  index.le<std::uint8_t>(3).zeros(4 + 8 + 32 + 1 + 32).le<std::uint64_t>(77).le<std::uint8_t>(2).le<std::uint8_t>(2);
  index.le<std::uint64_t>(0xABCDEF);
  EXPECT_EQ(component_dependency_list_digest(std::span(list).subspan(2, 1)), index.sha());

  // Wire records round-trip through validation.
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(component_dependency_from_wire(wire.wire[i]).value(), list[i]);
  }
  // A plain kind leaves component_index_id unset on the wire, while an indexed kind with id 0
  // still writes 0, so an absent id and a zero id stay distinct.
  EXPECT_FALSE(wire.wire[1].component_index_id);
  EXPECT_EQ(component_dependency_to_wire(ComponentDependency::component(
                                             ComponentKind::indexed(V::NodePropertyRangeIndex, 0), filled(3)))
                .component_index_id,
            std::optional<std::uint64_t>(0));
}

TEST(ComponentDigest, WireValidationRefusesInOrder) {
  using W = ComponentDependencyWireV1;
  // Builds a wire record with only its tag set; each case below sets one more field, so the next
  // check in validation order is the one that fails.
  auto w = [](std::uint8_t tag) {
    W x;
    x.dependency_tag = tag;
    return x;
  };
  struct Case {
    const char* what;
    W wire;
    const char* error;  // "" for accepted
  };
  std::vector<Case> cases;
  cases.push_back({"tag 0", w(0), "unknown dependency tag 0"});
  cases.push_back({"tag 7", w(7), "unknown dependency tag 7"});
  cases.push_back({"component without kind", w(1), "missing dependency component kind tag"});
  {
    W x = w(1);
    x.component_kind_tag = 17;
    cases.push_back({"index kind without id", x, "component kind tag 17 requires index_id"});
    x.component_kind_tag = 2;
    x.component_index_id = 0;
    cases.push_back({"plain kind with id", x, "component kind tag 2 does not accept index_id"});
    x.component_index_id.reset();
    x.component_kind_tag = 39;
    cases.push_back({"unknown kind", x, "dependency references unknown component kind"});
    x.component_kind_tag = 2;
    cases.push_back({"no component id", x, "missing dependency component id"});
    x.component_id = filled(1);
    cases.push_back({"component ok", x, ""});
  }
  cases.push_back({"group without tag", w(2), "missing dependency source group tag"});
  {
    W x = w(2);
    x.group_tag = 10;
    x.group_id = filled(1);
    cases.push_back({"group tag 10", x, "unknown source group tag 10"});
    x.group_tag = 0;
    cases.push_back({"group tag 0", x, "unknown source group tag 0"});
    x.group_tag = 9;
    // Accepted, while 0 and 10 are refused, so wire group tags run from 1 to 9, one above the
    // group number.
    cases.push_back({"group tag 9 is group 8", x, ""});
    x.group_id.reset();
    cases.push_back({"group without id", x, "missing dependency source group id"});
  }
  {
    W x = w(3);
    x.fingerprint = 1;
    cases.push_back({"index without id", x, "missing dependency index id"});
    x.index_id = 4;
    cases.push_back({"index without target", x, "missing dependency target kind tag"});
    x.target_kind_tag = 3;
    cases.push_back({"index target 3", x, "unknown secondary index target tag 3"});
    x.target_kind_tag = 2;
    cases.push_back({"index without kind", x, "missing dependency secondary index kind tag"});
    x.secondary_index_kind_tag = 0;
    cases.push_back({"index kind 0", x, "unknown secondary index kind tag 0"});
    x.secondary_index_kind_tag = 1;
    x.fingerprint.reset();
    cases.push_back({"index without fingerprint", x, "missing dependency fingerprint"});
  }
  // Tags 4 to 6 need only a fingerprint; with it the record is accepted.
  for (std::uint8_t tag = 4; tag <= 6; ++tag) {
    cases.push_back({"fingerprint missing", w(tag), "missing dependency fingerprint"});
    W x = w(tag);
    x.fingerprint = 3;
    x.component_kind_tag = 99;  // fields of other tags are ignored
    cases.push_back({"fingerprint ok", x, ""});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = component_dependency_from_wire(c.wire);
    auto digest = component_dependencies_digest(std::span(&c.wire, 1));
    // An empty expected message marks an accepted record; a refused one must fail with the same
    // message both when decoded alone and when the one-record list is digested.
    if (*c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), ErrorKind::ManifestError);
      EXPECT_EQ(got.error().message(), c.error);
      ASSERT_FALSE(digest);
      EXPECT_EQ(digest.error().message(), c.error);
    } else {
      EXPECT_TRUE(got) << got.error().display();
      EXPECT_TRUE(digest);
    }
  }
}

TEST(ComponentDigest, SourceGroupsAndSegmentDataId) {
  SegmentSourceMembers m;
  m.node_records = filled(1);
  m.edge_records = filled(2);
  m.node_metadata = filled(3);
  m.edge_metadata = filled(4);
  m.tombstones = filled(5);
  // The values 7, 100 and 200 reach the segment data id as three little-endian 64-bit integers.
  const SegmentSourceDigests d = segment_source_digests(7, 100, 200, m);

  // Each group digest is its domain string, a one-byte tag equal to the group number plus one,
  // then its member digests in order.
  auto group = [](std::uint8_t tag, std::initializer_list<Sha256Digest> members) {
    Buf b;
    b.str("velvaroot.component.source_group.v1").le<std::uint8_t>(tag);
    for (const auto& x : members) b.digest(x);
    return b.sha();
  };
  // Tombstones feed both group 0 and group 1, after the node members and the edge members
  // respectively.
  const Sha256Digest g0 = group(1, {filled(1), filled(3), filled(5)});
  const Sha256Digest g1 = group(2, {filled(2), filled(4), filled(5)});
  EXPECT_EQ(d.group(0), g0);
  EXPECT_EQ(d.group(1), g1);
  EXPECT_EQ(d.group(2), group(3, {g0}));
  // With no property-hash member, its slot is 32 zero bytes; the variant below shows filled(8) in
  // that slot.
  EXPECT_EQ(d.group(3), group(4, {g0, Sha256Digest{}}));
  EXPECT_EQ(d.group(4), group(5, {filled(4), filled(5)}));
  EXPECT_EQ(d.group(5), group(6, {g1}));
  // Without vectors, groups 6 and 7 are group 0 followed by 64 zero bytes.
  EXPECT_EQ(d.group(6), group(7, {g0, Sha256Digest{}, Sha256Digest{}}));
  EXPECT_EQ(d.group(7), group(8, {g0, Sha256Digest{}, Sha256Digest{}}));
  Buf id;
  id.str("velvaroot.segment_data.v1").le<std::uint64_t>(7).le<std::uint64_t>(100).le<std::uint64_t>(200);
  id.digest(g0).digest(g1).digest(d.group(6)).digest(d.group(7));
  // 177 bytes: the 25-byte domain string, three 8-byte values and the four 32-byte digests of
  // groups 0, 1, 6 and 7.
  ASSERT_EQ(id.b.size(), 177u);
  EXPECT_EQ(d.segment_data_id(), id.sha());
  // Group 8 is the segment data id itself, not a hash under its own group tag.
  EXPECT_EQ(d.group(8), d.segment_data_id());

  // Optional members change exactly the groups they belong to.
  SegmentSourceMembers with = m;
  with.node_vector_metadata = filled(6);
  with.node_sparse_vector_blob = filled(7);
  with.node_property_hash_metadata = filled(8);
  const SegmentSourceDigests dv = segment_source_digests(7, 100, 200, with);
  // node_vector_metadata fills the first optional slot of both groups 6 and 7, while the sparse
  // blob fills only the second slot of group 7.
  EXPECT_EQ(dv.group(3), group(4, {g0, filled(8)}));
  EXPECT_EQ(dv.group(6), group(7, {g0, filled(6), Sha256Digest{}}));
  EXPECT_EQ(dv.group(7), group(8, {g0, filled(6), filled(7)}));
  EXPECT_NE(dv.segment_data_id(), d.segment_data_id());
  EXPECT_NE(segment_source_digests(7, 101, 200, m).segment_data_id(), d.segment_data_id());
}

TEST(ComponentDigest, SemanticFingerprints) {
  // Mirrors the fingerprint input: domain string, name length and name, the 64-bit value 10, then
  // each value little-endian; the result is the digest's first eight bytes.
  auto manual = [](std::string_view name, std::initializer_list<std::uint64_t> values) {
    Buf b;
    b.str("velvaroot.semantic_fingerprint.v1").le<std::uint64_t>(name.size()).str(name).le<std::uint64_t>(10);
    for (std::uint64_t v : values) b.le(v);
    const std::uint64_t fp = first8(b.sha());
    // A zero result becomes 1, so a fingerprint returned here is never 0; kinds without a
    // fingerprint give an empty optional instead.
    return fp == 0 ? 1 : fp;
  };
  EXPECT_EQ(semantic_fingerprint("flush.nodes", {}), manual("flush.nodes", {}));
  EXPECT_EQ(component_kind_fingerprint(V::NodeRecords), manual("flush.nodes", {}));
  EXPECT_EQ(component_kind_fingerprint(ComponentKind::indexed(V::NodePropertyEqualityIndex, 12)),
            manual("semantic.node_prop_eq.v2", {12}));
  EXPECT_EQ(component_kind_fingerprint(V::PackedSegmentContainer), manual("flush.packed_segment_container", {}));
  EXPECT_FALSE(component_kind_fingerprint(V::PlannerStats));
  EXPECT_FALSE(component_kind_fingerprint(ComponentKind::indexed(V::EdgeCompoundRangeIndex, 1)));
  EXPECT_EQ(dense_vector_config_fingerprint(std::nullopt), manual("dense_vector_config.none", {}));
  // The second field reaches the digest as 3 for a struct value of 2, so the fields are not hashed
  // verbatim.
  EXPECT_EQ(dense_vector_config_fingerprint(DenseVectorConfigFields{128, 2, 16, 200}),
            manual("dense_vector_config", {128, 3, 16, 200}));
  EXPECT_EQ(sparse_vector_config_fingerprint(), manual("sparse_vector_config", {}));

  // Planner statistics: with no Ready declaration the values are [10, 0]; Ready ones enter sorted by id.
  EXPECT_EQ(planner_stats_semantic_fingerprint({}, fake_fingerprint), manual("flush.planner_stats", {0}));
  const std::vector<SecondaryIndexManifestEntry> decls = {
      declaration(9, SecondaryIndexTarget::NodeProperty{1, "a"}),
      declaration(3, SecondaryIndexTarget::EdgeProperty{2, "b"}),
      declaration(5, SecondaryIndexTarget::NodeProperty{1, "c"}, SecondaryIndexKind::Range,
                  SecondaryIndexState::Building),
  };
  // Trace: declarations 9 and 3 are Ready and 5 is Building, so the values are the count 2, then
  // id 3 with its fingerprint, then id 9 with its fingerprint.
  EXPECT_EQ(planner_stats_semantic_fingerprint(decls, fake_fingerprint),
            manual("flush.planner_stats", {2, 3, fake_fingerprint(decls[1]), 9, fake_fingerprint(decls[0])}));
}

TEST(ComponentDigest, CompoundFingerprintMatchesTargetAndKind) {
  using Field = SecondaryIndexFieldManifest;
  const std::vector<SecondaryIndexManifestEntry> decls = {
      declaration(4, SecondaryIndexTarget::NodeFieldIndex{1, {Field::property("x")}}, SecondaryIndexKind::Range),
      declaration(6, SecondaryIndexTarget::EdgeFieldIndex{2, {Field::edge_metadata(EdgeMetadataField::Weight)}}),
  };
  const std::uint64_t values4[2] = {4, fake_fingerprint(decls[0])};
  // Only a node-side compound range kind with index id 4 matches declaration 4; its values are
  // that id and the declaration's fingerprint.
  EXPECT_EQ(compound_sidecar_semantic_fingerprint(ComponentKind::indexed(V::NodeCompoundRangeIndex, 4), decls,
                                                  fake_fingerprint),
            semantic_fingerprint("semantic.node_compound_range.v1", values4));
  // Wrong kind, wrong side or wrong id: no match, fingerprint 0.
  for (const ComponentKind k : {ComponentKind::indexed(V::NodeCompoundEqualityIndex, 4),
                                ComponentKind::indexed(V::EdgeCompoundRangeIndex, 4),
                                ComponentKind::indexed(V::NodeCompoundRangeIndex, 5)}) {
    EXPECT_EQ(compound_sidecar_semantic_fingerprint(k, decls, fake_fingerprint), 0u) << k.text();
  }

  // Source groups of index declarations: an edge compound index over metadata only reads group 4.
  SegmentSourceDigests sources;
  // Group g is filled with g + 1, so a returned dependency can be traced back to its group.
  for (std::uint8_t g = 0; g < kSourceGroupCount; ++g) sources.groups[g] = filled(static_cast<std::uint8_t>(g + 1));
  // index_declaration_dependency must return two entries: the source group the index reads, then
  // the same entry secondary_index_dependency builds. The lambda returns the first entry's group
  // number.
  auto group_of = [&](const SecondaryIndexManifestEntry& d) {
    const auto deps = index_declaration_dependency(d, fake_fingerprint(d), sources);
    EXPECT_EQ(deps.size(), 2u);
    EXPECT_EQ(deps[1], secondary_index_dependency(d, fake_fingerprint(d)));
    return std::get<ComponentDependency::SourceGroup>(deps[0].value).group;
  };
  // Node targets read group 2; edge targets that include a property read group 1, and only the
  // metadata-only edge index reads group 4.
  EXPECT_EQ(group_of(decls[0]), 2);
  EXPECT_EQ(group_of(decls[1]), 4);
  EXPECT_EQ(group_of(declaration(7, SecondaryIndexTarget::EdgeFieldIndex{
                                        2, {Field::edge_metadata(EdgeMetadataField::Weight), Field::property("p")}})),
            1);
  EXPECT_EQ(group_of(declaration(8, SecondaryIndexTarget::EdgeProperty{2, "p"})), 1);
  EXPECT_EQ(group_of(declaration(9, SecondaryIndexTarget::NodeProperty{2, "p"})), 2);
  const auto side = std::get<ComponentDependency::SecondaryIndex>(
      secondary_index_dependency(decls[0], fake_fingerprint(decls[0])).value);
  EXPECT_EQ(side.target, IndexTargetSide::Node);
  EXPECT_EQ(side.kind, SecondaryIndexKind::Range);
}

TEST(ComponentDigest, ExpectedDependencyLists) {
  SegmentSourceDigests s;
  // A distinct fill per group lets the digest check inside groups_of catch an entry that names the
  // wrong group.
  for (std::uint8_t g = 0; g < kSourceGroupCount; ++g) s.groups[g] = filled(static_cast<std::uint8_t>(0x10 + g));
  const std::vector<SecondaryIndexManifestEntry> decls = {
      declaration(3, SecondaryIndexTarget::NodeProperty{1, "a"}),
      declaration(2, SecondaryIndexTarget::EdgeProperty{1, "b"}, SecondaryIndexKind::Range),
      declaration(1, SecondaryIndexTarget::EdgeProperty{1, "c"}, SecondaryIndexKind::Range,
                  SecondaryIndexState::Failed),
  };
  // Declaration 1 is Failed, so it must not appear. The last field, node_vector_metadata_id, is
  // reset further down to show a kind that then has no expected list.
  ComponentDependencyContext ctx{&s, decls, fake_fingerprint, std::nullopt, filled(0xEE)};
  // Flattens a kind's expected list into integers: the group number for a source-group entry, 100
  // plus the tag for any other entry, and a lone -1 when no list exists.
  auto groups_of = [&](ComponentKind k) {
    std::vector<int> out;
    auto deps = expected_component_dependencies(k, ctx);
    if (!deps) return std::vector<int>{-1};
    for (const auto& d : *deps) {
      if (const auto* g = std::get_if<ComponentDependency::SourceGroup>(&d.value)) {
        EXPECT_EQ(g->digest, s.group(g->group));
        out.push_back(g->group);
      } else {
        out.push_back(100 + d.tag());  // a non-group entry, by its tag
      }
    }
    return out;
  };
  using Ints = std::vector<int>;
  // Records and the packed container are expected to depend on nothing.
  EXPECT_EQ(groups_of(V::NodeRecords), Ints{});
  EXPECT_EQ(groups_of(V::PackedSegmentContainer), Ints{});
  EXPECT_EQ(groups_of(V::KeyIndex), Ints{0});
  EXPECT_EQ(groups_of(V::AdjInPostings), Ints{1});
  EXPECT_EQ(groups_of(V::LegacyNodePropertyIndex), Ints{2});
  EXPECT_EQ(groups_of(V::EdgeValidToIndex), Ints{4});
  EXPECT_EQ(groups_of(V::DegreeDelta), Ints{5});
  // The sparse blob depends on group 0 and on one component entry (tag 1).
  EXPECT_EQ(groups_of(V::NodeSparseVectorBlob), (Ints{0, 101}));
  EXPECT_EQ(groups_of(V::DenseHnswGraph), (Ints{6, 104}));
  EXPECT_EQ(groups_of(V::SparsePostings), (Ints{7, 105}));
  EXPECT_EQ(groups_of(ComponentKind::indexed(V::NodePropertyEqualityIndex, 3)), (Ints{2, 103}));
  EXPECT_EQ(groups_of(ComponentKind::indexed(V::EdgePropertyRangeIndex, 2)), (Ints{1, 103}));
  // An index kind whose id has no declaration of the matching target has no expected list.
  EXPECT_EQ(groups_of(ComponentKind::indexed(V::NodePropertyEqualityIndex, 2)), Ints{-1});
  EXPECT_EQ(groups_of(ComponentKind::indexed(V::NodeCompoundEqualityIndex, 3)), Ints{-1});
  // Planner statistics: group 8, then the Ready declarations by ascending id.
  const auto planner = expected_component_dependencies(V::PlannerStats, ctx).value();
  ASSERT_EQ(planner.size(), 3u);
  EXPECT_EQ(planner[0], ComponentDependency::source_group(8, s.segment_data_id()));
  EXPECT_EQ(std::get<ComponentDependency::SecondaryIndex>(planner[1].value).index_id, 2u);
  EXPECT_EQ(std::get<ComponentDependency::SecondaryIndex>(planner[2].value).index_id, 3u);
  // The second entry of the dense HNSW metadata list carries the fingerprint for no dense config,
  // the value ctx was built with.
  EXPECT_EQ(std::get<ComponentDependency::DenseVectorConfigFingerprint>(
                expected_component_dependencies(V::DenseHnswMetadata, ctx)->at(1).value)
                .fingerprint,
            dense_vector_config_fingerprint(std::nullopt));
  // With no node vector metadata id, the dense blob has no expected list at all.
  ctx.node_vector_metadata_id.reset();
  EXPECT_FALSE(expected_component_dependencies(V::NodeDenseVectorBlob, ctx));
}

}  // namespace
}  // namespace velvaroot
