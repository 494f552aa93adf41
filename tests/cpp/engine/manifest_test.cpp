/*
 * Checks the whole-manifest text form and the three files that hold it. The first tests pin the
 * exact pretty text, the top-level reading rules, where raw bytes are UTF-8 checked, the refusal
 * to write text the reader would refuse, segment directory names, and round trips of random and
 * mutated manifests. The fixture tests run load_manifest, write_manifest and
 * load_manifest_for_update on a fault-injecting file system. Loading tries manifest.current, then
 * manifest.tmp, then manifest.prev, printing one warning line for each copy passed over. Writing
 * keeps the replaced copy as manifest.prev, and a write stopped at any file operation, with or
 * without a crash, leaves the old or the new manifest whole.
 */
#include "engine/manifest/manifest.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/file_io_fault.hpp"
#include "engine/manifest/label_registry.hpp"

namespace velvaroot {
namespace {

// Database directory for every file test; expected paths and warnings spell it out as "/db".
constexpr const char* kDir = "/db";
using F = SecondaryIndexFieldManifest;

// Copies the characters of a text, unchanged, into bytes.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A small manifest that passes the catalogue check: one node label, one edge label, one policy, one index.
ManifestState small_manifest() {
  // Two names that differ only by case test the byte ordering of keys on output.
  ManifestState m = ManifestState::new_database();
  m.node_label_tokens = {{"b", 2}, {"B", 1}};
  m.edge_label_tokens = {{"KNOWS", 1}};
  m.next_node_label_id = 3;
  m.next_edge_label_id = 2;
  // HnswConfig{} is written as m 16 and ef_construction 200 in the expected text below.
  m.dense_vector = DenseVectorConfig{3, DenseMetric::Cosine, HnswConfig{}};
  m.prune_policies["old"] = PrunePolicy{1000, std::nullopt, "B"};
  m.next_wal_generation_id = 2;
  m.active_wal_generation_id = 1;
  m.pending_flush_epochs.push_back(FlushEpochMeta{1, 0, FlushEpochState::FrozenPendingFlush, std::nullopt});
  m.secondary_indexes.push_back(SecondaryIndexManifestEntry{
      1, SecondaryIndexTarget{SecondaryIndexTarget::NodeProperty{1, "age"}}, SecondaryIndexKind::Equality,
      SecondaryIndexState::Building, std::nullopt});
  m.next_secondary_index_id = 2;
  return m;
}

// Serializes a manifest that must be writable; a failure marks the test failed and yields an empty
// string.
std::string text_of(const ManifestState& m) {
  auto text = manifest_to_json(m);
  EXPECT_TRUE(text);
  return text ? *text : std::string();
}

TEST(ManifestTest, WritesTheExactPrettyText) {
  // Names in byte order ("B" before "a"-"z"), two spaces a level, no newline after the final brace.
  const std::string expected = R"({
  "version": 1,
  "label_token_schema_version": 1,
  "node_label_tokens": {
    "B": 1,
    "b": 2
  },
  "edge_label_tokens": {
    "KNOWS": 1
  },
  "next_node_label_id": 3,
  "next_edge_label_id": 2,
  "segments": [],
  "next_node_id": 1,
  "next_edge_id": 1,
  "dense_vector": {
    "dimension": 3,
    "metric": "Cosine",
    "hnsw": {
      "m": 16,
      "ef_construction": 200
    }
  },
  "prune_policies": {
    "old": {
      "max_age_ms": 1000,
      "max_weight": null,
      "label": "B"
    }
  },
  "next_engine_seq": 0,
  "next_wal_generation_id": 2,
  "active_wal_generation_id": 1,
  "pending_flush_epochs": [
    {
      "epoch_id": 1,
      "wal_generation_id": 0,
      "state": "FrozenPendingFlush",
      "segment_id": null
    }
  ],
  "secondary_indexes": [
    {
      "index_id": 1,
      "target": {
        "NodeProperty": {
          "label_id": 1,
          "prop_key": "age"
        }
      },
      "kind": "Equality",
      "state": "Building",
      "last_error": null
    }
  ],
  "next_secondary_index_id": 2,
  "schema_catalog_version": 1,
  "next_schema_id": 1,
  "node_schemas": [],
  "edge_schemas": []
})";
  EXPECT_EQ(text_of(small_manifest()), expected);
  // The exact text must also read back to the manifest it came from.
  auto back = parse_manifest_text(expected);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, small_manifest());
}

// Empty containers are written inline as [] and {}, a missing dense vector as null, and the text
// ends on its closing brace.
TEST(ManifestTest, EmptyManifestRoundTripsWithEmptyContainers) {
  const ManifestState m = ManifestState::new_database();
  const std::string text = text_of(m);
  EXPECT_NE(text.find("\"segments\": [],\n"), std::string::npos);
  EXPECT_NE(text.find("\"node_label_tokens\": {},\n"), std::string::npos);
  EXPECT_NE(text.find("\"dense_vector\": null,\n"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  auto back = parse_manifest_text(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

TEST(ManifestTest, TopLevelReadingRules) {
  // Only version, segments, next_node_id and next_edge_id are required.
  const std::string minimal = R"({"version":1,"segments":[],"next_node_id":5,"next_edge_id":6})";
  auto parsed = parse_manifest_text(minimal);
  ASSERT_TRUE(parsed) << parsed.error().display();
  ManifestState expected;  // every absent member takes its reader default
  expected.version = 1;
  expected.next_node_id = 5;
  expected.next_edge_id = 6;
  EXPECT_EQ(*parsed, expected);

  // Members in any order, unknown ones skipped, white space after the document allowed, a repeated name in
  // a name-keyed object keeps the later value.
  auto reordered = parse_manifest_text(
      R"({"next_edge_id":6,"future":{"a":[1,2]},"node_label_tokens":{"A":1,"A":2},"segments":[],)"
      R"("prune_policies":{"p":{"max_age_ms":1},"p":{}},"version":7,"next_node_id":5} )"
      "\r\n\t");
  ASSERT_TRUE(reordered) << reordered.error().display();
  EXPECT_EQ(reordered->version, 7u);
  // The repeated token name keeps its later id, 2, and the repeated policy name keeps {}, the
  // default.
  EXPECT_EQ(reordered->node_label_tokens, (LabelTokenNameMap{{"A", 2}}));
  EXPECT_EQ(reordered->prune_policies.at("p"), PrunePolicy{});

  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n", "EOF while parsing a value at line 2 column 0"},
      {R"({"version":1,"segments":[],"next_node_id":5})", "missing field `next_edge_id` at line 1 column 44"},
      {R"({"version":1,"version":1,"segments":[],"next_node_id":5,"next_edge_id":6})",
       "duplicate field `version` at line 1 column 23"},
      {minimal + "x", "trailing characters at line 1 column 61"},
      {minimal + "{}", "trailing characters at line 1 column 61"},
      {R"({"version":1,"segments":{},"next_node_id":5,"next_edge_id":6})",
       "invalid type: map, expected a sequence at line 1 column 24"},
      {R"({"version":1,"segments":[],"next_node_id":5,"next_edge_id":6,"node_label_tokens":{"A":4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 96"},
      {R"({"version":1,"segments":[],"next_node_id":5,"next_edge_id":6,"dense_vector":3})",
       "invalid type: integer `3`, expected struct DenseVectorConfig at line 1 column 77"},
      {"[1]", "invalid type: sequence, expected struct ManifestState at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = parse_manifest_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().display(), c.expected) << c.text;
  }
  // A dense_vector of null is no configuration.
  auto null_dense = parse_manifest_text(
      R"({"version":1,"segments":[],"next_node_id":5,"next_edge_id":6,"dense_vector":null})");
  ASSERT_TRUE(null_dense);
  EXPECT_FALSE(null_dense->dense_vector);
}

// parse_manifest_bytes reads raw bytes and checks UTF-8 only in text it decodes.
// parse_manifest_text gets the same bytes as a string, and wherever both check, they must fail
// alike.
TEST(ManifestTest, RawBytesAreCheckedForUtf8OnlyWhereDecoded) {
  const std::string head = R"({"version":1,"segments":[],"next_node_id":5,"next_edge_id":6,)";
  // Invalid bytes inside an unknown member's value: the byte reader skips them.
  const std::string in_unknown = head + "\"note\":\"\xff\"}";
  EXPECT_TRUE(parse_manifest_bytes(bytes_of(in_unknown)));
  // Inside a member name or a known string both readers refuse, at the same place.
  const std::string in_name = head + "\"node_label_tokens\":{\"\xff\":1}}";
  const std::string in_value = head + "\"prune_policies\":{\"p\":{\"label\":\"\xc3\"}}}";
  for (const std::string& text : {in_name, in_value}) {
    auto from_bytes = parse_manifest_bytes(bytes_of(text));
    auto from_text = parse_manifest_text(text);
    ASSERT_FALSE(from_bytes);
    ASSERT_FALSE(from_text);
    // The whole errors compare equal, so the message and the position agree.
    EXPECT_EQ(from_bytes.error(), from_text.error());
    EXPECT_EQ(from_bytes.error().message, "invalid unicode code point");
  }
}

// Serializing checks strings as the readers would: a policy name with an invalid byte fails with a
// manifest error whose display starts with the serialize message.
TEST(ManifestTest, RefusesToSerializeTextTheReadersWouldRefuse) {
  FaultInjectingFileSystem fs;
  ASSERT_TRUE(fs.create_dir(kDir, false));
  ManifestState m = ManifestState::new_database();
  m.prune_policies["bad\xff"] = PrunePolicy{1, std::nullopt, std::nullopt};
  auto text = manifest_to_json(m);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind(), ErrorKind::ManifestError);
  EXPECT_EQ(text.error().display().rfind("manifest error: serialize: string is not valid UTF-8", 0), 0u);
  // No file is touched.
  EXPECT_FALSE(write_manifest(fs, kDir, m));
  // Zero Open calls show that write_manifest failed before reaching the file system.
  EXPECT_EQ(fs.calls(FileOpKind::Open), 0u);
  EXPECT_FALSE(fs.live_contents("/db/manifest.tmp"));
}

// Segment numbers are padded to four digits; 10000 keeps all five.
TEST(ManifestTest, SegmentDirectoryNames) {
  EXPECT_EQ(segment_dir_path("/db", 0), "/db/segments/seg_0000");
  EXPECT_EQ(segment_dir_path("/db", 7), "/db/segments/seg_0007");
  EXPECT_EQ(segment_dir_path("/db", 9999), "/db/segments/seg_9999");
  EXPECT_EQ(segment_dir_path("/db", 10000), "/db/segments/seg_10000");
}

// Seeded random manifests must survive the text form unchanged.
TEST(ManifestTest, RandomManifestsRoundTrip) {
  // The seed comes from the random device and is attached to every failure by SCOPED_TRACE, so a
  // failing run can be reproduced with that seed.
  const unsigned seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  // Shifts a random 64-bit value right by 0 to 63 bits, so both small and large magnitudes appear;
  // a shift of 60 leaves at most 4 bits.
  const auto u64 = [&] { return rng() >> (rng() % 64); };
  // Names draw on quotes, backslashes, a tab, a control character and non-ASCII bytes, each with a
  // digit from 0 to 4 appended. This exercises escaping, and repeated names collide in maps.
  const auto name = [&] {
    static const std::vector<std::string> pool = {"A", "b", "Person", "\xc3\xa9t\xc3\xa9", "q\"uote", "back\\slash",
                                                  "tab\there", "ctl\x01", "z"};
    return pool[rng() % pool.size()] + std::to_string(rng() % 5);
  };
  // 200 rounds each build a manifest with every member set at random.
  for (int round = 0; round < 200; ++round) {
    ManifestState m;
    m.version = static_cast<std::uint32_t>(u64());
    m.label_token_schema_version = static_cast<std::uint32_t>(rng() % 3);
    for (int i = rng() % 4; i > 0; --i) m.node_label_tokens[name()] = static_cast<LabelId>(u64());
    for (int i = rng() % 4; i > 0; --i) m.edge_label_tokens[name()] = static_cast<LabelId>(u64());
    m.next_node_label_id = static_cast<LabelId>(u64());
    m.next_edge_label_id = static_cast<LabelId>(u64());
    for (int i = rng() % 3; i > 0; --i) {
      SegmentInfo s{u64(), u64(), u64(), static_cast<std::uint32_t>(u64()), {}};
      for (auto& b : s.segment_data_id) b = static_cast<std::uint8_t>(rng());
      m.segments.push_back(s);
    }
    m.next_node_id = u64();
    m.next_edge_id = u64();
    if (rng() % 2) {
      m.dense_vector = DenseVectorConfig{static_cast<std::uint32_t>(u64()), static_cast<DenseMetric>(rng() % 3),
                                         HnswConfig{static_cast<std::uint16_t>(rng()),
                                                    static_cast<std::uint16_t>(rng())}};
    }
    for (int i = rng() % 3; i > 0; --i) {
      PrunePolicy p;
      if (rng() % 2) p.max_age_ms = static_cast<std::int64_t>(rng());
      // Weights are random 32-bit patterns. Non-finite ones are left out, because they are written
      // as null and would not read back equal.
      if (rng() % 2) {
        const std::uint32_t bits = static_cast<std::uint32_t>(rng());
        float w;
        std::memcpy(&w, &bits, sizeof w);
        if (std::isfinite(w)) p.max_weight = w;
      }
      if (rng() % 2) p.label = name();
      m.prune_policies[name()] = p;
    }
    m.next_engine_seq = u64();
    m.next_wal_generation_id = u64();
    m.active_wal_generation_id = u64();
    for (int i = rng() % 3; i > 0; --i) {
      FlushEpochMeta e{u64(), u64(), static_cast<FlushEpochState>(rng() % 2), std::nullopt};
      if (rng() % 2) e.segment_id = u64();
      m.pending_flush_epochs.push_back(e);
    }
    for (int i = rng() % 3; i > 0; --i) {
      SecondaryIndexManifestEntry d;
      d.index_id = u64();
      d.kind = static_cast<SecondaryIndexKind>(rng() % 2);
      d.state = static_cast<SecondaryIndexState>(rng() % 3);
      if (rng() % 2) d.last_error = name();
      std::vector<SecondaryIndexFieldManifest> fields;
      for (int f = rng() % 4; f > 0; --f) {
        switch (rng() % 3) {
          case 0: fields.push_back(F::property(name())); break;
          case 1: fields.push_back(F::node_metadata(static_cast<NodeMetadataField>(rng() % 5))); break;
          default: fields.push_back(F::edge_metadata(static_cast<EdgeMetadataField>(rng() % 8)));
        }
      }
      const auto label = static_cast<LabelId>(u64());
      switch (rng() % 4) {
        case 0: d.target.target = SecondaryIndexTarget::NodeProperty{label, name()}; break;
        case 1: d.target.target = SecondaryIndexTarget::EdgeProperty{label, name()}; break;
        case 2: d.target.target = SecondaryIndexTarget::NodeFieldIndex{label, fields}; break;
        default: d.target.target = SecondaryIndexTarget::EdgeFieldIndex{label, fields};
      }
      m.secondary_indexes.push_back(d);
    }
    m.next_secondary_index_id = u64();
    m.schema_catalog_version = static_cast<std::uint32_t>(u64());
    m.next_schema_id = u64();
    if (rng() % 2) {
      NodeSchemaManifestEntry n;
      n.schema_id = u64();
      n.revision = u64();
      n.label_id = static_cast<LabelId>(u64());
      n.created_at_ms = static_cast<std::int64_t>(rng());
      n.updated_at_ms = static_cast<std::int64_t>(rng());
      // properties[name()] creates a default rule before an enum value is appended to it.
      if (rng() % 2) n.properties[name()].enum_values.push_back(PropValue::string(name()));
      if (rng() % 2) n.weight = NumericFieldSchemaManifestRule{SchemaNumericBoundManifest{PropValue::integer(-3)}, {}, false};
      m.node_schemas.push_back(n);
    }

    const std::string text = text_of(m);
    auto back = parse_manifest_text(text);
    ASSERT_TRUE(back) << back.error().display() << "\n" << text;
    // Parsing the written text must give the same manifest, and writing that again must give the
    // same text.
    EXPECT_EQ(*back, m) << text;
    EXPECT_EQ(text_of(*back), text);
  }
}

// Mutated manifest texts are refused or read, never misread into a crash: every refusal names a line.
TEST(ManifestTest, MutatedTextsAreRefusedCleanly) {
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  const std::string base = text_of(small_manifest());
  // Edit characters are JSON punctuation, digits, letters of the literals, white space, and one
  // byte that is invalid in UTF-8.
  static const std::string alphabet = "{}[],:\"\\0123456789-.eEnulltruefalse \n\xff";
  for (int round = 0; round < 2000; ++round) {
    std::string text = base;
    // One to four edits, each an insertion, a deletion or a replacement at a random position.
    for (int edits = 1 + rng() % 4; edits > 0; --edits) {
      // at may equal the size, so an insertion can append; deletion and replacement skip that
      // position.
      const std::size_t at = rng() % (text.size() + 1);
      switch (rng() % 3) {
        case 0: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        default: if (at < text.size()) text[at] = alphabet[rng() % alphabet.size()];
      }
    }
    // Texts that still parse are accepted; a refusal must carry a line of at least 1 and a
    // non-empty message.
    auto parsed = parse_manifest_bytes(bytes_of(text));
    if (!parsed) {
      EXPECT_GE(parsed.error().line, 1u);
      EXPECT_FALSE(parsed.error().message.empty());
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// Files

class ManifestFilesTest : public ::testing::Test {
 protected:
  // Each test starts with the database directory created.
  void SetUp() override { ASSERT_TRUE(fs_.create_dir(kDir, false)); }

  void put(std::string_view name, std::string_view text) {
    // Places the file as durable content, as if it had been written before the test.
    fs_.put_durable_file(join_path(kDir, name), bytes_of(text));
  }
  std::optional<std::string> live(std::string_view name) const {
    // Returns the contents the file system shows for the file now, as text, or nullopt when there
    // is none.
    auto b = fs_.live_contents(join_path(kDir, name));
    if (!b) return std::nullopt;
    return std::string(b->begin(), b->end());
  }

  // Loads with standard error captured; returns the manifest (or error) and the captured text.
  std::pair<Result<std::optional<LoadedManifest>>, std::string> load(
      UnusableManifest unusable = UnusableManifest::Stop) {
    ::testing::internal::CaptureStderr();
    // Stop is the default mode. Warnings go to standard error and are returned alongside the
    // result for comparison.
    auto loaded = load_manifest(fs_, kDir, unusable);
    return {std::move(loaded), ::testing::internal::GetCapturedStderr()};
  }

  // A new-database manifest told apart only by next_node_id, so the loaded copy can be identified
  // by that number.
  static ManifestState version(std::uint64_t next_node_id) {
    ManifestState m = ManifestState::new_database();
    m.next_node_id = next_node_id;
    return m;
  }

  FaultInjectingFileSystem fs_;
};

// With no manifest file, loading reports none and prints no warning, but the update reload refuses
// with "manifest missing".
TEST_F(ManifestFilesTest, NoFilesIsNoManifestAndNoWarning) {
  auto [loaded, err] = load();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  EXPECT_EQ(err, "");
  auto update = load_manifest_for_update(fs_, kDir, version(1), LabelTokenRegistry{}, 0);
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().display(), "manifest error: manifest missing");
}

// Each unparsable copy adds one warning naming its path and its parse error. A valid current is
// used silently, even with a corrupt tmp beside it. "{}" in manifest.tmp parses as JSON but lacks
// version.
TEST_F(ManifestFilesTest, CorruptCopiesAreSkippedWithOneWarningEach) {
  const std::string prev = text_of(version(30));
  const std::string tmp = text_of(version(20));
  struct Case {
    const char* what;
    std::optional<std::string> current, tmp, prev;
    std::uint64_t expected_next_node_id;
    ManifestSource source;
    std::string warnings;
  };
  const std::vector<Case> cases = {
      {"invalid current, no tmp", "{not json", std::nullopt, prev, 30, ManifestSource::Prev,
       "warning: corrupt manifest at /db/manifest.current: key must be a string at line 1 column 1\n"},
      {"empty current", "", std::nullopt, prev, 30, ManifestSource::Prev,
       "warning: corrupt manifest at /db/manifest.current: EOF while parsing a value at line 1 column 0\n"},
      {"corrupt current, valid tmp", "{", tmp, prev, 20, ManifestSource::Tmp,
       "warning: corrupt manifest at /db/manifest.current: EOF while parsing an object at line 1 column 1\n"},
      {"current and tmp corrupt", "[]", "{}", prev, 30, ManifestSource::Prev,
       "warning: corrupt manifest at /db/manifest.current: invalid type: sequence, expected struct ManifestState at "
       "line 1 column 0\n"
       "warning: corrupt manifest at /db/manifest.tmp: missing field `version` at line 1 column 2\n"},
      {"valid current beside a leftover tmp", text_of(version(10)), "{", prev, 10, ManifestSource::Current, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"manifest.current", "manifest.tmp", "manifest.prev"}) {
      // Files are cleared between cases; a missing file is not an error here.
      ignore_result(fs_.remove_file(join_path(kDir, name)), "the file may not exist yet");
    }
    if (c.current) put("manifest.current", *c.current);
    if (c.tmp) put("manifest.tmp", *c.tmp);
    if (c.prev) put("manifest.prev", *c.prev);
    auto [loaded, err] = load();
    ASSERT_TRUE(loaded) << loaded.error().display();
    ASSERT_TRUE(*loaded);
    EXPECT_EQ((*loaded)->manifest.next_node_id, c.expected_next_node_id);
    EXPECT_EQ((*loaded)->source, c.source);
    EXPECT_EQ(err, c.warnings);
  }
}

// In Stop mode only parse errors move on to the next copy. The whole file must be valid UTF-8,
// even where parse_manifest_bytes would skip the bytes, as with the unknown member above. So an
// invalid byte in an unknown member ends the load with an I/O error and no warning, and so does a
// catalogue refusal.
TEST_F(ManifestFilesTest, ErrorsAfterParsingStopTheSearch) {
  put("manifest.prev", text_of(version(30)));
  // Not UTF-8 as a whole: an I/O error, even though manifest.prev is valid.
  put("manifest.current", "{\"x\":\"\xff\"}");
  auto [not_utf8, err1] = load();
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().display(), "I/O error: stream did not contain valid UTF-8");
  EXPECT_EQ(err1, "");

  // Parses, but the catalogue check refuses it: that error, no fallback.
  ManifestState no_tokens = version(5);
  // A label_token_schema_version of 0 makes the catalogue check fail with the message below.
  no_tokens.label_token_schema_version = 0;
  put("manifest.current", text_of(no_tokens));
  auto [refused, err2] = load();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "manifest error: database manifest is missing label token schema; recreate the database");
  EXPECT_EQ(err2, "");

  // The schema catalogue load runs first and may change the manifest: next_schema_id missing reads as 0 and
  // is recomputed, and the changed flag tells open to write it back.
  put("manifest.current",
      R"({"version":1,"label_token_schema_version":1,"next_node_label_id":1,"next_edge_label_id":1,)"
      R"("segments":[],"next_node_id":1,"next_edge_id":1,"schema_catalog_version":1})");
  auto [normalised, err3] = load();
  ASSERT_TRUE(normalised && *normalised);
  EXPECT_EQ((*normalised)->manifest.next_schema_id, 1u);
  EXPECT_TRUE((*normalised)->schema_catalog_changed);
  // A complete manifest needs no change, so the flag stays clear.
  put("manifest.current", text_of(version(5)));
  auto [unchanged, err4] = load();
  ASSERT_TRUE(unchanged && *unchanged);
  EXPECT_FALSE((*unchanged)->schema_catalog_changed);
}

// Open passes over every copy that cannot be used, as the scrub does; a running engine's reload (above)
// stops instead.
TEST_F(ManifestFilesTest, OpenFallsBackPastEveryUnusableCopy) {
  ManifestState no_tokens = version(5);
  no_tokens.label_token_schema_version = 0;
  const std::string missing_tokens =
      "manifest error: database manifest is missing label token schema; recreate the database";
  struct Case {
    const char* what;
    std::string current;
    std::optional<std::string> tmp;
    std::uint64_t expected_next_node_id;
    ManifestSource source;
    std::string warnings;
  };
  const std::vector<Case> cases = {
      {"current not UTF-8", "{\"x\":\"\xff\"}", std::nullopt, 30, ManifestSource::Prev,
       "warning: unusable manifest at /db/manifest.current: I/O error: stream did not contain valid UTF-8\n"},
      {"current not UTF-8 outside any string", "\xfe{}", std::nullopt, 30, ManifestSource::Prev,
       "warning: unusable manifest at /db/manifest.current: I/O error: stream did not contain valid UTF-8\n"},
      {"current refused by the catalogue check", text_of(no_tokens), std::nullopt, 30, ManifestSource::Prev,
       "warning: unusable manifest at /db/manifest.current: " + missing_tokens + "\n"},
      {"current not UTF-8, tmp complete", "\xff", text_of(version(20)), 20, ManifestSource::Tmp,
       "warning: unusable manifest at /db/manifest.current: I/O error: stream did not contain valid UTF-8\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"manifest.current", "manifest.tmp", "manifest.prev"}) {
      ignore_result(fs_.remove_file(join_path(kDir, name)), "the file may not exist yet");
    }
    put("manifest.current", c.current);
    if (c.tmp) put("manifest.tmp", *c.tmp);
    put("manifest.prev", text_of(version(30)));
    auto [loaded, err] = load(UnusableManifest::FallBack);
    ASSERT_TRUE(loaded) << loaded.error().display();
    ASSERT_TRUE(*loaded);
    EXPECT_EQ((*loaded)->manifest.next_node_id, c.expected_next_node_id);
    EXPECT_EQ((*loaded)->source, c.source);
    EXPECT_EQ(err, c.warnings);
  }

  // A current manifest that cannot be read at all (here: a directory of that name) is passed over too.
  ignore_result(fs_.remove_file(join_path(kDir, "manifest.current")), "the file may not exist");
  ignore_result(fs_.remove_file(join_path(kDir, "manifest.tmp")), "the file may not exist");
  // A directory named manifest.current makes that copy unreadable.
  ASSERT_TRUE(fs_.create_dir(join_path(kDir, "manifest.current"), false));
  auto [past_dir, err_dir] = load(UnusableManifest::FallBack);
  ASSERT_TRUE(past_dir && *past_dir) << (past_dir ? "none" : past_dir.error().display());
  EXPECT_EQ((*past_dir)->source, ManifestSource::Prev);
  // Only the start of the I/O message is checked.
  EXPECT_NE(err_dir.find("warning: unusable manifest at /db/manifest.current: I/O error: "), std::string::npos);
  ASSERT_TRUE(fs_.remove_dir(join_path(kDir, "manifest.current")));

  // Nothing usable: the first copy's error, never "no manifest" (which would make a new database of it).
  ignore_result(fs_.remove_file(join_path(kDir, "manifest.prev")), "the file may not exist");
  // Both remaining copies are unusable and manifest.prev is gone; the error returned is current's,
  // and both warnings are printed.
  put("manifest.current", "\xff");
  put("manifest.tmp", text_of(no_tokens));
  auto [none, err_none] = load(UnusableManifest::FallBack);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "I/O error: stream did not contain valid UTF-8");
  EXPECT_EQ(err_none,
            "warning: unusable manifest at /db/manifest.current: I/O error: stream did not contain valid UTF-8\n"
            "warning: unusable manifest at /db/manifest.tmp: " + missing_tokens + "\n");
}

// The first write leaves no manifest.prev. Each later write moves the replaced manifest to
// manifest.prev, so after 10, 11 and 12, current holds 12, prev holds 11, and manifest.tmp is
// gone.
TEST_F(ManifestFilesTest, WritesReplaceCurrentAndKeepThePreviousCopy) {
  ASSERT_TRUE(write_manifest(fs_, kDir, version(10)));
  EXPECT_EQ(live("manifest.current"), text_of(version(10)));
  EXPECT_FALSE(live("manifest.prev"));
  ASSERT_TRUE(write_manifest(fs_, kDir, version(11)));
  ASSERT_TRUE(write_manifest(fs_, kDir, version(12)));
  EXPECT_EQ(live("manifest.current"), text_of(version(12)));
  EXPECT_EQ(live("manifest.prev"), text_of(version(11)));
  EXPECT_FALSE(live("manifest.tmp"));
  // All of it is durable once the write returns.
  fs_.simulate_crash();
  auto [loaded, err] = load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->manifest, version(12));
}

// With no manifest.current to replace, the write puts the new text in place and leaves the
// existing manifest.prev as it was.
TEST_F(ManifestFilesTest, WriteWithoutCurrentLeavesPrevUntouched) {
  put("manifest.prev", text_of(version(30)));
  ASSERT_TRUE(write_manifest(fs_, kDir, version(40)));
  EXPECT_EQ(live("manifest.prev"), text_of(version(30)));
  EXPECT_EQ(live("manifest.current"), text_of(version(40)));
}

// Reloading for update combines the disk copy with in-memory state. next_wal_generation_id comes
// out as 9, the disk value, over memory's 4; active_wal_generation_id keeps memory's 3 over disk's
// 2; next_node_id is disk's 5. next_node_label_id reads 2, one past the merged id 1.
TEST_F(ManifestFilesTest, UpdateReloadRaisesGenerationsAndMergesTokens) {
  ManifestState on_disk = version(5);
  on_disk.next_wal_generation_id = 9;
  on_disk.active_wal_generation_id = 2;
  ASSERT_TRUE(write_manifest(fs_, kDir, on_disk));
  ManifestState in_memory = version(1);
  in_memory.next_wal_generation_id = 4;
  in_memory.active_wal_generation_id = 3;
  LabelTokenRegistry registry;
  ASSERT_TRUE(register_node_label_token(registry, "Old", 1, true, 2));   // generation 2 <= bound 2: merged
  ASSERT_TRUE(register_node_label_token(registry, "New", 2, true, 3));   // in the active generation: left out
  ASSERT_TRUE(register_edge_label_token(registry, "Cat", 5, false, 0));  // no generation: left out
  auto updated = load_manifest_for_update(fs_, kDir, in_memory, registry, 3);
  ASSERT_TRUE(updated) << updated.error().display();
  EXPECT_EQ(updated->next_wal_generation_id, 9u);
  EXPECT_EQ(updated->active_wal_generation_id, 3u);
  EXPECT_EQ(updated->next_node_id, 5u);
  EXPECT_EQ(updated->node_label_tokens, (LabelTokenNameMap{{"Old", 1}}));
  EXPECT_TRUE(updated->edge_label_tokens.empty());
  EXPECT_EQ(updated->next_node_label_id, 2u);
  // With active generation 0 there is no bound: nothing the manifest lacks is merged.
  auto unbounded = load_manifest_for_update(fs_, kDir, in_memory, registry, 0);
  ASSERT_TRUE(unbounded);
  EXPECT_TRUE(unbounded->node_label_tokens.empty());
}

// The writer stopped at each step of the atomic write, with and without a crash right after: the
// manifest that can be loaded is always the old one or the new one, whole.
TEST_F(ManifestFilesTest, StoppingAtEveryStepLeavesOldOrNewWhole) {
  const ManifestState older = version(100);
  const ManifestState old = version(200);
  const ManifestState fresh = version(300);
  const FileOpKind kinds[] = {FileOpKind::Open,   FileOpKind::Write,  FileOpKind::Sync,   FileOpKind::Size,
                              FileOpKind::Remove, FileOpKind::Rename, FileOpKind::SyncDir};
  int stops = 0;
  for (const bool with_prev : {false, true}) {
    for (const FileOpKind kind : kinds) {
      for (std::uint64_t nth = 1;; ++nth) {
        for (const bool crash : {false, true}) {
          SCOPED_TRACE(::testing::Message() << "prev " << with_prev << " kind " << static_cast<int>(kind) << " nth "
                                            << nth << " crash " << crash);
          FaultInjectingFileSystem fs;
          ASSERT_TRUE(fs.create_dir(kDir, false));
          if (with_prev) {
            ASSERT_TRUE(write_manifest(fs, kDir, older));
          }
          ASSERT_TRUE(write_manifest(fs, kDir, old));
          // Calls made during setup are counted first, so nth counts only the calls made by the
          // faulted write.
          const std::uint64_t before = fs.calls(kind);
          FileFault fault = FileFault::on(kind, nth);
          if (kind == FileOpKind::Write) fault.torn_after(10);
          fs.inject(fault);
          const Status written = write_manifest(fs, kDir, fresh);
          // Fewer than nth calls means the fault never fired; the goto leaves both the crash loop
          // and the nth loop and moves to the next kind.
          if (fs.calls(kind) - before < nth) {
            // The write never reached this call: every stop of this kind has been tried.
            ASSERT_TRUE(written);
            goto next_kind;
          }
          // A status query that fails only counts the file as absent, so the write may still complete.
          if (kind != FileOpKind::Size) {
            EXPECT_FALSE(written);
          }
          fs.clear_faults();
          if (crash) fs.simulate_crash();
          ::testing::internal::CaptureStderr();
          auto loaded = load_manifest(fs, kDir);
          // No warning means no copy tried before the loaded one failed to parse.
          EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
          ASSERT_TRUE(loaded) << loaded.error().display();
          ASSERT_TRUE(*loaded);
          const ManifestState& got = (*loaded)->manifest;
          EXPECT_TRUE(got == old || got == fresh) << got.next_node_id;
          // A write that reports success must be the one in force; without a crash, a failed write
          // must leave the old one, and after a crash either one is allowed.
          if (written) {
            EXPECT_EQ(got, fresh);
          } else if (!crash) {
            if (kind == FileOpKind::Rename && nth == 2) {
              // manifest.current is gone and the failed write withdrew its text: the copy in force is the
              // one before it, as the error says, not a manifest.tmp that a retry would not expect.
              EXPECT_EQ(got, old);
              EXPECT_EQ((*loaded)->source, ManifestSource::Current);
              EXPECT_FALSE(fs.live_contents(std::string(kDir) + "/manifest.tmp"));
            } else if (kind == FileOpKind::SyncDir) {
              // The new manifest was in place but not durable: it is withdrawn, as the error says.
              EXPECT_EQ(got, old);
              EXPECT_EQ((*loaded)->source, ManifestSource::Current);
            } else {
              EXPECT_EQ(got, old);
            }
          }
          // And a following write still succeeds and wins.
          ASSERT_TRUE(write_manifest(fs, kDir, version(400)));
          auto after = load_manifest(fs, kDir);
          ASSERT_TRUE(after && *after);
          EXPECT_EQ((*after)->manifest, version(400));
          ++stops;
        }
      }
    next_kind:;
    }
  }
  // At least 20 stops must have run, so loops that end early are caught.
  EXPECT_GE(stops, 20);
}

// A write whose directory sync fails after the new manifest was renamed into place reports a failure; the
// manifest in force afterwards is the one the result describes, so that a caller that reloads the manifest
// to retry finds the state it kept, not one it was told was never written.
TEST_F(ManifestFilesTest, AFailedDirectorySyncLeavesTheManifestTheResultDescribes) {
  // Each case gives the faults, whether a manifest.current existed before, and the result the
  // write must report.
  struct Case {
    const char* name;
    std::vector<FileFault> faults;
    bool with_current;
    bool written;
  };
  // Renames of a write over an existing manifest.current: current to prev (1), tmp to current (2), and
  // the withdrawal prev to current (3).
  const std::vector<Case> cases = {
      {"sync fails once", {FileFault::on(FileOpKind::SyncDir)}, true, false},
      {"sync fails again after the withdrawal", {FileFault::on(FileOpKind::SyncDir, 1, 2)}, true, false},
      {"first manifest, sync fails", {FileFault::on(FileOpKind::SyncDir)}, false, false},
      {"withdrawal fails, sync then succeeds",
       {FileFault::on(FileOpKind::SyncDir), FileFault::on(FileOpKind::Rename, 3)},
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultInjectingFileSystem fs;
    ASSERT_TRUE(fs.create_dir(kDir, false));
    if (c.with_current) {
      ASSERT_TRUE(write_manifest(fs, kDir, version(1)));
    }
    for (const FileFault& fault : c.faults) fs.inject(fault);
    const Status written = write_manifest(fs, kDir, version(2));
    fs.clear_faults();
    // When the withdrawal rename fails, the new manifest stays in place, and the write reports
    // success once the directory sync then succeeds.
    EXPECT_EQ(static_cast<bool>(written), c.written);
    auto loaded = load_manifest(fs, kDir);
    ASSERT_TRUE(loaded) << loaded.error().display();
    // For a database's first manifest, a failed directory sync leaves no manifest to load at all.
    if (!c.written && !c.with_current) {
      EXPECT_FALSE(*loaded) << "a new database's first manifest was reported unwritten yet is in force";
    } else {
      ASSERT_TRUE(*loaded);
      EXPECT_EQ((*loaded)->manifest, c.written ? version(2) : version(1));
      EXPECT_EQ((*loaded)->source, ManifestSource::Current);
    }
    // What is in force is durable too, and the next write goes through.
    fs.simulate_crash();
    auto recovered = load_manifest(fs, kDir);
    ASSERT_TRUE(recovered);
    // After the crash, the same copy, or the same absence, must be found.
    EXPECT_EQ(recovered->has_value(), static_cast<bool>(*loaded));
    if (*recovered && *loaded) {
      EXPECT_EQ((*recovered)->manifest, (*loaded)->manifest);
    }
    // The next write must then succeed and be the one that loads.
    ASSERT_TRUE(write_manifest(fs, kDir, version(3)));
    auto after = load_manifest(fs, kDir);
    ASSERT_TRUE(after && *after);
    EXPECT_EQ((*after)->manifest, version(3));
  }
}

}  // namespace
}  // namespace velvaroot
