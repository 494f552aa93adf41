/*
 * Tests the node-side index writers: the key, label and timestamp payloads' exact little-endian
 * layouts, offsets and key-length limit. It also covers their refusals of input out of reader
 * order and reading entries back through the readers. A fault-injecting file system checks that
 * write_node_index_sidecars packs all three into segment.core with their identity, and that a
 * write failure surfaces as an IoError.
 */
#include "segment/node_index_components.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/file_io_fault.hpp"
#include "segment/component_digest.hpp"
#include "segment/component_writer.hpp"
#include "segment/index_component_readers.hpp"
#include "segment/index_testing.hpp"

namespace velvaroot {
namespace {

using segtest::Bytes;
using segtest::concat;
using segtest::encode_payload;
using segtest::le;
using segtest::refusal;

// Writes through encode_payload, so a refusal fails the calling test.
Bytes key_index(const std::vector<NodeKeyMembership>& entries) {
  return encode_payload([&](PayloadSink& s) { return write_key_index_payload(entries, s); });
}
Bytes label_index(const std::vector<LabelGroup>& groups) {
  return encode_payload([&](PayloadSink& s) { return write_label_index_payload(groups, s); });
}
Bytes timestamp_index(const std::vector<NodeTimeEntry>& entries) {
  return encode_payload([&](PayloadSink& s) { return write_timestamp_index_payload(entries, s); });
}

TEST(NodeIndexComponentsTest, SegmentWithoutNodesHasThreeZeroCounts) {
  // An empty payload is just its 8-byte zero count.
  EXPECT_EQ(key_index({}), le(0, 8));
  EXPECT_EQ(label_index({}), le(0, 8));
  EXPECT_EQ(timestamp_index({}), le(0, 8));
}

// A node (id 9, updated at -5) with labels 3 and 7 and key "k".
TEST(NodeIndexComponentsTest, NodeWithTwoLabelsIsIndexedUnderBoth) {
  const Bytes key = key_index({{3, "k", 9}, {7, "k", 9}});
  // Entries of 15 bytes each start after the two offsets: 8 + 16 = 24, then 39.
  EXPECT_EQ(key, concat({le(2, 8), le(24, 8), le(39, 8),                 //
                         le(3, 4), le(9, 8), le(1, 2), Bytes{'k'},       //
                         le(7, 4), le(9, 8), le(1, 2), Bytes{'k'}}));

  // Layout: count, then 16-byte entries (label u32, offset u64, count u32), then u64 ids. Two
  // entries put postings at 8 + 32 = 40, then 48.
  EXPECT_EQ(label_index({{3, {9}}, {7, {9}}}),
            concat({le(2, 8), le(3, 4), le(40, 8), le(1, 4), le(7, 4), le(48, 8), le(1, 4), le(9, 8), le(9, 8)}));

  // Each entry is label u32, time u64 (two's complement), node u64, with no offset table.
  EXPECT_EQ(timestamp_index({{-5, 3, 9}, {-5, 7, 9}}),
            concat({le(2, 8), le(3, 4), le(static_cast<std::uint64_t>(-5), 8), le(9, 8),  //
                    le(7, 4), le(static_cast<std::uint64_t>(-5), 8), le(9, 8)}));
}

TEST(NodeIndexComponentsTest, LabelPostingOffsetsFollowTheCounts) {
  const Bytes bytes = label_index({{1, {10, 11}}, {2, {12}}, {5, {}}});
  // Three 16-byte entries: postings start at 8 + 48 = 56; two ids later, 72; one more, 80.
  EXPECT_EQ(segtest::get_le(bytes, 12, 8), 56u);
  EXPECT_EQ(segtest::get_le(bytes, 28, 8), 72u);
  EXPECT_EQ(segtest::get_le(bytes, 44, 8), 80u);
  // Byte 52 is the third entry's count field (8 + 32 + 12): label 5 has no ids.
  EXPECT_EQ(segtest::get_le(bytes, 52, 4), 0u);
  EXPECT_EQ(bytes.size(), 80u);  // the last list (empty) ends at the payload end
}

TEST(NodeIndexComponentsTest, LongestKeyFitsItsLengthField) {
  const std::string longest(65535, 'x');
  const Bytes bytes = key_index({{1, longest, 4}});
  // Count plus one offset is 16 bytes; 4 + 8 + 2 + 65535 = 65549.
  ASSERT_EQ(bytes.size(), 16u + 65549u);
  // The length field is 12 bytes into the entry that starts at 16.
  EXPECT_EQ(segtest::get_le(bytes, 16 + 12, 2), 65535u);
  auto found = key_index_find(bytes, 1, longest);
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(*found, std::optional<NodeId>(4));

  // One byte more cannot be stored in the u16 length: refused instead of truncated.
  const std::vector<NodeKeyMembership> too_long{{1, std::string(65536, 'x'), 4}};
  EXPECT_EQ(refusal([&](PayloadSink& s) { return write_key_index_payload(too_long, s); }),
            "serialization error: node 4 key exceeds maximum length of 65535 bytes");
}

TEST(NodeIndexComponentsTest, WritersRefuseListsOutOfReaderOrder) {
  struct Case {
    const char* name;
    std::function<Status(PayloadSink&)> write;
    std::string expected;
  };
  const std::vector<NodeKeyMembership> keys_unordered{{1, "abc", 1}, {1, "ab", 2}};
  const std::vector<NodeKeyMembership> labels_unordered{{2, "a", 1}, {1, "b", 2}};
  const std::vector<NodeKeyMembership> duplicate_key{{1, "ab", 1}, {1, "ab", 2}};
  const std::vector<NodeKeyMembership> duplicate_bad_utf8{{1, "\xff", 1}, {1, "\xff", 2}};
  // The identical membership repeated is accepted, unlike two nodes sharing a key.
  const std::vector<NodeKeyMembership> exact_repeat{{1, "ab", 1}, {1, "ab", 1}};
  const std::vector<LabelGroup> groups_unordered{{4, {1}}, {4, {2}}};
  // The second 3 breaks strict ascent, so the refusal names id 3.
  const std::vector<LabelGroup> ids_unordered{{4, {1, 3, 3}}};
  const std::vector<NodeTimeEntry> times_unordered{{5, 1, 1}, {-5, 1, 2}};
  // Unlike key memberships, an exact repeat of a time entry is refused.
  const std::vector<NodeTimeEntry> times_repeated{{5, 1, 1}, {5, 1, 1}};
  const std::vector<Case> cases = {
      {"key bytes", [&](PayloadSink& s) { return write_key_index_payload(keys_unordered, s); },
       "invalid operation: key index entries are not in ascending (label, key) order at label 1 node 2"},
      {"key labels", [&](PayloadSink& s) { return write_key_index_payload(labels_unordered, s); },
       "invalid operation: key index entries are not in ascending (label, key) order at label 1 node 2"},
      {"duplicate key", [&](PayloadSink& s) { return write_key_index_payload(duplicate_key, s); },
       "invalid operation: duplicate live node key membership for label 1 and key 'ab'"},
      {"duplicate invalid utf8", [&](PayloadSink& s) { return write_key_index_payload(duplicate_bad_utf8, s); },
       "invalid operation: duplicate live node key membership for label 1 and key '<invalid utf8>'"},
      {"exact repeat", [&](PayloadSink& s) { return write_key_index_payload(exact_repeat, s); }, "ok"},
      {"label groups", [&](PayloadSink& s) { return write_label_index_payload(groups_unordered, s); },
       "invalid operation: label index groups are not in strictly ascending label order at label 4"},
      {"posting ids", [&](PayloadSink& s) { return write_label_index_payload(ids_unordered, s); },
       "invalid operation: label index postings of label 4 are not strictly ascending at id 3"},
      {"times", [&](PayloadSink& s) { return write_timestamp_index_payload(times_unordered, s); },
       "invalid operation: timestamp index entries are not in strictly ascending (label, updated_at, node id) "
       "order at label 1 node 2"},
      {"time repeat", [&](PayloadSink& s) { return write_timestamp_index_payload(times_repeated, s); },
       "invalid operation: timestamp index entries are not in strictly ascending (label, updated_at, node id) "
       "order at label 1 node 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(c.write), c.expected) << c.name;
  }
}

TEST(NodeIndexComponentsTest, TimestampEntriesReadBackInIndexOrder) {
  // Negative times sort before zero; equal times by node id.
  const std::vector<NodeTimeEntry> entries{{-1, 2, 8}, {0, 2, 3}, {0, 2, 4}, {7, 3, 1}};
  const Bytes bytes = timestamp_index(entries);
  // The payload's own count must equal the number of entries written.
  ASSERT_EQ(index_payload_count(bytes), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto e = time_index_entry_at(bytes, i);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (TimeIndexEntry{entries[i].label, entries[i].timestamp, entries[i].node_id}));
  }
}

class NodeIndexSidecarsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs_.create_dir(dir_, true)); }

  SegmentSourceDigests sources() const {
    SegmentSourceDigests d;
    // Each source group gets the digest of a distinct one-letter string.
    for (std::size_t g = 0; g < d.groups.size(); ++g) d.groups[g] = sha256_digest(std::string(1, char('a' + g)));
    return d;
  }

  FaultInjectingFileSystem fs_;
  std::string dir_ = "/db/segments/seg_0003.tmp";
};

TEST_F(NodeIndexSidecarsTest, PacksTheThreeComponentsWithTheirIdentity) {
  NodeIndexLists lists;
  lists.key_memberships = {{3, "k", 9}, {7, "k", 9}};
  lists.label_groups = {{3, {9}}, {7, {9}}};
  lists.time_entries = {{1, 3, 9}, {1, 7, 9}};
  auto container = PackedCoreContainer::create(fs_, dir_, 3);
  ASSERT_TRUE(container);
  ASSERT_TRUE(write_node_index_sidecars(*container, sources(), lists));
  auto records = std::move(*container).finish();
  ASSERT_TRUE(records) << records.error().display();
  ASSERT_EQ(records->size(), 4u);  // three components and the container

  auto core = fs_.durable_contents(dir_ + "/segment.core");
  ASSERT_TRUE(core);
  const struct {
    ComponentVariant kind;
    const char* build_name;
    Bytes payload;
  } expected[] = {
      {ComponentVariant::KeyIndex, "flush.key_index", key_index(lists.key_memberships)},
      {ComponentVariant::NodeLabelIndex, "flush.node_label_index", label_index(lists.label_groups)},
      {ComponentVariant::TimestampIndex, "flush.timestamp_index", timestamp_index(lists.time_entries)},
  };
  // The first three records are the components, in key, label, timestamp order.
  for (std::size_t i = 0; i < 3; ++i) {
    const SegmentComponentRecord& r = (*records)[i];
    SCOPED_TRACE(expected[i].build_name);
    EXPECT_EQ(r.kind, ComponentKind(expected[i].kind));
    EXPECT_EQ(r.build_fingerprint, semantic_fingerprint(expected[i].build_name, {}));
    ASSERT_EQ(r.dependencies.size(), 1u);
    // Each component depends only on source group 0.
    EXPECT_EQ(r.dependencies[0], ComponentDependency::source_group(0, sources().group(0)));
    const auto* range = r.handle.packed();
    ASSERT_NE(range, nullptr);
    // The packed offset counts from byte 192 of segment.core.
    const std::size_t start = 192 + range->offset;
    EXPECT_EQ(Bytes(core->begin() + start, core->begin() + start + range->len), expected[i].payload);
  }
}

TEST_F(NodeIndexSidecarsTest, WriteErrorEndsTheCall) {
  NodeIndexLists lists;
  lists.key_memberships = {{1, std::string(20000, 'k'), 1}};  // larger than the container's write buffer
  auto container = PackedCoreContainer::create(fs_, dir_, 3);
  ASSERT_TRUE(container);
  // Fails the first write. The oversized key forces a write during the call, not only at finish.
  fs_.inject(FileFault::on(FileOpKind::Write, 1));
  auto status = write_node_index_sidecars(*container, sources(), lists);
  ASSERT_FALSE(status);
  // The injected failure surfaces as an IoError rather than another kind.
  EXPECT_EQ(status.error().kind(), ErrorKind::IoError);
}

}  // namespace
}  // namespace velvaroot
