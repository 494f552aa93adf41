/*
 * Tests for the WAL op codec. They pin the exact encoded bytes of all eight op kinds and the
 * optional vector tail of a node body, round-trip random ops, and check the size limits on keys,
 * labels and property blobs on both the encode and the decode side. Every malformed body must fail
 * with its exact error text. Failed reads, truncated encodings and mutated encodings must end in
 * one of two engine error kinds, never a fault.
 */
#include "wal/wal_op.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "wal/wal_testing.hpp"

namespace velvaroot {
namespace {

using testing::Bytes;
using testing::concat;
using testing::le;

// The buffer starts empty, so the result is the body alone. A failed encode is recorded without
// stopping the test, and whatever was written is returned.
Bytes encode(const WalOp& op) {
  Bytes out;
  auto s = wal_encode_op(op, out);
  EXPECT_TRUE(s) << s.error().display();
  return out;
}

// Turns a decode into one comparable string: "ok" or the error's display text.
std::string decode_outcome(const Bytes& bytes) {
  auto r = wal_decode_op(bytes);
  return r ? "ok" : r.error().display();
}

// Node layout: tag 1, u64 id, u8 label count, then u32 labels, a u16-prefixed key, i64 created and
// updated times, an f32 weight, a u32-prefixed props blob and a vector flags byte. The record's
// seq has no field in this layout.
TEST(WalOpEncoding, ByteExactBodies) {
  NodeRecord node = testing::make_node(0x0102, {7}, "k");
  node.created_at = 5;
  node.updated_at = -1;
  node.weight = 1.5f;
  node.seq = 99;  // never logged

  EdgeRecord edge;
  edge.id = 1;
  edge.from = 2;
  edge.to = 3;
  edge.label_id = 4;
  edge.created_at = 5;
  edge.updated_at = 6;
  edge.weight = -2.0f;
  edge.valid_from = 7;
  edge.valid_to = 8;

  // The {1} written before this array in each case completes the u32 length 1 (01 00 00 00); 0x80
  // is the one blob byte.
  const Bytes empty_props = {0, 0, 0, 0x80};  // bytes32 length 1, MessagePack empty map
  struct Case {
    const char* name;
    WalOp op;
    Bytes expected;
  };
  // Worked values: updated_at -1 is all ones; weight 1.5 is 0x3FC00000 and -2.0 is 0xC0000000,
  // written low byte first; a delete time of -2 is ~1 in two's complement. Edges have no flags
  // byte and end with their two validity times.
  const Case cases[] = {
      {"node without vectors",
       WalOp(WalOp::Node{node}),
       concat({{1}, le(0x0102, 8), {1}, le(7, 4), {1, 0, 'k'}, le(5, 8), le(~0ull, 8), {0x00, 0x00, 0xC0, 0x3F},
               {1}, empty_props, {0}})},
      {"edge",
       WalOp(WalOp::Edge{edge}),
       concat({{2}, le(1, 8), le(2, 8), le(3, 8), le(4, 4), le(5, 8), le(6, 8), {0x00, 0x00, 0x00, 0xC0}, {1},
               empty_props, le(7, 8), le(8, 8)})},
      {"delete node", WalOp(WalOp::DeleteNode{9, -2}), concat({{3}, le(9, 8), le(~1ull, 8)})},
      {"delete edge", WalOp(WalOp::DeleteEdge{9, 3}), concat({{4}, le(9, 8), le(3, 8)})},
      {"ensure node label", WalOp(WalOp::EnsureNodeLabel{"Ab", 5}), concat({{5}, {2, 0, 'A', 'b'}, le(5, 4)})},
      {"ensure edge label", WalOp(WalOp::EnsureEdgeLabel{"x", 6}), concat({{6}, {1, 0, 'x'}, le(6, 4)})},
      {"begin batch", WalOp(WalOp::BeginAtomicBatch{10, 3}), concat({{7}, le(10, 8), le(3, 4)})},
      {"commit batch", WalOp(WalOp::CommitAtomicBatch{10, 3}), concat({{8}, le(10, 8), le(3, 4)})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode(c.op), c.expected) << c.name;
  }
  // 41 bytes + key + props form for a one-label node; 17 for deletes, 13 for markers.
  EXPECT_EQ(cases[0].expected.size(), 41u + 1 + 1);
  // A delete is tag, u64 id, and i64 = 17 bytes; a batch marker is tag, u64 and u32 = 13.
  EXPECT_EQ(cases[2].expected.size(), 17u);
  EXPECT_EQ(cases[6].expected.size(), 13u);
}

TEST(WalOpEncoding, NodeVectorsFlagsAndEmptyVectors) {
  NodeRecord node = testing::make_node(1, {1});
  // An empty dense vector still sets its flag bit, so the flags are 3 and the dense count is 0.
  // The decoded op must keep it as present but empty, distinct from absent.
  node.dense_vector = std::vector<float>{};
  node.sparse_vector = std::vector<SparseEntry>{{4, 0.5f}};
  const Bytes bytes = encode(WalOp(WalOp::Node{node}));
  // ... props, flags 3, dense count 0, sparse count 1, (4, 0.5)
  const Bytes tail = concat({{0x80, 3}, le(0, 4), le(1, 4), le(4, 4), {0, 0, 0, 0x3F}});
  ASSERT_GE(bytes.size(), tail.size());
  EXPECT_EQ(Bytes(bytes.end() - static_cast<std::ptrdiff_t>(tail.size()), bytes.end()), tail);
  auto back = wal_decode_op(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, WalOp(WalOp::Node{node}));
}

TEST(WalOpEncoding, RandomOpsRoundTripWithSeqZero) {
  const std::uint64_t seed = 20240611;
  testing::RandomOps gen(seed);
  Bytes scratch;
  for (int i = 0; i < 2000; ++i) {
    WalOp op = gen.next();
    // Seq is set before encoding and cleared on the original before comparing, because the body
    // carries no seq and decoding yields 0.
    if (auto* n = op.get_if<WalOp::Node>()) n->record.seq = 7;  // must not survive
    if (auto* e = op.get_if<WalOp::Edge>()) e->record.seq = 7;
    ASSERT_TRUE(wal_encode_op(op, scratch)) << "seed " << seed << " op " << i;
    auto back = wal_decode_op(scratch);
    ASSERT_TRUE(back) << "seed " << seed << " op " << i << ": " << back.error().display();
    if (auto* n = op.get_if<WalOp::Node>()) n->record.seq = 0;
    if (auto* e = op.get_if<WalOp::Edge>()) e->record.seq = 0;
    ASSERT_EQ(*back, op) << "seed " << seed << " op " << i;
  }
}

TEST(WalOpEncoding, NodeBodyEndingAfterPropsHasNoVectors) {
  Bytes bytes = encode(WalOp(WalOp::Node{testing::make_node(3, {2}, "key")}));
  ASSERT_EQ(bytes.back(), 0);  // vector_flags
  // Dropping the trailing zero flags byte leaves a body that ends right after its props. The
  // decoder accepts it as a node with neither vector.
  bytes.pop_back();
  auto back = wal_decode_op(bytes);
  ASSERT_TRUE(back);
  const auto& rec = back->get_if<WalOp::Node>()->record;
  EXPECT_EQ(rec.key, "key");
  EXPECT_FALSE(rec.dense_vector);
  EXPECT_FALSE(rec.sparse_vector);
}

TEST(WalOpEncoding, TextLimits) {
  // 65535 is the largest length a u16 prefix holds. One more byte is refused as a serialization
  // error, and the same limit refuses a 70000-byte label.
  NodeRecord node = testing::make_node(1, {1}, std::string(65535, 'k'));
  Bytes out;
  EXPECT_TRUE(wal_encode_op(WalOp(WalOp::Node{node}), out));
  node.key.push_back('k');
  auto refused = wal_encode_op(WalOp(WalOp::Node{node}), out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::SerializationError);
  EXPECT_EQ(refused.error().message(), "string too long: 65536 bytes (max 65535)");
  auto label = wal_encode_op(WalOp(WalOp::EnsureEdgeLabel{std::string(70000, 'x'), 1}), out);
  ASSERT_FALSE(label);
  EXPECT_EQ(label.error().message(), "string too long: 70000 bytes (max 65535)");
}

// A property map whose MessagePack form is exactly `size` bytes: one String value.
PropMap props_of_encoded_size(std::size_t size) {
  // fixmap(1) + fixstr "p"(2) + fixmap(1) + fixstr "String"(7) + str32 header(5) + text
  const std::size_t overhead = 1 + 2 + 1 + 7 + 5;
  // The text gets size - 16 bytes, so size must be at least 16. The sum is exact only when the
  // text needs MessagePack's five-byte str32 header, that is more than 65535 bytes, as in both
  // uses here.
  PropMap map;
  map.set("p", PropValue::string(std::string(size - overhead, 's')));
  return map;
}

TEST(WalOpEncoding, PropsBlobLimitOnBothSides) {
  NodeRecord node = testing::make_node(1, {1});
  node.props = props_of_encoded_size(kWalMaxBytesPayload);
  Bytes out;
  ASSERT_TRUE(wal_encode_op(WalOp(WalOp::Node{node}), out));
  // The empty key and the absence of vectors leave only the 41 fixed bytes around the blob.
  ASSERT_EQ(out.size(), 41 + kWalMaxBytesPayload);
  auto back = wal_decode_op(out);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->get_if<WalOp::Node>()->record.props, node.props);

  node.props = props_of_encoded_size(kWalMaxBytesPayload + 1);
  auto refused = wal_encode_op(WalOp(WalOp::Node{node}), out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::SerializationError);
  EXPECT_EQ(refused.error().message(), "bytes payload too large: 67108865 bytes (max 67108864)");

  // The decoder refuses the length before looking for the bytes.
  const Bytes edge = concat({{2}, le(1, 8), le(2, 8), le(3, 8), le(4, 4), le(5, 8), le(6, 8), le(0, 4),
                             le(kWalMaxBytesPayload + 1, 4)});
  // The edge ends with a length one over the limit and no blob bytes after it. The error names the
  // limit, not a missing-bytes EOF.
  EXPECT_EQ(decode_outcome(edge), "corrupt record: bytes payload too large: 67108865 (max 67108864)");
}

TEST(WalOpDecoding, MalformedBodies) {
  const Bytes node_head = concat({{1}, le(1, 8)});
  const Bytes node_after_labels = concat({node_head, {1}, le(3, 4)});
  // This is a complete node body up to its props (label 3, empty key, zero times, zero weight,
  // one-byte empty map) without the flags byte, so each case appends the part it damages.
  const Bytes node_no_vectors =
      concat({node_after_labels, {0, 0}, le(0, 8), le(0, 8), le(0, 4), le(1, 4), {0x80}});
  // The label-zero message is taken from NodeLabelSet itself, so this case follows that type's
  // wording.
  const std::string reserved = NodeLabelSet::from_ids(std::vector<LabelId>{0}).error().display();
  struct Case {
    const char* name;
    Bytes bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", {}, "corrupt record: unexpected EOF reading u8"},
      {"tag 0", {0}, "corrupt record: unknown op tag: 0"},
      {"tag 9", {9, 1, 2}, "corrupt record: unknown op tag: 9"},
      {"node short id", {1, 1, 2, 3}, "corrupt record: unexpected EOF reading u64"},
      {"node no label count", node_head, "corrupt record: unexpected EOF reading u8"},
      {"node zero labels", concat({node_head, {0}}), "corrupt record: node WAL label_count must be at least 1"},
      {"node eleven labels", concat({node_head, {11}}),
       "corrupt record: node WAL label_count 11 exceeds maximum 10"},
      {"node labels cut", concat({node_head, {2}, le(1, 4), {1}}), "corrupt record: unexpected EOF reading u32"},
      {"node labels repeated", concat({node_head, {2}, le(5, 4), le(5, 4)}),
       "corrupt record: node WAL label IDs must be sorted ascending and unique"},
      {"node labels descending", concat({node_head, {2}, le(6, 4), le(5, 4)}),
       "corrupt record: node WAL label IDs must be sorted ascending and unique"},
      {"node label zero", concat({node_head, {1}, le(0, 4)}),
       "corrupt record: invalid node WAL label set: " + reserved},
      {"node key length cut", concat({node_after_labels, {1}}), "corrupt record: unexpected EOF reading u16"},
      {"node key cut", concat({node_after_labels, {5, 0, 'a'}}), "corrupt record: unexpected EOF reading string"},
      {"node key not utf-8", concat({node_after_labels, {1, 0, 0xFF}}), "corrupt record: invalid UTF-8 in string"},
      {"node times cut", concat({node_after_labels, {0, 0}, le(0, 5)}), "corrupt record: unexpected EOF reading i64"},
      {"node weight cut", concat({node_after_labels, {0, 0}, le(0, 16), {0}}),
       "corrupt record: unexpected EOF reading f32"},
      {"node props length cut", concat({node_after_labels, {0, 0}, le(0, 20), {1}}),
       "corrupt record: unexpected EOF reading u32"},
      {"node props cut", concat({node_after_labels, {0, 0}, le(0, 20), le(4, 4), {0x80}}),
       "corrupt record: unexpected EOF reading bytes"},
      {"node props not a map", concat({node_after_labels, {0, 0}, le(0, 20), le(1, 4), {0x01}}),
       "serialization error: invalid type: integer `1`, expected a map"},
      {"node vector flags 4", concat({node_no_vectors, {4}}),
       "corrupt record: invalid vector flags on node WAL op: 0b00000100"},
      {"node dense count beyond data", concat({node_no_vectors, {1}, le(1000, 4), le(0, 8)}),
       "corrupt record: unexpected EOF reading f32"},
      {"node sparse pair cut", concat({node_no_vectors, {2}, le(2, 4), le(1, 4), le(0, 4), le(9, 4)}),
       "corrupt record: unexpected EOF reading f32"},
      {"node sparse count huge", concat({node_no_vectors, {2}, le(0xFFFFFFFF, 4)}),
       "corrupt record: unexpected EOF reading u32"},
      {"node trailing", concat({node_no_vectors, {0, 0}}), "corrupt record: unexpected trailing bytes in node WAL op"},
      {"edge short", concat({{2}, le(1, 8), le(2, 4)}), "corrupt record: unexpected EOF reading u64"},
      {"edge label cut", concat({{2}, le(1, 24), {1}}), "corrupt record: unexpected EOF reading u32"},
      {"edge validity cut", concat({{2}, le(0, 24), le(0, 4), le(0, 20), le(1, 4), {0x80}, le(0, 12)}),
       "corrupt record: unexpected EOF reading i64"},
      {"edge trailing", concat({{2}, le(0, 24), le(0, 4), le(0, 20), le(1, 4), {0x80}, le(0, 17)}),
       "corrupt record: unexpected trailing bytes in edge WAL op"},
      {"delete node 5 bytes", concat({{3}, le(0, 4)}), "corrupt record: unexpected EOF reading u64"},
      {"delete node 12 bytes", concat({{3}, le(0, 11)}), "corrupt record: unexpected EOF reading i64"},
      {"delete node 18 bytes", concat({{3}, le(0, 17)}),
       "corrupt record: unexpected trailing bytes in delete-node WAL op"},
      {"delete edge 18 bytes", concat({{4}, le(0, 17)}),
       "corrupt record: unexpected trailing bytes in delete-edge WAL op"},
      {"ensure node label id cut", concat({{5}, {1, 0, 'a'}, {1, 2}}), "corrupt record: unexpected EOF reading u32"},
      {"ensure node label trailing", concat({{5}, {1, 0, 'a'}, le(1, 5)}),
       "corrupt record: unexpected trailing bytes in ensure-node-label WAL op"},
      {"ensure edge label trailing", concat({{6}, {0, 0}, le(1, 5)}),
       "corrupt record: unexpected trailing bytes in ensure-edge-label WAL op"},
      {"begin 5 bytes", concat({{7}, le(0, 4)}), "corrupt record: unexpected EOF reading u64"},
      {"begin 10 bytes", concat({{7}, le(0, 9)}), "corrupt record: unexpected EOF reading u32"},
      {"begin 14 bytes", concat({{7}, le(0, 13)}),
       "corrupt record: unexpected trailing bytes in begin-atomic-batch WAL op"},
      {"commit 14 bytes", concat({{8}, le(0, 13)}),
       "corrupt record: unexpected trailing bytes in commit-atomic-batch WAL op"},
  };
  // The counts cases show a count read from the bytes never sizes an allocation. A dense count of
  // 1000 with 8 bytes left, and a sparse count of 0xFFFFFFFF, both end at the first missing value.
  for (const Case& c : cases) EXPECT_EQ(decode_outcome(c.bytes), c.expected) << c.name;
}

TEST(WalOpDecoding, ReadHelpersMoveToEndOnFailure) {
  const Bytes bytes = {1, 2, 3};
  WalDecodeCursor cur{bytes, 1};
  // With two bytes left, the u32 read fails and the cursor jumps to the end, so every later read
  // fails too.
  EXPECT_FALSE(wal_read_uint32(cur));
  EXPECT_EQ(cur.pos, bytes.size());
  WalDecodeCursor past{bytes, 10};  // a position beyond the length counts as the length
  EXPECT_EQ(past.remaining(), 0u);
  auto b = wal_read_byte(past);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "unexpected EOF reading u8");
}

// Every truncation and every single-byte change of valid encodings either decodes or fails with an
// engine error; under the sanitizers this also shows that no count read from the bytes drives an
// allocation or a read past the slice.
TEST(WalOpDecoding, MutatedEncodingsNeverFault) {
  const std::uint64_t seed = 77;
  testing::RandomOps gen(seed);
  std::mt19937_64& rng = gen.rng();
  for (int i = 0; i < 300; ++i) {
    const WalOp op = gen.next();
    const Bytes good = encode(op);
    for (std::size_t cut = 0; cut < good.size(); ++cut) {
      // Each strict prefix of the encoding is decoded, from zero bytes up to one short of the
      // whole.
      auto r = wal_decode_op(std::span(good).first(cut));
      // Only a node may stop early (right after its props, as a node without vectors).
      if (r) {
        // A node stops early only right after its props, so the decoded node can carry no dense
        // vector.
        ASSERT_TRUE(op.is<WalOp::Node>()) << "seed " << seed << " op " << i << " cut " << cut;
        EXPECT_FALSE(r->get_if<WalOp::Node>()->record.dense_vector);
      }
    }
    for (int m = 0; m < 20; ++m) {
      Bytes bad = good;
      // The random byte may equal the old one, so some mutated bodies still decode; only failures
      // are checked.
      bad[rng() % bad.size()] = static_cast<std::uint8_t>(rng());
      auto r = wal_decode_op(bad);
      if (!r) {
        // A failure may come from the body layout or from the MessagePack props, the two allowed
        // kinds.
        EXPECT_TRUE(r.error().kind() == ErrorKind::CorruptRecord ||
                    r.error().kind() == ErrorKind::SerializationError)
            << "seed " << seed;
      }
    }
  }
}

}  // namespace
}  // namespace velvaroot
