/*
 * Checks the node record and node metadata encoders and decoders byte for byte. Two helpers chain
 * a write: node_records encodes nodes given in any order and fills one RecordRef per node (id,
 * record offset, record length), then node_metadata consumes those refs and looks each id back up
 * to build the metadata payload, so node_records has to run first. Tests compare written bytes
 * with hand-built layouts, read records and rows back through the index, parse and row readers,
 * and damage valid payloads at fixed header and table offsets to pin each refusal message.
 */
#include "segment/node_record_components.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "segment/record_testing.hpp"

namespace velvaroot {
namespace {

using segtest::Bytes;
using segtest::concat;
using segtest::le;
using segtest::outcome;

// Largest u64; the two-pass cases use it to mean no such row, and the overflow cases feed it, or
// values near it, into counts and offsets.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Writes a NodeRecords payload of `nodes` (any order); fills `refs`.
Bytes node_records(std::vector<NodeRecord>& nodes, std::vector<RecordRef>& refs) {
  // Pointers into nodes, so the vector must not grow while the writer runs; the writer puts them
  // in unsigned id order itself, which is why callers may pass nodes unsorted.
  std::vector<const NodeRecord*> ptrs;
  for (const NodeRecord& n : nodes) ptrs.push_back(&n);
  Bytes out;
  VectorPayloadSink sink(out);
  // refs gets one entry per node in written order, holding id, record offset within the payload
  // and record length; node_metadata needs exactly these.
  auto s = write_node_records_payload(ptrs, sink, refs);
  // A failed write is recorded as a test failure, and the bytes written so far are still returned,
  // so later checks report on them.
  EXPECT_TRUE(s) << s.error().display();
  return out;
}

Bytes node_metadata(const std::vector<NodeRecord>& nodes, const std::vector<RecordRef>& refs) {
  // Keyed by id so the lookup lambda can answer the writer's per-ref queries; a repeated id keeps
  // the last node given.
  std::map<NodeId, const NodeRecord*> by_id;
  for (const NodeRecord& n : nodes) by_id[n.id] = &n;
  Bytes out;
  VectorPayloadSink sink(out);
  auto s = write_node_metadata_payload(
      refs,
      [&](NodeId id) -> const NodeRecord* {
        auto it = by_id.find(id);
        return it == by_id.end() ? nullptr : it->second;
      },
      sink);
  EXPECT_TRUE(s) << s.error().display();
  return out;
}

TEST(NodeRecords, EmptyPayloadIsTheCountZero) {
  std::vector<NodeRecord> none;
  std::vector<RecordRef> refs;
  // An empty payload is only the eight-byte zero count: no index entries and no records.
  EXPECT_EQ(node_records(none, refs), le(0, 8));
  EXPECT_TRUE(refs.empty());
}

TEST(NodeRecords, OneMinimalNodeByteExact) {
  std::vector<NodeRecord> nodes = {segtest::make_node(0x0102, {7})};
  nodes[0].created_at = 5;
  // -1 is stored as its two's-complement bit pattern, eight 0xff bytes, which the expected bytes
  // match by casting -1 to u64.
  nodes[0].updated_at = -1;
  nodes[0].weight = 1.5f;
  std::vector<RecordRef> refs;
  const Bytes payload = node_records(nodes, refs);
  // Record fields in order: label count byte, one u32 per token, u16 key length with no key bytes,
  // created and updated times as eight bytes each, weight bits, u32 block length and the one-byte
  // block; 1+4+2+8+8+4+4+1 = 32.
  const Bytes record = concat({{0x01}, le(7, 4), le(0, 2), le(5, 8), le(static_cast<std::uint64_t>(-1), 8),
                               le(segtest::f32_bits(1.5f), 4), le(1, 4), {0x80}});
  ASSERT_EQ(record.size(), 32u);
  // Count 1, one 16-byte index entry of id and offset, then the record; its offset 24 is 8 for the
  // count plus 16 for the single index entry.
  EXPECT_EQ(payload, concat({le(1, 8), le(0x0102, 8), le(24, 8), record}));
  EXPECT_EQ(refs, (std::vector<RecordRef>{{0x0102, 24, 32}}));
}

TEST(NodeRecords, OffsetsFollowRecordLengthsInUnsignedIdOrder) {
  // Bit 63 makes this id negative if read as signed, so its last place in refs shows that ids are
  // compared unsigned.
  const NodeId high = (std::uint64_t{1} << 63) + 5;
  std::vector<NodeRecord> nodes = {segtest::make_node(high, {1}, "kk"), segtest::make_node(7, {2, 3}, "k"),
                                   segtest::make_node(1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10})};
  nodes[1].props.set("p", PropValue::integer(3));
  std::vector<RecordRef> refs;
  const Bytes payload = node_records(nodes, refs);
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0].id, 1u);
  EXPECT_EQ(refs[1].id, 7u);
  EXPECT_EQ(refs[2].id, high);  // above 2^63 sorts last
  // The first record starts after the count and three 16-byte index entries: 8 + 48 = 56.
  EXPECT_EQ(refs[0].record_offset, 8u + 16 * 3);
  // 27 is a record with no tokens, no key and no block; the empty key adds 0 and the block adds 1,
  // giving 68.
  EXPECT_EQ(refs[0].record_length, 27u + 40 + 0 + 1);  // ten labels: 40 bytes of tokens
  // Records are packed with no gaps, each starting where the previous one ends, and the last one
  // ends the payload.
  EXPECT_EQ(refs[1].record_offset, refs[0].record_offset + refs[0].record_length);
  EXPECT_EQ(refs[2].record_offset, refs[1].record_offset + refs[1].record_length);
  EXPECT_EQ(payload.size(), refs[2].record_offset + refs[2].record_length);
  // The first byte of a record is its label count.
  EXPECT_EQ(payload[refs[0].record_offset], 10);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(record_index_id_at(payload, i).value(), refs[i].id);
    EXPECT_EQ(record_index_offset_at(payload, i).value(), refs[i].record_offset);
    // The lookup yields a result holding an optional hit; both layers must be set for a stored id,
    // and the hit carries the index position and record offset.
    auto hit = record_index_find(payload, refs[i].id);
    ASSERT_TRUE(hit && *hit);
    EXPECT_EQ(**hit, (RecordIndexHit{i, refs[i].record_offset}));
  }
  // An id that is not stored is a successful lookup with no hit, not an error.
  EXPECT_EQ(record_index_find(payload, 8).value(), std::nullopt);
  EXPECT_EQ(record_index_find(Bytes(7, 0), 1).value(), std::nullopt);  // shorter than a count: absent
}

TEST(NodeRecords, EncoderRefusals) {
  std::vector<std::uint8_t> buffer;
  // 65535 is the largest key a u16 length field can describe, so this key is still accepted.
  NodeRecord node = segtest::make_node(1, {1}, std::string(65535, 'k'));
  ASSERT_TRUE(encode_node_record(node, buffer));
  // 27 fixed bytes, 4 for the one token, 65535 key bytes and the one-byte block: 65567.
  EXPECT_EQ(buffer.size(), 27u + 4 + 65535 + 1);
  // One more byte takes the key past the u16 limit.
  node.key.push_back('k');
  EXPECT_EQ(outcome(encode_node_record(node, buffer)),
            "serialization error: node key exceeds maximum length of 65535 bytes");
  // A default label set would write a record that no reader accepts.
  NodeRecord unlabeled;
  EXPECT_EQ(outcome(encode_node_record(unlabeled, buffer)),
            "serialization error: node label set must contain at least one label");
  // Two versions of one id in one segment are refused, not stored.
  std::vector<NodeRecord> dup = {segtest::make_node(4, {1}), segtest::make_node(4, {2})};
  std::vector<const NodeRecord*> ptrs = {&dup[0], &dup[1]};
  Bytes out;
  VectorPayloadSink sink(out);
  std::vector<RecordRef> refs;
  // The order check trips on the second id 4, since equal ids are not strictly ascending.
  EXPECT_EQ(outcome(write_node_records_payload(ptrs, sink, refs)),
            "invalid operation: node records are not in strictly ascending id order at id 4");
}

TEST(NodeRecords, DecodeRoundTrip) {
  // Seeded generator, so the forty nodes come out the same on each run; their ids are multiples of
  // 977.
  segtest::RandomRecords gen(3);
  std::vector<NodeRecord> nodes;
  for (NodeId id = 1; id <= 40; ++id) nodes.push_back(gen.node(id * 977));
  std::vector<RecordRef> refs;
  const Bytes payload = node_records(nodes, refs);
  for (const NodeRecord& want : nodes) {
    // Each node is located through the payload's own index rather than through refs, so the index
    // and the records are checked together.
    auto hit = record_index_find(payload, want.id).value();
    ASSERT_TRUE(hit);
    // The id is passed in so decode errors can name the node; the decoded end offset must equal
    // the ref's offset plus length.
    auto got = node_record_decode(payload, hit->record_offset, want.id);
    ASSERT_TRUE(got) << got.error().display();
    NodeRecord expected = want;
    expected.seq = 0;  // lives in the metadata row
    EXPECT_EQ(got->record, expected);
    EXPECT_EQ(got->end_offset, refs[hit->position].record_offset + refs[hit->position].record_length);
  }
}

TEST(NodeRecords, DecodeRefusals) {
  // A record at offset 0 of its own buffer: C, tokens, K, key, times, weight, L, block.
  auto record = [](Bytes labels_part, Bytes key_part, Bytes block) {
    // Created time, updated time and weight are zero; the block length is taken from the block, so
    // only the part under test is wrong.
    return concat({labels_part, key_part, le(0, 8), le(0, 8), le(0, 4), le(block.size(), 4), block});
  };
  // A count byte and the tokens 3 then 9 make nine bytes; the key part is a u16 length of 1 and
  // one byte, so the key itself sits at offset 11.
  const Bytes ok_labels = concat({{2}, le(3, 4), le(9, 4)});
  const Bytes ok_key = concat({le(1, 2), {'k'}});
  struct Case {
    const char* name;
    Bytes bytes;
    std::string expected;
  };
  // Offsets in the messages follow from the nine-byte label part: in truncated tokens the second
  // u32 starts at 1+4 = 5 in a seven-byte buffer; in key past end the key spans [11, 11+40) of 12
  // bytes; with the three-byte key the block length sits at 32 and the block at 36, so a nine-byte
  // block needs [36, 45) of a 37-byte buffer. Eleven labels fail on the count byte before any
  // token is read.
  const Case cases[] = {
      {"valid", record(ok_labels, ok_key, {0x80}), "ok"},
      {"empty", {}, "corrupt record: u8 read at offset 0 exceeds data length 0"},
      {"no labels", record({0}, ok_key, {0x80}), "corrupt record: node record 5 has invalid label count 0"},
      {"eleven labels", concat({{11}, Bytes(44, 1)}), "corrupt record: node record 5 has invalid label count 11"},
      {"repeated token", record(concat({{2}, le(3, 4), le(3, 4)}), ok_key, {0x80}),
       "corrupt record: node record 5 label IDs must be sorted ascending and unique"},
      {"token zero", record(concat({{1}, le(0, 4)}), ok_key, {0x80}),
       "corrupt record: invalid label set on node record 5: invalid operation: node label token ID 0 is reserved"},
      {"truncated tokens", concat({{2}, le(3, 4), le(9, 2)}),
       "corrupt record: u32 read at offset 5 exceeds data length 7"},
      {"key past end", concat({ok_labels, le(40, 2), {'k'}}),
       "corrupt record: byte slice [11, 51) exceeds data length 12"},
      {"bad utf-8 key", record(ok_labels, concat({le(1, 2), {0xff}}), {0x80}),
       "corrupt record: invalid UTF-8 in node key at offset 11"},
      {"block past end", concat({ok_labels, ok_key, le(0, 8), le(0, 8), le(0, 4), le(9, 4), {0x80}}),
       "corrupt record: byte slice [36, 45) exceeds data length 37"},
      {"block not a map", record(ok_labels, ok_key, {0x01}),
       "corrupt record: node props decode at offset 36: invalid type: integer `1`, expected a map"},
  };
  for (const Case& c : cases) {
    // Decoded from offset 0 as node 5, the id every expected message names.
    auto r = node_record_decode(c.bytes, 0, 5);
    EXPECT_EQ(outcome(r), c.expected) << c.name;
  }
}

TEST(NodeLabelSetCheck, Refusals) {
  struct Case {
    std::vector<LabelId> tokens;
    std::string expected;
  };
  // A zero token is reported ahead of the order fault that {4, 0} also has, eleven sorted tokens
  // fail only on the limit of ten, and the largest u32 is an accepted token.
  const Case cases[] = {
      {{}, "invalid operation: node label set must contain at least one label"},
      {{0}, "invalid operation: node label token ID 0 is reserved"},
      {{4, 0}, "invalid operation: node label token ID 0 is reserved"},
      {{4, 4}, "invalid operation: node label IDs must be sorted ascending and unique"},
      {{4, 3}, "invalid operation: node label IDs must be sorted ascending and unique"},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, "invalid operation: node label set must contain at most 10 labels"},
      {{3, 4, 0xffffffff}, "ok"},
  };
  for (const Case& c : cases) {
    auto r = node_label_set_check(c.tokens);
    EXPECT_EQ(outcome(r), c.expected);
    // On success the checked set holds the same tokens in the same order as given.
    if (r) {
      EXPECT_EQ(std::vector<LabelId>(r->begin(), r->end()), c.tokens);
    }
  }
}

// ---- NodeMetadata --------------------------------------------------------------------------------------

TEST(NodeMetadata, EmptyFlushWritesFiftySixBytes) {
  std::vector<NodeRecord> none;
  const Bytes payload = node_metadata(none, {});
  // Header: count, fixed entry size 48 and label offset entry size 8 as u16s, four reserved bytes,
  // then fixed table offset F, label offset table offset O, label ID region offset G and label ID
  // count T. With no rows F and O both sit at 48, and the single terminal label offset of 0 puts G
  // at 56.
  EXPECT_EQ(payload, concat({le(0, 8), le(48, 2), le(8, 2), le(0, 4), le(48, 8), le(48, 8), le(56, 8), le(0, 8),
                             le(0, 8)}));
  auto table = NodeMetadataTable::parse(payload);
  ASSERT_TRUE(table && *table);
  EXPECT_EQ(**table, NodeMetadataTable{});
  // The count alone decides an empty table; nothing after it is looked at.
  EXPECT_EQ(NodeMetadataTable::parse(Bytes(8, 0)).value(), NodeMetadataTable{});
  // Fewer than eight bytes cannot hold the count, so the table is reported absent rather than
  // corrupt, down to an empty buffer.
  EXPECT_EQ(NodeMetadataTable::parse(Bytes(7, 0)).value(), std::nullopt);
  EXPECT_EQ(NodeMetadataTable::parse({}).value(), std::nullopt);
}

TEST(NodeMetadata, RowLayoutAndRoundTrip) {
  segtest::RandomRecords gen(5);
  std::vector<NodeRecord> nodes;
  // Every third id gets bit 63, which puts those rows after all others in unsigned order, so row
  // order follows refs and not creation order.
  for (NodeId id = 1; id <= 30; ++id) nodes.push_back(gen.node(id * 31 + (id % 3 == 0 ? std::uint64_t{1} << 63 : 0)));
  std::vector<RecordRef> refs;
  node_records(nodes, refs);
  const Bytes payload = node_metadata(nodes, refs);
  std::uint64_t total_labels = 0;
  for (const NodeRecord& n : nodes) total_labels += n.labels.count();
  // 48 header bytes + 48 per row + 8 per label offset, with one extra terminal entry, + 4 per
  // token: 56 + 56N + 4T.
  ASSERT_EQ(payload.size(), 56 + 56 * nodes.size() + 4 * total_labels);
  // O follows the header and fixed table; G follows the N + 1 label offsets.
  EXPECT_EQ(segtest::get_le(payload, 24, 8), 48 + 48 * nodes.size());
  EXPECT_EQ(segtest::get_le(payload, 32, 8), 56 + 56 * nodes.size());
  EXPECT_EQ(segtest::get_le(payload, 40, 8), total_labels);

  auto table = NodeMetadataTable::parse(payload).value();
  ASSERT_TRUE(table);
  std::map<NodeId, const NodeRecord*> by_id;
  for (const NodeRecord& n : nodes) by_id[n.id] = &n;
  // Rows are read by position, which follows refs order, so each row is matched to its node
  // through its id.
  for (std::uint64_t i = 0; i < refs.size(); ++i) {
    const NodeRecord& n = *by_id.at(refs[i].id);
    auto row = NodeMetadataTable::row(payload, *table, i);
    ASSERT_TRUE(row) << row.error().display();
    EXPECT_EQ(*row, (NodeMetadataRow{n.id, refs[i].record_offset, n.updated_at, n.seq, refs[i].record_length, n.labels,
                                     n.weight, static_cast<std::uint16_t>(n.key.size())}));
    // Field positions within the fixed row.
    const std::size_t r = 48 + 48 * i;
    // Seq is the eight bytes at row offset 34, and the six bytes after it, up to the 48-byte row
    // end, are zero.
    EXPECT_EQ(segtest::get_le(payload, r + 34, 8), n.seq);
    EXPECT_EQ(segtest::get_le(payload, r + 42, 6), 0u);
  }
  // The row at index count is refused as out of bounds.
  EXPECT_EQ(outcome(NodeMetadataTable::row(payload, *table, refs.size())),
            fmt::format("corrupt record: node metadata index {} out of bounds for count {}", refs.size(), refs.size()));
}

// The two-pass writer, for payloads held in memory, against the four-pass one: the same bytes and the same
// first error for the same rows, with the rows asked for twice each instead of four times.
TEST(NodeMetadata, TwoPassWriterGivesTheFourPassPayload) {
  segtest::RandomRecords gen(11);
  std::vector<NodeMetadataRow> rows;
  for (NodeId id = 1; id <= 40; ++id) {
    // Ids are multiples of 7, so row i belongs to node 7(i + 1): 126 for row 17, 91 for row 12.
    const NodeRecord n = gen.node(id * 7);
    // Record offsets and lengths are made up; the writers only copy them into rows.
    rows.push_back(NodeMetadataRow{n.id, 24 + 40 * id, n.updated_at, n.seq, 40, n.labels, n.weight,
                                   static_cast<std::uint16_t>(n.key.size())});
  }
  const std::vector<LabelId> ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};  // the most a node has
  // Row 3 carries the ten-label maximum, the widest label range a row can have.
  rows[3].labels = NodeLabelSet::from_ids(ten).value();
  struct Case {
    const char* name;
    std::uint64_t count;
    std::uint64_t failing_row;     // row_at(i) fails for this row (kMax: none)
    std::uint64_t unlabelled_row;  // this row has no labels (kMax: none)
    std::string expected;          // "ok" or the error
  };
  // In the earlier-of-both case row 12 lacks labels and row 30 fails, and both writers report row
  // 12, so the first fault in row order wins. A count of kMax must be caught as an offset overflow
  // before row 40 is asked for, since rows.at throws past the 40 built rows.
  const Case cases[] = {
      {"no rows", 0, kMax, kMax, "ok"},
      {"one row", 1, kMax, kMax, "ok"},
      {"every row", rows.size(), kMax, kMax, "ok"},
      {"a row without labels", rows.size(), kMax, 17, "corrupt record: node 126 metadata has no labels"},
      {"a row the source fails", rows.size(), 29, kMax, "corrupt record: row 29 unreadable"},
      {"the earlier of both", rows.size(), 30, 12, "corrupt record: node 91 metadata has no labels"},
      {"a count past the offsets", kMax, kMax, kMax, "corrupt record: node metadata offset overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t calls = 0;
    const std::function<Result<NodeMetadataRow>(std::uint64_t)> row_at =
        [&](std::uint64_t i) -> Result<NodeMetadataRow> {
      ++calls;
      if (i == c.failing_row) return fail(EngineError::corrupt_record(fmt::format("row {} unreadable", i)));
      NodeMetadataRow row = rows.at(i);
      // An empty label set is what the writers must refuse as a row with no labels.
      if (i == c.unlabelled_row) row.labels = NodeLabelSet();
      return row;
    };
    Bytes four;
    VectorPayloadSink four_sink(four);
    const std::string four_outcome = outcome(write_node_metadata_payload(c.count, row_at, four_sink));
    // Saves the four-pass call count and restarts the counter at zero for the two-pass writer.
    const std::uint64_t four_calls = std::exchange(calls, 0);
    Bytes two;
    VectorPayloadSink two_sink(two);
    const std::string two_outcome = outcome(write_node_metadata_payload_in_two_passes(c.count, row_at, two_sink));
    EXPECT_EQ(four_outcome, c.expected);
    EXPECT_EQ(two_outcome, c.expected);
    if (c.expected != "ok") continue;
    EXPECT_EQ(two, four);
    // The four-pass writer asks for each row four times, the two-pass one twice; no rows means no
    // calls.
    EXPECT_EQ(four_calls, 4 * c.count);
    EXPECT_EQ(calls, 2 * c.count);
  }
}

TEST(NodeMetadata, FlushLookupMissesAreCorruption) {
  std::vector<NodeRecord> nodes = {segtest::make_node(5, {1})};
  Bytes out;
  VectorPayloadSink sink(out);
  // A ref for id 5 that the lookup cannot find: the writer must stop with a corruption error
  // instead of writing a row.
  const std::vector<RecordRef> refs = {{5, 24, 32}};
  EXPECT_EQ(outcome(write_node_metadata_payload(refs, [](NodeId) -> const NodeRecord* { return nullptr; }, sink)),
            "corrupt record: node 5 not found for metadata");
}

// A valid three-row payload with 2, 1 and 3 labels (T = 6), to be damaged field by field.
Bytes three_row_metadata() {
  // Labels {1,2}, {3}, {4,5,6} give label offsets 0, 2, 3, 6 at O and the six tokens 1 to 6 as
  // u32s at G, which the damage cases patch directly.
  std::vector<NodeRecord> nodes = {segtest::make_node(10, {1, 2}), segtest::make_node(20, {3}),
                                   segtest::make_node(30, {4, 5, 6})};
  std::vector<RecordRef> refs;
  node_records(nodes, refs);
  return node_metadata(nodes, refs);
}

// Offsets in three_row_metadata(): O = 48 + 144 = 192, G = 56 + 168 = 224.
constexpr std::size_t kO = 192;
// Each label offset at kO is eight bytes, so kO + 8 is row 1's start and kO + 24 the terminal
// offset; tokens at kG are four bytes each.
constexpr std::size_t kG = 224;

TEST(NodeMetadata, ParseRefusals) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    std::string expected;
  };
  // The intact payload is 248 bytes. N = kMax/40 makes N*48 overflow; T = 2^62 makes 4T overflow;
  // F = kMax-10 wraps once the 144-byte table is added; F = 200 ends the table at 344; G = 228
  // ends the 24-byte region at 252; five rows need 240 bytes from 48, ending at 288.
  const Case cases[] = {
      {"intact", [](Bytes&) {}, "ok"},
      {"header cut to 40 bytes", [](Bytes& b) { b.resize(40); },
       "corrupt record: node metadata header length 40 is shorter than 48"},
      {"fixed entry size 56", [](Bytes& b) { segtest::patch_le(b, 8, 56, 2); },
       "corrupt record: unsupported node metadata fixed entry size 56, expected 48"},
      {"label offset entry size 4", [](Bytes& b) { segtest::patch_le(b, 10, 4, 2); },
       "corrupt record: unsupported node metadata label offset entry size 4, expected 8"},
      {"reserved is not checked", [](Bytes& b) { segtest::patch_le(b, 12, 0xdeadbeef, 4); }, "ok"},
      {"N * 48 overflows", [](Bytes& b) { segtest::patch_le(b, 0, kMax / 40, 8); },
       "corrupt record: node metadata fixed table overflow"},
      {"T at 2^62", [](Bytes& b) { segtest::patch_le(b, 40, std::uint64_t{1} << 62, 8); },
       "corrupt record: node metadata label ID region overflow"},
      {"F wraps", [](Bytes& b) { segtest::patch_le(b, 16, kMax - 10, 8); },
       "corrupt record: node metadata fixed table range overflow"},
      {"F past the end", [](Bytes& b) { segtest::patch_le(b, 16, 200, 8); },
       "corrupt record: node metadata fixed table exceeds payload length"},
      {"O past the end", [](Bytes& b) { segtest::patch_le(b, 24, b.size(), 8); },
       "corrupt record: node metadata label offset table exceeds payload length"},
      {"O wraps", [](Bytes& b) { segtest::patch_le(b, 24, kMax - 8, 8); },
       "corrupt record: node metadata label offset table range overflow"},
      {"G past the end", [](Bytes& b) { segtest::patch_le(b, 32, kG + 4, 8); },
       "corrupt record: node metadata label ID region exceeds payload length"},
      {"more rows than stored", [](Bytes& b) { segtest::patch_le(b, 0, 5, 8); },
       "corrupt record: node metadata fixed table exceeds payload length"},
      {"T above 10 N",
       [](Bytes& b) {
         // Room for 25 more tokens, so T = 31 fits the region and fails only on the limit of ten
         // per row, 30 for three rows.
         b.resize(b.size() + 4 * 25);
         segtest::patch_le(b, 40, 31, 8);
       },
       "corrupt record: node metadata label ID count 31 exceeds maximum 30"},
      {"first label offset 1", [](Bytes& b) { segtest::patch_le(b, kO, 1, 8); },
       "corrupt record: node metadata first label offset must be 0, got 1"},
      {"terminal offset off by one", [](Bytes& b) { segtest::patch_le(b, kO + 24, 5, 8); },
       "corrupt record: node metadata terminal label offset 5 does not match label ID count 6"},
  };
  // Parse checks only the first and terminal label offsets; the entries between are left to row
  // reads, as RowRefusals shows.
  for (const Case& c : cases) {
    // A fresh payload for each case, so no damage carries into the next case.
    Bytes bytes = three_row_metadata();
    c.damage(bytes);
    EXPECT_EQ(outcome(NodeMetadataTable::parse(bytes)), c.expected) << c.name;
  }
}

TEST(NodeMetadata, TenLabelsPerRowIsTheLimit) {
  // N = 1 with T = 10 is accepted; the row reads its ten labels.
  std::vector<NodeRecord> nodes = {segtest::make_node(1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10})};
  std::vector<RecordRef> refs;
  node_records(nodes, refs);
  Bytes payload = node_metadata(nodes, refs);
  auto table = NodeMetadataTable::parse(payload).value();
  ASSERT_TRUE(table);
  // The ten tokens read back from the region match the node's label set.
  EXPECT_EQ(NodeMetadataTable::row(payload, *table, 0).value().labels, nodes[0].labels);
  // T = 11 with room for it fails on the count.
  payload.resize(payload.size() + 4);
  // The terminal offset still says 10, yet the count limit is reported, so it is checked before
  // the terminal offset is compared with T.
  segtest::patch_le(payload, 40, 11, 8);
  EXPECT_EQ(outcome(NodeMetadataTable::parse(payload)),
            "corrupt record: node metadata label ID count 11 exceeds maximum 10");
}

TEST(NodeMetadata, RowRefusals) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    std::uint64_t row;
    std::string expected;
  };
  // Setting entry 2 to 2 gives row 1 the empty range [2, 2); kG + 4 is row 0's second token,
  // making its tokens 1, 1; kG + 8 is row 1's only token.
  const Case cases[] = {
      {"intact row 2", [](Bytes&) {}, 2, "ok"},
      {"offsets 0, 3, 2", 
       [](Bytes& b) {
         // Offsets 0, 3, 2, 6: row 1 spans entries 1 and 2, and its end 2 lies below its start 3.
         segtest::patch_le(b, kO + 8, 3, 8);
         segtest::patch_le(b, kO + 16, 2, 8);
       },
       1,
       "corrupt record: node metadata label offsets are not monotonic at row 1: 3 > 2"},
      {"empty label range", [](Bytes& b) { segtest::patch_le(b, kO + 16, 2, 8); }, 1,
       "corrupt record: node metadata row 1 has invalid label count 0"},
      {"repeated tokens", [](Bytes& b) { segtest::patch_le(b, kG + 4, 1, 4); }, 0,
       "corrupt record: node metadata label IDs must be sorted ascending and unique"},
      {"only token 0", [](Bytes& b) { segtest::patch_le(b, kG + 8, 0, 4); }, 1,
       "corrupt record: invalid node metadata label set: invalid operation: node label token ID 0 is reserved"},
  };
  // Each damaged payload still parses, since parse looks at neither middle offsets nor tokens;
  // only the row read fails.
  for (const Case& c : cases) {
    Bytes bytes = three_row_metadata();
    c.damage(bytes);
    auto table = NodeMetadataTable::parse(bytes);
    ASSERT_TRUE(table && *table) << c.name << ": " << outcome(table);
    EXPECT_EQ(outcome(NodeMetadataTable::row(bytes, **table, c.row)), c.expected) << c.name;
  }

  // Checks that a parsed payload cannot reach, against hand-made tables: eleven labels in one row, a label
  // end beyond T, a label range whose token address overflows, a row start that overflows.
  Bytes bytes = three_row_metadata();
  NodeMetadataTable table = NodeMetadataTable::parse(bytes).value().value();
  // Row 0 now spans labels [0, 13): with T set to 100 the end fits and the count of 13 exceeds
  // ten; with the real T of 6 the end check fails first.
  segtest::patch_le(bytes, kO + 8, 13, 8);
  NodeMetadataTable wide = table;
  wide.label_id_count = 100;
  EXPECT_EQ(outcome(NodeMetadataTable::row(bytes, wide, 0)),
            "corrupt record: node metadata row 0 has invalid label count 13");
  EXPECT_EQ(outcome(NodeMetadataTable::row(bytes, table, 0)),
            "corrupt record: node metadata label end 13 exceeds label ID count 6");
  segtest::patch_le(bytes, kO + 8, 2, 8);
  // Row 0 now spans [2^62, 2^62 + 2): two labels ending below a T of kMax, but the token address G
  // + 4 * 2^62 overflows.
  segtest::patch_le(bytes, kO, std::uint64_t{1} << 62, 8);
  segtest::patch_le(bytes, kO + 8, (std::uint64_t{1} << 62) + 2, 8);
  NodeMetadataTable huge = table;
  huge.label_id_count = kMax;
  EXPECT_EQ(outcome(NodeMetadataTable::row(bytes, huge, 0)), "corrupt record: node metadata label ID offset overflow");
  NodeMetadataTable far = table;
  // Row 2 would start at kMax - 50 + 96 and overflow; row 1 starts at kMax - 2, which fits, but
  // the eight-byte read there does not.
  far.fixed_table_offset = kMax - 50;
  EXPECT_EQ(outcome(NodeMetadataTable::row(bytes, far, 2)),
            "corrupt record: node metadata fixed entry offset overflow");
  EXPECT_EQ(outcome(NodeMetadataTable::row(bytes, far, 1)), "corrupt record: u64 offset overflow");
  // Row 0 starts 40 bytes before the end, so the fields before offset 34 fit and the eight-byte
  // seq read at size - 6 is the first to run out.
  far.fixed_table_offset = bytes.size() - 40;
  EXPECT_EQ(outcome(NodeMetadataTable::row(bytes, far, 0)),
            fmt::format("corrupt record: u64 read at offset {} exceeds data length {}", bytes.size() - 6,
                        bytes.size()));
}

}  // namespace
}  // namespace velvaroot
