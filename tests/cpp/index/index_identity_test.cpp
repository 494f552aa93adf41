/*
 * Tests the identity, the declaration stream and the fingerprint of secondary index declarations,
 * the ready-set hashing built on those fingerprints, and the registry that loads declarations from
 * a manifest. The stream tests pin exact byte offsets for two layouts, one for a single node
 * property and one for an edge field index, and derive the fingerprint from the SHA-256 of the
 * stream. Later tests show which changes move a fingerprint (id, kind, target shape) and which do
 * not (state, error text). They also show that registry lookup and duplicate refusal go by
 * identity, where a one-field compound target counts the same as a single property.
 */
#include "index/index_identity.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/checksum.hpp"
#include "index/index_registry.hpp"

namespace velvaroot {
namespace {

using Field = SecondaryIndexFieldManifest;

// Builds a manifest entry whose target is a single node property. Kind and state default to a
// ready equality index, and no last error is set.
SecondaryIndexManifestEntry node_property(std::uint64_t id, LabelId label, std::string key,
                                          SecondaryIndexKind kind = SecondaryIndexKind::Equality,
                                          SecondaryIndexState state = SecondaryIndexState::Ready) {
  return {id, {SecondaryIndexTarget::NodeProperty{label, std::move(key)}}, kind, state, std::nullopt};
}

// Works like node_property but builds a compound node field target. An empty field list is
// accepted here and rejected only when the registry loads it.
SecondaryIndexManifestEntry node_fields(std::uint64_t id, LabelId label, std::vector<Field> fields,
                                        SecondaryIndexKind kind = SecondaryIndexKind::Equality,
                                        SecondaryIndexState state = SecondaryIndexState::Ready) {
  return {id, {SecondaryIndexTarget::NodeFieldIndex{label, std::move(fields)}}, kind, state, std::nullopt};
}

// Reads eight bytes starting at at as a little-endian integer. The loop starts at the highest
// address, so bytes[at] ends up in the low byte: bytes 07 00 … 00 give 7. The caller must keep at
// + 8 within bytes.
std::uint64_t le64(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[at + static_cast<std::size_t>(i)];
  return v;
}

TEST(DeclarationFingerprint, StreamLayoutsAndLengths) {
  // Layout traced for a range index on label 3, key "age": a 40-byte magic, the id at 40, a target
  // kind byte at 48, a four-byte label at 49..52, the key length at 53, the key at 61..63 and the
  // kind at 64. Three eight-byte words 0, 1 and 2 follow at 65, 73 and 81, for 89 bytes in all.
  const auto single = secondary_index_declaration_stream(node_property(7, 3, "age", SecondaryIndexKind::Range));
  ASSERT_EQ(single.size(), 86u + 3u);
  EXPECT_EQ(std::string(single.begin(), single.begin() + 40), "velvaroot.secondary_index_declaration.v1");
  EXPECT_EQ(le64(single, 40), 7u);
  EXPECT_EQ(single[48], 1);  // node target
  EXPECT_EQ(single[49], 3);  // label, little-endian
  EXPECT_EQ(le64(single, 53), 3u);
  EXPECT_EQ(std::string(single.begin() + 61, single.begin() + 64), "age");
  EXPECT_EQ(single[64], 2);  // range
  EXPECT_EQ(le64(single, 65), 0u);
  EXPECT_EQ(le64(single, 73), 1u);
  EXPECT_EQ(le64(single, 81), 2u);

  SecondaryIndexManifestEntry edge{9, {SecondaryIndexTarget::EdgeFieldIndex{5, {Field::property("w"),
                                                                                Field::edge_metadata(
                                                                                    EdgeMetadataField::ValidFrom)}}},
                                   SecondaryIndexKind::Equality, SecondaryIndexState::Building, std::nullopt};
  const auto compound = secondary_index_declaration_stream(edge);
  // By the offsets checked, the compound layout is a 30-byte magic, the id at 30, then kind and
  // target kind at 38 and 39, the label up to 43 and the field count at 44. Each field is a tag
  // byte, an eight-byte length and its text, so "w" takes 9 + 1 bytes and "valid_from" takes 9 +
  // 10. A 48-byte tail follows: 52 + 10 + 19 + 48 = 129.
  ASSERT_EQ(compound.size(), 100u + (9 + 1) + (9 + 10));
  EXPECT_EQ(std::string(compound.begin(), compound.begin() + 30), "secondary-index-declaration-v2");
  EXPECT_EQ(le64(compound, 30), 9u);
  EXPECT_EQ(compound[38], 1);  // equality precedes the target kind here
  EXPECT_EQ(compound[39], 2);  // edge
  EXPECT_EQ(le64(compound, 44), 2u);
  EXPECT_EQ(compound[52], 1);  // Property tag
  EXPECT_EQ(compound[62], 3);  // EdgeMetadata tag
  EXPECT_EQ(std::string(compound.begin() + 71, compound.begin() + 81), "valid_from");
  // The tail is the last six eight-byte words. It is located from the end, so this check does not
  // depend on how the fields before it are encoded.
  const std::size_t tail = compound.size() - 48;
  const std::uint64_t expected_tail[] = {1, 1, 1, 8, 1024, 4096};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(le64(compound, tail + 8 * i), expected_tail[i]);

  // The fingerprint is the digest's first 8 bytes, little-endian.
  const Sha256Digest digest = sha256_digest(single);
  // The expected fingerprint is recomputed independently from the single-property stream's digest.
  // The max with 1 states that a digest prefix of 0 is reported as 1.
  const std::uint64_t expected = le64(std::vector<std::uint8_t>(digest.begin(), digest.end()), 0);
  EXPECT_EQ(secondary_index_declaration_fingerprint(node_property(7, 3, "age", SecondaryIndexKind::Range)),
            std::max<std::uint64_t>(expected, 1));
}

TEST(DeclarationFingerprint, DependsOnIdKindAndTargetShapeButNotState) {
  const auto base = node_property(4, 2, "name");
  // This copy differs only in state and last error and must keep the fingerprint. A failed
  // declaration is therefore the same declaration as its earlier ready form.
  auto failed = base;
  failed.state = SecondaryIndexState::Failed;
  failed.last_error = "broken";
  EXPECT_EQ(secondary_index_declaration_fingerprint(base), secondary_index_declaration_fingerprint(failed));
  EXPECT_NE(secondary_index_declaration_fingerprint(base),
            secondary_index_declaration_fingerprint(node_property(5, 2, "name")));
  EXPECT_NE(secondary_index_declaration_fingerprint(base),
            secondary_index_declaration_fingerprint(node_property(4, 2, "name", SecondaryIndexKind::Range)));
  // A one-field compound target has the identity of the single-property one but another fingerprint.
  const auto one_field = node_fields(4, 2, {Field::property("name")});
  // Identity compares target content only, so a one-field compound over property "name" equals the
  // single property "name" on the same label. Their stream layouts differ, so their fingerprints
  // differ.
  EXPECT_EQ(secondary_index_identity(base), secondary_index_identity(one_field));
  EXPECT_NE(secondary_index_declaration_fingerprint(base), secondary_index_declaration_fingerprint(one_field));
  // Keys differing in case are different fields.
  EXPECT_NE(secondary_index_identity(base), secondary_index_identity(node_property(4, 2, "Name")));
}

TEST(ReadySet, HashIgnoresOrderAndUnreadyDeclarations) {
  // An empty set hashes to a fixed nonzero starting value rather than 0.
  EXPECT_EQ(declared_index_fingerprints_hash({}), 0xcbf29ce484222325ULL);
  std::vector<SecondaryIndexManifestEntry> a{node_property(1, 1, "x"), node_fields(2, 1, {Field::property("y")}),
                                             node_property(3, 1, "z", SecondaryIndexKind::Equality,
                                                           SecondaryIndexState::Building)};
  // b holds only a's two ready entries, in reverse order. Equal hashes show that the building
  // entry is left out and that entry order does not matter.
  std::vector<SecondaryIndexManifestEntry> b{a[1], a[0]};
  EXPECT_EQ(declared_index_fingerprints_hash(ready_declared_index_fingerprints(a)),
            declared_index_fingerprints_hash(ready_declared_index_fingerprints(b)));
  EXPECT_EQ(ready_declared_index_fingerprints(a).size(), 2u);
  // Moving the third entry from Building to Failed must still leave it out, so only Ready entries
  // enter the set.
  a[2].state = SecondaryIndexState::Failed;
  EXPECT_EQ(declared_index_fingerprints_hash(ready_declared_index_fingerprints(a)),
            declared_index_fingerprints_hash(ready_declared_index_fingerprints(b)));
}

TEST(ReadySet, BuildResultMatchesOnlyTheSameReadyDeclaration) {
  auto declaration = node_property(6, 2, "age", SecondaryIndexKind::Equality, SecondaryIndexState::Building);
  // The result is taken while the declaration is still Building, and the declaration then turns
  // Ready. Matching compares the result with the Ready declaration, not with the state it had at
  // build time.
  const IndexBuildResult result = make_index_build_result(declaration, {1, 2});
  declaration.state = SecondaryIndexState::Ready;
  EXPECT_TRUE(declared_index_fingerprint_matches(result, declaration));

  auto building = declaration;
  building.state = SecondaryIndexState::Building;
  auto redeclared = declaration;  // dropped and declared again: a new id
  redeclared.index_id = 7;
  auto other_kind = declaration;
  other_kind.kind = SecondaryIndexKind::Range;
  auto one_field = node_fields(6, 2, {Field::property("age")});
  // Each candidate changes one thing from the matching declaration: the state goes back to
  // Building, the index id is new, the kind differs, or the target is a one-field compound with
  // the same identity but a different fingerprint. None of them may match.
  for (const auto& candidate : {building, redeclared, other_kind, one_field}) {
    EXPECT_FALSE(declared_index_fingerprint_matches(result, candidate)) << candidate.target.display();
  }
}

TEST(IndexRegistry, LookupsAndDuplicateRefusal) {
  const std::vector<SecondaryIndexManifestEntry> entries{
      node_property(3, 1, "age"), node_property(4, 1, "age", SecondaryIndexKind::Range),
      node_fields(9, 1, {Field::property("a"), Field::property("b")}),
      node_fields(5, 1, {Field::node_metadata(NodeMetadataField::Weight)}),
      {6, {SecondaryIndexTarget::EdgeProperty{1, "age"}}, SecondaryIndexKind::Equality, SecondaryIndexState::Failed,
       "why"}};
  // load yields either a registry pointer or an error, tested through its boolean conversion and
  // error().
  auto loaded = SecondaryIndexRegistry::load(entries);
  ASSERT_TRUE(loaded) << loaded.error().display();
  const SecondaryIndexRegistry& r = **loaded;
  // The first argument selects edge targets when true and node targets when false. The lookup keys
  // on kind, label and key, so the equality and range indexes on "age" resolve to ids 3 and 4.
  ASSERT_NE(r.single_property(false, SecondaryIndexKind::Equality, 1, "age"), nullptr);
  EXPECT_EQ(r.single_property(false, SecondaryIndexKind::Equality, 1, "age")->index_id, 3u);
  EXPECT_EQ(r.single_property(false, SecondaryIndexKind::Range, 1, "age")->index_id, 4u);
  // Entry 6 is Failed yet is still found, so these lookups do not filter on state.
  EXPECT_EQ(r.single_property(true, SecondaryIndexKind::Equality, 1, "age")->index_id, 6u);
  EXPECT_EQ(r.single_property(false, SecondaryIndexKind::Equality, 2, "age"), nullptr);
  // field_indexes returns only compound field targets for the label and kind, here ids 9 and 5,
  // and none of the single-property entries.
  const auto compound = r.field_indexes(false, SecondaryIndexKind::Equality, 1);
  ASSERT_EQ(compound.size(), 2u);
  EXPECT_EQ(compound[0].index_id, 5u);  // sorted by index id
  EXPECT_EQ(compound[1].index_id, 9u);

  // A one-field compound declaration repeats the single-property one's identity.
  auto duplicated = entries;
  // Id 10 is new, but its target has the identity of entry 3 (node label 1, property "age"). load
  // therefore refuses the whole manifest and names the later target in the message.
  duplicated.push_back(node_fields(10, 1, {Field::property("age")}));
  auto refused = SecondaryIndexRegistry::load(duplicated);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "manifest error: duplicate secondary index declaration loaded from manifest: NodeFieldIndex { label_id: 1, "
            "fields: [Property { key: \"age\" }] }");
  // A compound target with no fields is refused with InvalidOperation rather than with a manifest
  // error.
  auto invalid = SecondaryIndexRegistry::load(std::vector{node_fields(1, 1, {})});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), ErrorKind::InvalidOperation);
}

TEST(IndexListing, OrderByLabelFieldsKindAndId) {
  std::vector<SecondaryIndexManifestEntry> entries{
      node_property(1, 2, "a"),
      node_property(2, 1, "b", SecondaryIndexKind::Range),
      node_property(3, 1, "b"),
      node_fields(4, 1, {Field::node_metadata(NodeMetadataField::Id)}),
      node_fields(5, 1, {Field::property("b"), Field::property("c")}),
      node_property(6, 1, "ab"),
  };
  // Traced: label 1 comes before label 2's id 1. Under label 1, 6 ("ab") comes first, then 3 and 2
  // (both "b", equality before range), then 5 ([b, c]), then 4 (metadata).
  std::sort(entries.begin(), entries.end(), property_index_declaration_less);
  std::vector<std::uint64_t> order;
  for (const auto& e : entries) order.push_back(e.index_id);
  // Label 1 first; "ab" < "b"; [b] before [b, c]; equality before range; metadata after properties.
  EXPECT_EQ(order, (std::vector<std::uint64_t>{6, 3, 2, 5, 4, 1}));
}

}  // namespace
}  // namespace velvaroot
