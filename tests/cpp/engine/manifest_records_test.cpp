/*
 * Checks the JSON reader and the pretty writer for single manifest records. Each reader refusal is
 * a message ending in "at line L column C" and is compared in full, as are several written texts,
 * which use two-space indentation and one member per line. Readers skip unknown members and fill
 * defaults for absent optional ones. They refuse duplicates, wrong types, out-of-range integers,
 * unknown variant names and broken strings. Writers emit every member, with absent values as null.
 * Round trips check that written text reads back to an equal record, and skipped values nest only
 * up to a depth limit.
 */
#include "engine/manifest/manifest_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace velvaroot {
namespace {

// Returns the reader's error text, or "accepted" when the text is read, so a text that should fail
// but passes shows up as a plain mismatch.
template <class Record>
std::string refusal(std::string_view text) {
  auto read = manifest_record_from_json<Record>(text);
  if (read) return "accepted";
  return read.error();
}

// Reads a record that must be accepted. A refusal fails the test and prints the text and the
// error, and a default record is returned so the caller can go on.
template <class Record>
Record accept(std::string_view text) {
  auto read = manifest_record_from_json<Record>(text);
  EXPECT_TRUE(read) << text << " -> " << (read ? "" : read.error());
  return read ? *read : Record{};
}

// Builds a JSON array of 0 to count-1, optionally ending with the raw element last: data_id(3,
// "7") gives "[0,1,2,7]" and data_id(0) gives "[]". It makes segment_data_id arrays of the wrong
// length or with a bad byte.
std::string data_id(std::size_t count, std::string_view last = "") {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + std::to_string(i);
  if (!last.empty()) out += std::string(count ? "," : "") + std::string(last);
  return out + "]";
}

struct RefusalCase {
  std::string text;
  std::string expected;
};

TEST(ManifestRecordsTest, SegmentInfoRefusalsNameTheFieldAndPosition) {
  // Text up to the opening of segment_data_id, so the columns below can be worked out from string
  // lengths.
  const std::string head = R"({"id":1,"node_count":2,"edge_count":3,"segment_data_id":)";
  // Columns follow from the built text. The 31-element array is refused at a column equal to the
  // text's length through its closing bracket. The byte 256 is refused at the length through its
  // last digit, one short of the bracket. The null is refused at head.size() plus 4, the end of
  // "null". A top-level array is refused at column 0.
  const std::vector<RefusalCase> cases = {
      {R"({"id":1,"id":2,"node_count":2,"edge_count":3})", "duplicate field `id` at line 1 column 13"},
      {R"({"id":1,"edge_count":3})", "missing field `node_count` at line 1 column 23"},
      // The first absent required field in declaration order is the one reported.
      {R"({"segment_format_version":10})", "missing field `id` at line 1 column 29"},
      {head + data_id(31) + "}",
       "invalid length 31, expected an array of length 32 at line 1 column " +
           std::to_string(head.size() + data_id(31).size())},
      {head + data_id(32, "7") + "}",
       "trailing characters at line 1 column " + std::to_string(head.size() + data_id(32).size())},
      {head + data_id(5, "256") + "}",
       "invalid value: integer `256`, expected u8 at line 1 column " +
           std::to_string(head.size() + data_id(5, "256").size() - 1)},
      {head + "null}",
       "invalid type: null, expected an array of length 32 at line 1 column " + std::to_string(head.size() + 4)},
      {R"({"id":"x","node_count":2,"edge_count":3})", "invalid type: string \"x\", expected u64 at line 1 column 9"},
      {R"({"id":-1,"node_count":2,"edge_count":3})", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {R"({"id":1.5,"node_count":2,"edge_count":3})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 9"},
      {R"({"id":1,"node_count":2,"edge_count":3,"segment_format_version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 73"},
      {"[1,2,3]", "invalid type: sequence, expected struct SegmentInfo at line 1 column 0"},
      {"{\n  \"id\": 1,\n  \"id\": 1\n}", "duplicate field `id` at line 3 column 7"},
      {R"({"id":1,"node_count":2,"edge_count":3,})", "trailing comma at line 1 column 38"},
      {R"({"id":1,"node_count":2,"edge_count":3})" " x", "trailing characters at line 1 column 39"},
      {R"({"id":1,"node_count":2,"edge_count":3,"extra":[1,{"a":)", "EOF while parsing a value at line 1 column 54"},
  };
  // Each text labels its own failure.
  for (const auto& c : cases) EXPECT_EQ(refusal<SegmentInfo>(c.text), c.expected) << c.text;
}

TEST(ManifestRecordsTest, SegmentInfoDefaultsAndUnknownMembers) {
  // An absent segment_format_version reads as 0, and an absent segment_data_id as a default-built
  // digest.
  const SegmentInfo bare = accept<SegmentInfo>(R"({"id":1,"node_count":2,"edge_count":3})");
  EXPECT_EQ(bare, (SegmentInfo{1, 2, 3, 0, Sha256Digest{}}));
  // Unknown members of any shape are skipped, wherever they stand and however often they repeat.
  const SegmentInfo with_unknown = accept<SegmentInfo>(
      R"({"x":{"deep":[1,[2,{"z":null}],"s\n"]},"id":1,"x":true,"node_count":2,"edge_count":3,"y":-1.5e3})");
  EXPECT_EQ(with_unknown, bare);

  // A record with every member set must survive writing and reading back.
  SegmentInfo full{7, 10, 20, 10, {}};
  for (std::size_t i = 0; i < full.segment_data_id.size(); ++i) {
    // Bytes 255 down to 224 are all distinct, so a dropped, moved or zeroed byte changes the
    // comparison.
    full.segment_data_id[i] = static_cast<std::uint8_t>(255 - i);
  }
  EXPECT_EQ(accept<SegmentInfo>(manifest_record_to_json(full)), full);
}

TEST(ManifestRecordsTest, SegmentInfoTextPutsEveryDataIdByteOnItsOwnLine) {
  SegmentInfo s{7, 1, 2, 10, {}};
  s.segment_data_id[0] = 255;
  std::string expected =
      "{\n"
      "  \"id\": 7,\n"
      "  \"node_count\": 1,\n"
      "  \"edge_count\": 2,\n"
      "  \"segment_format_version\": 10,\n"
      "  \"segment_data_id\": [\n"
      "    255";
  // After the first byte, 255, each of the other 31 zero bytes gets its own line, four spaces deep
  // inside the array.
  for (int i = 1; i < 32; ++i) expected += ",\n    0";
  expected += "\n  ]\n}";
  EXPECT_EQ(manifest_record_to_json(s), expected);
}

// segment_id may be absent, null or a number; absent and null both read as none, and none is
// written as null. state accepts a plain string or a one-member object whose value is null.
TEST(ManifestRecordsTest, FlushEpochMetaStatesAndOptionalSegment) {
  const FlushEpochMeta frozen =
      accept<FlushEpochMeta>(R"({"epoch_id":3,"wal_generation_id":4,"state":"FrozenPendingFlush"})");
  EXPECT_EQ(frozen, (FlushEpochMeta{3, 4, FlushEpochState::FrozenPendingFlush, std::nullopt}));
  // The tagged-object form of a unit variant reads the same as the string.
  const FlushEpochMeta published = accept<FlushEpochMeta>(
      R"({"epoch_id":3,"wal_generation_id":4,"state":{"PublishedPendingRetire":null},"segment_id":9})");
  EXPECT_EQ(published, (FlushEpochMeta{3, 4, FlushEpochState::PublishedPendingRetire, 9}));
  EXPECT_EQ(accept<FlushEpochMeta>(
                R"({"epoch_id":3,"wal_generation_id":4,"state":"FrozenPendingFlush","segment_id":null})"),
            frozen);
  EXPECT_EQ(accept<FlushEpochMeta>(manifest_record_to_json(published)), published);
  EXPECT_EQ(manifest_record_to_json(frozen),
            "{\n  \"epoch_id\": 3,\n  \"wal_generation_id\": 4,\n  \"state\": \"FrozenPendingFlush\",\n"
            "  \"segment_id\": null\n}");

  // Unknown names are refused with the list of valid ones, in either form. A variant object
  // holding a value other than null is refused as not a unit variant, and a bare integer is
  // refused as not an enum.
  const std::vector<RefusalCase> cases = {
      {R"({"epoch_id":3,"wal_generation_id":4,"state":"Published"})",
       "unknown variant `Published`, expected `FrozenPendingFlush` or `PublishedPendingRetire` at line 1 column 55"},
      {R"({"epoch_id":3,"wal_generation_id":4,"state":{"Published":null}})",
       "unknown variant `Published`, expected `FrozenPendingFlush` or `PublishedPendingRetire` at line 1 column 56"},
      {R"({"epoch_id":3,"wal_generation_id":4,"state":{"FrozenPendingFlush":1}})",
       "invalid type: integer `1`, expected unit variant at line 1 column 67"},
      {R"({"epoch_id":3,"wal_generation_id":4,"state":2})",
       "invalid type: integer `2`, expected enum FlushEpochState at line 1 column 45"},
      {R"({"epoch_id":3,"wal_generation_id":4})", "missing field `state` at line 1 column 36"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal<FlushEpochMeta>(c.text), c.expected) << c.text;
}

// An absent hnsw takes m 16 and ef_construction 200, but an hnsw of null is refused: absence and
// null differ here. Metric names must match case exactly, and m must fit in 16 bits, so 70000
// fails.
TEST(ManifestRecordsTest, DenseVectorConfigDefaultsAndRefusals) {
  EXPECT_EQ(accept<DenseVectorConfig>(R"({"dimension":4,"metric":"DotProduct"})"),
            (DenseVectorConfig{4, DenseMetric::DotProduct, HnswConfig{16, 200}}));
  // The readers do not judge the values: a zero dimension is read as it stands.
  EXPECT_EQ(accept<DenseVectorConfig>(R"({"dimension":0,"metric":"Cosine","hnsw":{"m":3,"ef_construction":2}})"),
            (DenseVectorConfig{0, DenseMetric::Cosine, HnswConfig{3, 2}}));
  const DenseVectorConfig config{128, DenseMetric::Euclidean, HnswConfig{32, 400}};
  EXPECT_EQ(manifest_record_to_json(config),
            "{\n  \"dimension\": 128,\n  \"metric\": \"Euclidean\",\n  \"hnsw\": {\n    \"m\": 32,\n"
            "    \"ef_construction\": 400\n  }\n}");
  EXPECT_EQ(accept<DenseVectorConfig>(manifest_record_to_json(config)), config);

  const std::vector<RefusalCase> cases = {
      {R"({"dimension":4,"metric":"cosine"})",
       "unknown variant `cosine`, expected one of `Cosine`, `Euclidean`, `DotProduct` at line 1 column 32"},
      {R"({"dimension":4,"metric":"Cosine","hnsw":{"ef_construction":2}})", "missing field `m` at line 1 column 61"},
      {R"({"dimension":4,"metric":"Cosine","hnsw":{"m":70000,"ef_construction":2}})",
       "invalid value: integer `70000`, expected u16 at line 1 column 50"},
      {R"({"dimension":4,"metric":"Cosine","hnsw":null})",
       "invalid type: null, expected struct HnswConfig at line 1 column 44"},
      {R"({"metric":"Cosine"})", "missing field `dimension` at line 1 column 19"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal<DenseVectorConfig>(c.text), c.expected) << c.text;
}

// Every member is optional, so "{}" reads as the default policy. An integer weight reads as a
// float, but an age must be a whole number within signed 64-bit range, so 1.5 and 2^63 both fail.
TEST(ManifestRecordsTest, PrunePolicyLimitsAndFloats) {
  EXPECT_EQ(accept<PrunePolicy>("{}"), PrunePolicy{});
  EXPECT_EQ(accept<PrunePolicy>(R"({"max_age_ms":-5,"max_weight":3,"label":"Person"})"),
            (PrunePolicy{-5, 3.0f, "Person"}));
  EXPECT_EQ(refusal<PrunePolicy>(R"({"max_age_ms":1.5})"),
            "invalid type: floating point `1.5`, expected i64 at line 1 column 17");
  EXPECT_EQ(refusal<PrunePolicy>(R"({"max_age_ms":9223372036854775808})"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 33");
  EXPECT_EQ(refusal<PrunePolicy>(R"({"label":5})"), "invalid type: integer `5`, expected a string at line 1 column 10");

  // A 32-bit weight is written as the shortest text that reads back to the same float.
  const PrunePolicy tenth{std::nullopt, 0.1f, std::nullopt};
  EXPECT_EQ(manifest_record_to_json(tenth), "{\n  \"max_age_ms\": null,\n  \"max_weight\": 0.1,\n  \"label\": null\n}");
  struct FloatCase {
    std::string text;
    float value;
    std::string written;
  };
  // Reading rounds to the nearest float, so 16777217 (2^24 + 1, not representable) becomes
  // 16777216. Whole values are written with ".0", very small and very large ones in exponent form,
  // with "+" on the positive exponent, and -0.0 keeps its sign.
  const std::vector<FloatCase> floats = {
      {"3", 3.0f, "3.0"},
      {"0.1", 0.1f, "0.1"},
      {"16777217", 16777216.0f, "16777216.0"},
      {"1e-7", 1e-7f, "1e-7"},
      {"3.4028235e38", std::numeric_limits<float>::max(), "3.4028235e+38"},
      {"-0.0", -0.0f, "-0.0"},
  };
  for (const auto& f : floats) {
    // Each text is read as a lone max_weight, checked, then written and read again.
    const PrunePolicy p = accept<PrunePolicy>(R"({"max_weight":)" + f.text + "}");
    ASSERT_TRUE(p.max_weight) << f.text;
    EXPECT_EQ(*p.max_weight, f.value) << f.text;
    const std::string text = manifest_record_to_json(p);
    // label follows max_weight in the written order, so the written value must end right at a
    // comma.
    EXPECT_NE(text.find("\"max_weight\": " + f.written + ","), std::string::npos) << text;
    EXPECT_EQ(accept<PrunePolicy>(text), p) << text;
  }
  // Beyond the float range a magnitude becomes infinite; not finite is written as null, which reads back
  // as a policy without a weight limit.
  const PrunePolicy huge = accept<PrunePolicy>(R"({"max_weight":1e39})");
  ASSERT_TRUE(huge.max_weight);
  EXPECT_TRUE(std::isinf(*huge.max_weight));
  // The round trip turns the infinite weight into no weight, so the result equals the default
  // policy, not huge.
  EXPECT_EQ(accept<PrunePolicy>(manifest_record_to_json(huge)), PrunePolicy{});
  // -1e-60 lies far below the smallest float magnitude and reads as zero.
  const PrunePolicy tiny = accept<PrunePolicy>(R"({"max_weight":-1e-60})");
  EXPECT_EQ(tiny.max_weight, -0.0f);
}

// Builds an index entry; unless given otherwise, kind is Equality, state is Ready and there is no
// last error.
SecondaryIndexManifestEntry entry(std::uint64_t id, SecondaryIndexTarget::Variant target,
                                  SecondaryIndexKind kind = SecondaryIndexKind::Equality,
                                  SecondaryIndexState state = SecondaryIndexState::Ready,
                                  std::optional<std::string> last_error = std::nullopt) {
  return {id, SecondaryIndexTarget{std::move(target)}, kind, state, std::move(last_error)};
}

// Each target shape must round trip. The property key holding a newline and a quote exercises
// escaping in both writer and reader.
TEST(ManifestRecordsTest, SecondaryIndexEntriesRoundTripEveryTargetAndField) {
  using F = SecondaryIndexFieldManifest;
  const std::vector<SecondaryIndexManifestEntry> entries = {
      entry(1, SecondaryIndexTarget::NodeProperty{3, "age"}),
      entry(2, SecondaryIndexTarget::EdgeProperty{4, "since\n\"q\""}, SecondaryIndexKind::Range,
            SecondaryIndexState::Failed, "boom"),
      entry(3,
            SecondaryIndexTarget::NodeFieldIndex{
                3, {F::property("name"), F::node_metadata(NodeMetadataField::CreatedAt),
                    F::node_metadata(NodeMetadataField::Key)}},
            SecondaryIndexKind::Range, SecondaryIndexState::Building),
      entry(4, SecondaryIndexTarget::EdgeFieldIndex{
                   4, {F::edge_metadata(EdgeMetadataField::ValidTo), F::property("w")}}),
      // An empty field list reads without complaint; the catalogue check refuses it later.
      entry(5, SecondaryIndexTarget::NodeFieldIndex{3, {}}),
  };
  for (const auto& e : entries) {
    // On failure the written text is printed to show what was read.
    EXPECT_EQ(accept<SecondaryIndexManifestEntry>(manifest_record_to_json(e)), e) << manifest_record_to_json(e);
  }
  // Pins the written form of a target: an object with one member, named after the variant, whose
  // value holds that variant's members.
  EXPECT_EQ(manifest_record_to_json(entries[0]),
            "{\n  \"index_id\": 1,\n  \"target\": {\n    \"NodeProperty\": {\n      \"label_id\": 3,\n"
            "      \"prop_key\": \"age\"\n    }\n  },\n  \"kind\": \"Equality\",\n  \"state\": \"Ready\",\n"
            "  \"last_error\": null\n}");
  // Unknown members inside a target body are skipped; a missing last_error reads as none.
  EXPECT_EQ(accept<SecondaryIndexManifestEntry>(
                R"({"index_id":1,"target":{"NodeProperty":{"note":[1],"label_id":3,"prop_key":"age"}},)"
                R"("kind":"Equality","state":{"Ready":null}})"),
            entries[0]);
}

// Variant and enum names are case sensitive. A target given as a bare name is refused, because
// each target variant carries members. A target object with another member after the variant body
// is refused at that member rather than skipped.
TEST(ManifestRecordsTest, SecondaryIndexEntryRefusals) {
  // Common ending for the texts whose target is under test.
  const std::string tail = R"(,"kind":"Equality","state":"Ready"})";
  const std::vector<RefusalCase> cases = {
      {R"({"index_id":1,"target":{"NodeProperty":{"label_id":3,"prop_key":"a"}},"kind":"equality","state":"Ready"})",
       "unknown variant `equality`, expected `Equality` or `Range` at line 1 column 87"},
      {R"({"index_id":1,"target":"NodeProperty")" + tail,
       "invalid type: unit variant, expected struct variant at line 1 column 37"},
      {R"({"index_id":1,"target":{"Other":{}})" + tail,
       "unknown variant `Other`, expected one of `NodeProperty`, `EdgeProperty`, `NodeFieldIndex`, `EdgeFieldIndex` at "
       "line 1 column 31"},
      {R"({"index_id":1,"target":{"NodeProperty":{"label_id":3}})" + tail,
       "missing field `prop_key` at line 1 column 53"},
      {R"({"index_id":1,"target":{"NodeFieldIndex":{"label_id":3,)"
       R"("fields":[{"NodeMetadata":{"field":"created_at"}}]}})" + tail,
       "unknown variant `created_at`, expected one of `Id`, `Key`, `Weight`, `CreatedAt`, `UpdatedAt` at line 1 "
       "column 102"},
      {R"({"index_id":1,"target":{"NodeProperty":{"label_id":3,"prop_key":"a"},"x":1})" + tail,
       "expected `}` at line 1 column 68"},
      {R"({"index_id":1,"target":{"NodeProperty":{"label_id":3,"prop_key":"a"}},"kind":"Equality"})",
       "missing field `state` at line 1 column 88"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal<SecondaryIndexManifestEntry>(c.text), c.expected) << c.text;
}

TEST(ManifestRecordsTest, SchemaEntriesKeepTheirRulesAndFillDefaults) {
  const NodeSchemaManifestEntry node = accept<NodeSchemaManifestEntry>(
      R"({"schema_id":2,"revision":1,"label_id":3,"created_at_ms":-1,"updated_at_ms":5,)"
      R"("properties":{"age":{"required":true,"types":["Int"],"enum_values":[{"Int":1},"Null"]}},)"
      R"("weight":{"min":{"value":{"Float":0.5},"inclusive":false},"finite":true},"future":[1]})");
  EXPECT_EQ(node.schema_id, 2u);
  EXPECT_EQ(node.label_id, 3u);
  EXPECT_EQ(node.created_at_ms, -1);
  ASSERT_EQ(node.properties.size(), 1u);
  const PropertySchemaManifestRule& age = node.properties.at("age");
  EXPECT_TRUE(age.required);
  EXPECT_TRUE(age.nullable);
  EXPECT_EQ(age.types, std::vector<SchemaValueType>{SchemaValueType::Int});
  EXPECT_EQ(age.enum_values, (std::vector<PropValue>{PropValue::integer(1), PropValue::null()}));
  ASSERT_TRUE(node.weight && node.weight->min);
  EXPECT_EQ(node.weight->min->value, PropValue::floating(0.5));
  EXPECT_FALSE(node.weight->min->inclusive);
  // Every key is written, absent values as null.
  const std::string text = manifest_record_to_json(node);
  for (const char* key : {"\"additional_properties\": \"Allow\"", "\"key\": null", "\"label_constraints\": null",
                          "\"string_min_bytes\": null", "\"numeric_min\": null", "\"dense_vector\": null",
                          "\"sparse_vector\": null", "\"max\": null", "\"finite\": true"}) {
    EXPECT_NE(text.find(key), std::string::npos) << key << "\n" << text;
  }
  // The unknown member that was read in is not written back out.
  EXPECT_EQ(text.find("future"), std::string::npos);
  // What is written reads back to the same entry (the defaults now present).
  const NodeSchemaManifestEntry again = accept<NodeSchemaManifestEntry>(manifest_record_to_json(node));
  EXPECT_EQ(manifest_record_to_json(again), manifest_record_to_json(node));

  // For an edge entry, an absent allow_self_loops is written as true. A label constraint given
  // only all_of is written with empty any_of and none_of, and an absent to is written as null.
  const EdgeSchemaManifestEntry edge = accept<EdgeSchemaManifestEntry>(
      R"({"schema_id":4,"revision":2,"label_id":1,"created_at_ms":0,"updated_at_ms":0,"from":{"all_of":[1]}})");
  const std::string edge_text = manifest_record_to_json(edge);
  EXPECT_NE(edge_text.find("\"allow_self_loops\": true"), std::string::npos) << edge_text;
  EXPECT_NE(edge_text.find("\"from\": {\n    \"all_of\": [\n      1\n    ],\n    \"any_of\": [],\n    \"none_of\": []\n  },\n"
                           "  \"to\": null"),
            std::string::npos)
      << edge_text;

  // created_at_ms is required, and a duplicate key is refused even when both values are null.
  EXPECT_EQ(refusal<NodeSchemaManifestEntry>(R"({"schema_id":2,"revision":1,"label_id":3,"updated_at_ms":5})"),
            "missing field `created_at_ms` at line 1 column 59");
  EXPECT_EQ(refusal<NodeSchemaManifestEntry>(
                R"({"schema_id":2,"revision":1,"label_id":3,"created_at_ms":0,"updated_at_ms":5,)"
                R"("key":null,"key":null})"),
            "duplicate field `key` at line 1 column 94");
}

TEST(ManifestRecordsTest, StringsDecodeEscapesAndRefuseBrokenText) {
  const PrunePolicy p = accept<PrunePolicy>(R"({"label":"a\u00e9\ud83d\ude00\/\t"})");
  // The escapes, including a surrogate pair, decode to raw UTF-8 bytes in the value.
  EXPECT_EQ(p.label, std::optional<std::string>("a\xc3\xa9\xf0\x9f\x98\x80/\t"));
  // Written back with raw UTF-8, escapes only where the form needs them.
  EXPECT_NE(manifest_record_to_json(p).find("\"label\": \"a\xc3\xa9\xf0\x9f\x98\x80/\\t\""), std::string::npos);

  // Refused: a high surrogate with no pair, an unknown escape, a raw newline inside a string, two
  // raw byte sequences that are not valid UTF-8, an unterminated string, a missing colon, an
  // unquoted key, and a number with a leading zero.
  const std::vector<RefusalCase> cases = {
      {R"({"label":"\ud83d"})", "lone leading surrogate in hex escape at line 1 column 16"},
      {R"({"label":"\x"})", "invalid escape at line 1 column 12"},
      {"{\"label\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"{\"label\":\"a\xff\"}", "invalid unicode code point at line 1 column 11"},
      {"{\"label\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 10"},
      {R"({"label":"abc)", "EOF while parsing a string at line 1 column 13"},
      {R"({"label" "x"})", "expected `:` at line 1 column 9"},
      {R"({label:1})", "key must be a string at line 1 column 1"},
      {R"({"max_age_ms":01})", "invalid number at line 1 column 15"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal<PrunePolicy>(c.text), c.expected) << c.text;
  // Strings inside a skipped member are not UTF-8 checked, only kept well-formed.
  EXPECT_EQ(accept<PrunePolicy>("{\"other\":\"\xff\"}"), PrunePolicy{});
}

TEST(ManifestRecordsTest, DeepNestingIsRefusedNotRecursed) {
  // Skipped values nest with an explicit stack: a hundred thousand levels end in a refusal, not a crash.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string text = R"({"x":)" + deep + "}";
  const std::string error = refusal<PrunePolicy>(text);
  // Only the prefix is checked, since the column depends on where the limit stops the scan; rfind
  // at 0 returning 0 means the error starts with that text.
  EXPECT_EQ(error.rfind("recursion limit exceeded at line 1 column ", 0), 0u) << error;
  // Within the limit it is skipped.
  const std::string ok = R"({"x":)" + std::string(1000, '[') + std::string(1000, ']') + "}";
  // The limit therefore lies somewhere between 1000 and 100000 levels.
  EXPECT_EQ(accept<PrunePolicy>(ok), PrunePolicy{});
}

}  // namespace
}  // namespace velvaroot
