/*
 * Tests the component writers. ComponentFileWriter streams one payload into its own file behind a
 * 192-byte identity header, and finish returns a SegmentComponentRecord for it.
 * PackedCoreContainer places several components at 8-byte-aligned offsets inside segment.core.
 * Each component is closed through begin_component and finish_component or added whole through
 * add_encoded_component, and finish appends a record for the container itself. The tests run on
 * FaultInjectingFileSystem, which counts calls, fails a chosen nth call of an operation kind and
 * keeps live and durable contents apart, so they can check what a crash would leave. The sidecar
 * name helpers and the wall clock are also checked.
 */
#include "segment/component_writer.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/file_io_fault.hpp"
#include "segment/component_identity.hpp"
#include "segment/record_components.hpp"

namespace velvaroot {
namespace {

using Bytes = std::vector<std::uint8_t>;
using V = ComponentVariant;

// Byte i is seed + 7i + i/256, truncated to 8 bits. The i/256 term stops the pattern repeating
// every 256 bytes: 7 × 256 is 0 mod 256, so byte 256 is seed + 1, not seed.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

class ComponentWriterTest : public ::testing::Test {
 protected:
  // Creating the fixture directory counts as one CreateDir call, which the bad-path test expects
  // to be the only one.
  void SetUp() override { ASSERT_TRUE(fs_.create_dir(dir_, true)); }

  // Checks a finished file against its record: header fields, digests and the payload bytes.
  void expect_file_matches(const SegmentComponentRecord& record, const Bytes& payload, std::uint64_t segment_id) {
    // The record must point at a file of its own, not a range inside a container.
    const auto* handle = record.handle.external();
    ASSERT_NE(handle, nullptr);
    // The writer syncs the file's bytes; its directory entry is made durable by whoever publishes it.
    const std::string path = join_path(dir_, handle->relative_path);
    // Syncs the parent directory so that durable_contents can see the file at all.
    ASSERT_TRUE(fs_.sync_dir(path.substr(0, path.find_last_of('/'))));
    auto file = fs_.durable_contents(path);
    ASSERT_TRUE(file) << "file not durable: " << handle->relative_path;
    // The file must be exactly the 192-byte header plus the payload, with nothing after it.
    ASSERT_EQ(file->size(), 192 + payload.size());
    EXPECT_EQ(Bytes(file->begin() + 192, file->end()), payload);
    auto header = ComponentIdentityHeader::parse(*file);
    ASSERT_TRUE(header) << header.error().display();
    EXPECT_EQ(header->kind, record.kind);
    EXPECT_EQ(header->segment_id, segment_id);
    EXPECT_EQ(header->segment_format_version, 10u);
    EXPECT_EQ(header->logical_format_version, 1u);
    EXPECT_EQ(header->created_generation, record.created_generation);
    EXPECT_EQ(header->payload_offset, 192u);
    EXPECT_EQ(header->payload_len, payload.size());
    // The payload digest covers the payload alone, never the header.
    EXPECT_EQ(header->payload_digest, sha256_digest(payload));
    EXPECT_EQ(header->dependency_digest, component_dependency_list_digest(record.dependencies));
    EXPECT_EQ(header->build_fingerprint, record.build_fingerprint);
    // Recomputes the component id from the segment id, kind, payload length and digest, dependency
    // digest and fingerprint. Changing any of these inputs must change the id.
    EXPECT_EQ(header->component_id,
              component_identity_digest({segment_id, record.kind, 1, payload.size(), sha256_digest(payload),
                                         header->dependency_digest, record.build_fingerprint}));
    EXPECT_EQ(record.component_id, header->component_id);
    EXPECT_EQ(record.payload_digest, header->payload_digest);
    EXPECT_EQ(record.dependency_digest, header->dependency_digest);
    EXPECT_EQ(record.payload_len, payload.size());
    EXPECT_EQ(handle->payload_offset, 192u);
    EXPECT_EQ(handle->payload_len, payload.size());
  }

  FaultInjectingFileSystem fs_;
  // Writers and containers in this fixture work inside this directory, and the fixture's SetUp
  // creates it.
  std::string dir_ = "/db/segments/seg_0007.tmp";
};

TEST_F(ComponentWriterTest, FileWriterRoundTripAcrossBufferBoundaries) {
  // An indexed kind, so the header must carry the index flag and index id 3.
  const ComponentKind kind = ComponentKind::indexed(V::NodePropertyEqualityIndex, 3);
  auto spec = ComponentFileSpec::for_kind(7, kind, *component_kind_fingerprint(kind));
  auto writer = ComponentFileWriter::create_in_dir(fs_, dir_, "secondary_indexes/node_prop_eq_3.dat", spec);
  ASSERT_TRUE(writer) << writer.error().display();
  // Small writes fill the buffer behind the header placeholder; one large write bypasses it.
  Bytes payload;
  // Sizes fall just below, at and above 8192, plus one 20000-byte write, for 44579 payload bytes
  // in all.
  for (std::size_t n : {1, 100, 7999, 93, 20000, 8192, 8191, 3}) {
    Bytes piece = pattern(n, static_cast<std::uint8_t>(n));
    ASSERT_TRUE(writer->write(piece));
    payload.insert(payload.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(writer->payload_len(), payload.size());
  const std::vector<ComponentDependency> deps = {ComponentDependency::source_group(2, Sha256Digest{})};
  // finish consumes the writer. The dependencies are stored in the record as given, and their
  // digest is written into the header.
  auto record = std::move(*writer).finish(deps);
  ASSERT_TRUE(record) << record.error().display();
  EXPECT_EQ(record->kind, kind);
  EXPECT_EQ(record->dependencies, deps);
  EXPECT_EQ(record->created_generation, 1u);
  EXPECT_EQ(record->trust_class, ComponentTrustClass::DerivedIndex);
  // This indexed kind is optional, falling back to SecondaryIndexFallback, and its trust class is
  // DerivedIndex.
  EXPECT_EQ(record->requirement, ComponentRequirement::optional_with(ComponentFallback::SecondaryIndexFallback));
  expect_file_matches(*record, payload, 7);
}

TEST_F(ComponentWriterTest, EmptyPayloadAndPayloadDigestIndependentOfHeader) {
  // Uses create with an explicit full path plus the relative name that the record keeps.
  auto write_one = [&](const std::string& rel, std::uint64_t segment_id, const Bytes& payload) {
    auto writer = ComponentFileWriter::create(fs_, join_path(dir_, rel), rel,
                                              ComponentFileSpec::for_kind(segment_id, V::DegreeDelta, 5));
    EXPECT_TRUE(writer);
    EXPECT_TRUE(writer->write(payload));
    return std::move(*writer).finish({}).value();
  };
  // An empty payload still yields a header-only file, and its digest is the SHA-256 of empty
  // input.
  const SegmentComponentRecord empty = write_one("degree_delta.dat", 7, {});
  expect_file_matches(empty, {}, 7);
  EXPECT_EQ(empty.payload_digest, sha256_digest(std::string_view()));

  const SegmentComponentRecord a = write_one("a.dat", 1, pattern(50, 1));
  const SegmentComponentRecord b = write_one("b.dat", 2, pattern(50, 1));
  // The payload digest depends only on the payload bytes, so equal payloads match across segments
  // 1 and 2. The component id also covers the segment id, so the ids differ.
  EXPECT_EQ(a.payload_digest, b.payload_digest);
  EXPECT_NE(a.component_id, b.component_id);
}

TEST_F(ComponentWriterTest, CreateRefusesBadPathsBeforeTouchingTheFileSystem) {
  // Rejects a parent escape, an absolute path, a trailing slash and an empty name, each with
  // ErrorKind::ManifestError and without any Open call.
  for (const char* rel : {"../escape.dat", "/abs.dat", "dir/", ""}) {
    auto writer = ComponentFileWriter::create_in_dir(fs_, dir_, rel, ComponentFileSpec::for_kind(1, V::DegreeDelta, 5));
    ASSERT_FALSE(writer) << rel;
    EXPECT_EQ(writer.error().kind(), ErrorKind::ManifestError);
  }
  EXPECT_EQ(fs_.calls(FileOpKind::Open), 0u);
  EXPECT_EQ(fs_.calls(FileOpKind::CreateDir), 1u);  // the fixture's own directory only
}

TEST_F(ComponentWriterTest, FailedWriteOrSyncIsReportedAndSticks) {
  struct Case {
    const char* what;
    FileFault fault;
  };
  // The first Write call flushes the payload buffer, the second writes the header, and the sync
  // follows.
  const Case cases[] = {
      {"buffer flush", FileFault::on(FileOpKind::Write, 1)},
      {"header write", FileFault::on(FileOpKind::Write, 2)},
      {"sync", FileFault::on(FileOpKind::Sync, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs_.clear_faults();
    auto writer = ComponentFileWriter::create(fs_, join_path(dir_, "x.dat"), "x.dat",
                                              ComponentFileSpec::for_kind(1, V::DegreeDelta, 5));
    ASSERT_TRUE(writer);
    fs_.inject(c.fault);
    Status status = writer->write(pattern(10000, 3));  // overflows the buffer: first Write call
    // A fault on a later call lets the write succeed and surfaces at finish. A fault on the flush
    // fails the write itself.
    if (status) {
      auto record = std::move(*writer).finish({});
      ASSERT_FALSE(record);
      EXPECT_EQ(record.error().kind(), ErrorKind::IoError);
    } else {
      EXPECT_EQ(status.error().kind(), ErrorKind::IoError);
      // The first failure sticks: nothing later can finish a file with a hole in it.
      auto again = writer->write(pattern(1, 1));
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), status.error());
      EXPECT_FALSE(std::move(*writer).finish({}));
    }
    // Whatever reached the disk, it carries no valid identity header.
    ASSERT_TRUE(fs_.sync_dir(dir_));
    auto durable = fs_.durable_contents(join_path(dir_, "x.dat"));
    if (durable) {
      EXPECT_FALSE(ComponentIdentityHeader::parse(*durable));
    }
  }
}

// The container's components must start on 8-byte boundaries, with zero padding between them, and
// records must refer back to the container.
TEST_F(ComponentWriterTest, PackedContainerAlignsComponentsAndNamesItself) {
  auto container = PackedCoreContainer::create(fs_, dir_, 7);
  ASSERT_TRUE(container) << container.error().display();
  struct Piece {
    ComponentKind kind;
    Bytes bytes;
  };
  // Offsets work out as follows: NodeRecords takes 0 to 13, the empty EdgeRecords starts at 16 and
  // takes no bytes, Tombstones also starts at 16, KeyIndex starts at 80 and ends at 9080, and
  // EdgeWeightIndex starts at 9080, which is already a multiple of 8.
  const std::vector<Piece> pieces = {
      {V::NodeRecords, pattern(13, 1)}, {V::EdgeRecords, {}}, {V::Tombstones, pattern(58, 2)},
      {V::KeyIndex, pattern(9000, 3)},  {V::EdgeWeightIndex, pattern(8, 4)},
  };
  std::vector<SegmentComponentRecord> closed;
  Bytes container_payload;
  for (const Piece& p : pieces) {
    auto writer = container->begin_component(p.kind, *component_kind_fingerprint(p.kind));
    ASSERT_TRUE(writer);
    // start() is the component's offset within the container payload, not within the file.
    EXPECT_EQ(writer->start() % 8, 0u);
    container_payload.resize(writer->start(), 0);  // zero padding up to the aligned start
    // Write in two parts to show the component digest spans calls.
    const std::size_t half = p.bytes.size() / 2;
    // The free function and the member write feed the same writer, and the component digest must
    // cover both calls.
    ASSERT_TRUE(packed_component_write(*writer, std::span(p.bytes).first(half)));
    ASSERT_TRUE(writer->write(std::span(p.bytes).subspan(half)));
    container_payload.insert(container_payload.end(), p.bytes.begin(), p.bytes.end());
    auto record = container->finish_component(std::move(*writer), {});
    ASSERT_TRUE(record);
    closed.push_back(*record);
  }
  EXPECT_EQ(container->payload_len(), container_payload.size());
  // Nothing is visible under segment.core until finish, which leaves no segment.core.tmp behind.
  EXPECT_FALSE(fs_.live_contents(join_path(dir_, "segment.core")));

  auto records = std::move(*container).finish();
  ASSERT_TRUE(records) << records.error().display();
  // One record per component in the order added, then the container's own record last.
  ASSERT_EQ(records->size(), pieces.size() + 1);
  const SegmentComponentRecord& core = records->back();
  EXPECT_EQ(core.kind, ComponentKind(V::PackedSegmentContainer));
  EXPECT_EQ(core.trust_class, ComponentTrustClass::AuxiliaryBlob);
  EXPECT_TRUE(core.requirement.is_required());
  // The container's fingerprint is semantic_fingerprint of its build name with an empty list.
  EXPECT_EQ(core.build_fingerprint, semantic_fingerprint("flush.packed_segment_container", {}));
  EXPECT_FALSE(fs_.live_contents(join_path(dir_, "segment.core.tmp")));
  expect_file_matches(core, container_payload, 7);

  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const SegmentComponentRecord& r = (*records)[i];
    SCOPED_TRACE(r.kind.text());
    EXPECT_EQ(r.kind, pieces[i].kind);
    const auto* range = r.handle.packed();
    ASSERT_NE(range, nullptr);
    // Each range names the container's component id, tying the packed component to the file that
    // holds it.
    EXPECT_EQ(range->container_component_id, core.component_id);
    EXPECT_EQ(range->offset, closed[i].handle.packed()->offset);
    EXPECT_EQ(Bytes(container_payload.begin() + range->offset, container_payload.begin() + range->offset + range->len),
              pieces[i].bytes);
    EXPECT_EQ(r.payload_digest, sha256_digest(pieces[i].bytes));
    // The id uses the range length and the piece's own digest, not the container's digest.
    EXPECT_EQ(r.component_id, component_identity_digest({7, r.kind, 1, range->len, sha256_digest(pieces[i].bytes),
                                                         component_dependency_list_digest({}), r.build_fingerprint}));
    EXPECT_EQ(r.trust_class, component_manifest_contract(r.kind).trust_class);
  }
  // 58 bytes of Tombstones at offset 16 end at 74; the next component starts at 80.
  EXPECT_EQ((*records)[2].handle.packed()->offset, 16u);
  EXPECT_EQ((*records)[3].handle.packed()->offset, 80u);
  // The full record set must pass the container check in Publish mode.
  EXPECT_TRUE(packed_core_container_check(*records, PackedContainerCheckMode::Publish));
}

// A payload encoded on another thread and added later must leave the container byte for byte as streaming
// it would, records included: the components of one container are written either way, in any mix.
TEST_F(ComponentWriterTest, EncodedComponentsMatchStreamedOnesByteForByte) {
  struct Piece {
    ComponentKind kind;
    Bytes bytes;
  };
  // Odd lengths put the next start off 8; 2.5 MiB spans three encoded chunks; one payload is empty.
  const std::vector<Piece> pieces = {
      {V::NodeRecords, pattern(13, 1)},
      {V::KeyIndex, pattern(EncodedPayload::kChunkBytes * 5 / 2 + 3, 2)},
      {V::NodeLabelIndex, {}},
      {V::EdgeTripleIndex, pattern(EncodedPayload::kChunkBytes, 3)},
      {V::EdgeWeightIndex, pattern(77, 4)},
  };
  // Both paths get the same dependency list, so any difference in the records comes from how the
  // bytes were added.
  const std::vector<ComponentDependency> dependencies{
      ComponentDependency::source_group(1, sha256_digest(std::string_view("group one")))};
  // Writes the pieces, adding those whose bit is set in `encoded_mask` through an encoded payload fed in
  // uneven parts.
  const auto build = [&](const std::string& dir, unsigned encoded_mask) {
    // Each build gets its own directory, so the streamed and mixed files can be compared side by
    // side.
    auto container = PackedCoreContainer::create(fs_, dir, 7);
    EXPECT_TRUE(container);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const Piece& p = pieces[i];
      const std::uint64_t fingerprint = *component_kind_fingerprint(p.kind);
      // Bit i of the mask sends piece i through EncodedPayload; otherwise the piece is streamed.
      if ((encoded_mask >> i) & 1u) {
        EncodedPayload payload;
        // Step sizes grow 1, 8, 29, 92, 281 and so on (step × 3 + 5), so the writes cut across
        // chunk boundaries at uneven points.
        for (std::size_t at = 0, step = 1; at < p.bytes.size(); at += step, step = step * 3 + 5) {
          EXPECT_TRUE(payload.write(std::span(p.bytes).subspan(at, std::min(step, p.bytes.size() - at))));
        }
        // Sealed before size, digest, chunks or add_encoded_component are used.
        payload.seal();
        EXPECT_EQ(payload.size(), p.bytes.size());
        EXPECT_EQ(payload.digest(), sha256_digest(p.bytes));
        // Every chunk but the last must be full; only the last may be short.
        for (std::size_t c = 0; c + 1 < payload.chunks().size(); ++c) {
          EXPECT_EQ(payload.chunks()[c].size(), EncodedPayload::kChunkBytes);
        }
        EXPECT_TRUE(container->add_encoded_component(p.kind, fingerprint, payload, dependencies));
      } else {
        auto writer = container->begin_component(p.kind, fingerprint);
        EXPECT_TRUE(writer);
        EXPECT_TRUE(writer->write(p.bytes));
        EXPECT_TRUE(container->finish_component(std::move(*writer), dependencies));
      }
    }
    auto records = std::move(*container).finish();
    EXPECT_TRUE(records) << records.error().display();
    // On failure, the records are returned as an empty vector, so the caller's size assertions
    // catch it.
    return std::pair(fs_.durable_contents(join_path(dir, "segment.core")),
                     records ? *records : std::vector<SegmentComponentRecord>{});
  };
  // All pieces streamed; this is the reference each mask is compared against.
  const auto streamed = build("/db/streamed", 0);
  ASSERT_TRUE(streamed.first);
  ASSERT_EQ(streamed.second.size(), pieces.size() + 1);
  // All pieces encoded, then two alternating mixes; 0b01010 encodes only KeyIndex and
  // EdgeTripleIndex.
  for (const unsigned mask : {0b11111u, 0b01010u, 0b10101u}) {
    SCOPED_TRACE(mask);
    const auto mixed = build("/db/mixed_" + std::to_string(mask), mask);
    ASSERT_TRUE(mixed.first);
    EXPECT_TRUE(*mixed.first == *streamed.first) << "segment.core bytes differ";
    ASSERT_EQ(mixed.second.size(), streamed.second.size());
    for (std::size_t i = 0; i < streamed.second.size(); ++i) {
      const SegmentComponentRecord& want = streamed.second[i];
      const SegmentComponentRecord& got = mixed.second[i];
      EXPECT_EQ(got.kind, want.kind) << i;
      // Equal handles mean equal offsets and lengths, so padding must match on both paths.
      EXPECT_EQ(got.handle, want.handle) << i;
      EXPECT_EQ(got.component_id, want.component_id) << i;
      EXPECT_EQ(got.payload_digest, want.payload_digest) << i;
      EXPECT_EQ(got.dependency_digest, want.dependency_digest) << i;
      EXPECT_EQ(got.payload_len, want.payload_len) << i;
      EXPECT_TRUE(got == want) << i;
    }
  }
}

// Large containers are hashed and written by threads of their own, a MiB at a time: every layout of
// component boundaries against those pieces (a component ending exactly on one, an empty component right
// after padding, payloads added whole between streamed ones) must give the same bytes and
// digests as hashing the plain bytes in order, and a write that fails on such a thread fails the container.
TEST_F(ComponentWriterTest, LargeContainersKeepEveryDigestAndByteAcrossPieceBoundaries) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Piece {
    ComponentKind kind;
    std::size_t len;
    bool encoded;
  };
  struct Layout {
    const char* name;
    std::vector<Piece> pieces;
  };
  // In the first layout, the first component ends exactly on a MiB boundary. In the second, kMiB -
  // 3 bytes are padded with 3 zeros up to kMiB, where the empty component then starts.
  const std::vector<Layout> layouts = {
      {"one piece exactly, then an empty one", {{V::NodeRecords, kMiB, false}, {V::EdgeRecords, 0, false}}},
      {"padding alone before an empty component",
       {{V::NodeRecords, kMiB - 3, false}, {V::EdgeRecords, 0, false}, {V::Tombstones, 5, false}}},
      {"streamed and whole payloads interleaved over several pieces",
       {{V::NodeRecords, 3 * kMiB + 11, false},
        {V::KeyIndex, 2 * kMiB + 1, true},
        {V::NodeLabelIndex, 1, false},
        {V::EdgeTripleIndex, kMiB / 2, true},
        {V::EdgeWeightIndex, 2 * kMiB - 8, false}}},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    // Each layout replaces the one before in the fixture's directory, which the file check reads.
    auto container = PackedCoreContainer::create(fs_, dir_, 7);
    ASSERT_TRUE(container);
    Bytes whole;
    std::vector<Bytes> payloads;
    for (const Piece& p : layout.pieces) {
      // The seed is the piece's index plus one, so adjacent payloads differ.
      const Bytes bytes = pattern(p.len, static_cast<std::uint8_t>(payloads.size() + 1));
      const std::uint64_t fingerprint = *component_kind_fingerprint(p.kind);
      if (p.encoded) {
        EncodedPayload payload;
        ASSERT_TRUE(payload.write(bytes));
        payload.seal();
        ASSERT_TRUE(container->add_encoded_component(p.kind, fingerprint, payload, {}));
      } else {
        auto writer = container->begin_component(p.kind, fingerprint);
        ASSERT_TRUE(writer);
        // Uneven calls, so that pieces are cut in the middle of a call.
        for (std::size_t at = 0, step = 4093; at < bytes.size(); at += step, step = step * 2 + 1) {
          ASSERT_TRUE(writer->write(std::span(bytes).subspan(at, std::min(step, bytes.size() - at))));
        }
        ASSERT_TRUE(container->finish_component(std::move(*writer), {}));
      }
      // Rounds whole up to a multiple of 8 before each piece, as the container pads; for example,
      // 13 becomes 16.
      whole.resize((whole.size() + 7) / 8 * 8, 0);
      whole.insert(whole.end(), bytes.begin(), bytes.end());
      payloads.push_back(bytes);
    }
    auto records = std::move(*container).finish();
    ASSERT_TRUE(records) << records.error().display();
    ASSERT_EQ(records->size(), layout.pieces.size() + 1);
    // The container record's file must match the padded concatenation of all payloads.
    expect_file_matches(records->back(), whole, 7);
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ((*records)[i].payload_len, payloads[i].size());
      EXPECT_EQ((*records)[i].payload_digest, sha256_digest(payloads[i]));
    }
  }

  // The third write of the file comes well after its threads have started.
  fs_.clear_faults();
  auto container = PackedCoreContainer::create(fs_, "/db/large_failed", 7);
  ASSERT_TRUE(container);
  // Fails the third Write call of the 6 MiB container.
  fs_.inject(FileFault::on(FileOpKind::Write, 3));
  auto writer = container->begin_component(V::NodeRecords, 1);
  ASSERT_TRUE(writer);
  const Bytes bytes = pattern(6 * kMiB, 9);
  Status written = writer->write(bytes);
  // The failure may surface at write, finish_component or finish; the chain carries the first
  // error through to records.
  Result<SegmentComponentRecord> closed = written ? container->finish_component(std::move(*writer), {})
                                                  : Result<SegmentComponentRecord>(fail(written.error()));
  auto records = closed ? std::move(*container).finish() : fail(closed.error());
  ASSERT_FALSE(records);
  EXPECT_EQ(records.error().kind(), ErrorKind::IoError);
  // A failed container must not appear under its final name.
  EXPECT_FALSE(fs_.live_contents("/db/large_failed/segment.core"));
}

TEST_F(ComponentWriterTest, EmptyContainerIsAHeaderOnlyFile) {
  // finish with no components still writes a header-only segment.core and returns only the
  // container's record.
  auto records = PackedCoreContainer::create(fs_, dir_, 9).value().finish();
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  expect_file_matches(records->front(), {}, 9);
}

TEST_F(ComponentWriterTest, FailedContainerLeavesNoSegmentCore) {
  // A fault in the write, the file sync or the rename must each fail finish with
  // ErrorKind::IoError and leave no live segment.core.
  const FileFault faults[] = {FileFault::on(FileOpKind::Write, 1), FileFault::on(FileOpKind::Sync, 1),
                              FileFault::on(FileOpKind::Rename, 1)};
  for (const FileFault& fault : faults) {
    SCOPED_TRACE(static_cast<int>(fault.kind));
    fs_.clear_faults();
    auto container = PackedCoreContainer::create(fs_, dir_, 7);
    ASSERT_TRUE(container);
    auto writer = container->begin_component(V::NodeRecords, 1);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write(pattern(100, 1)));
    ASSERT_TRUE(container->finish_component(std::move(*writer), {}));
    fs_.inject(fault);
    auto records = std::move(*container).finish();
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error().kind(), ErrorKind::IoError);
    EXPECT_FALSE(fs_.live_contents(join_path(dir_, "segment.core")));
  }
  // A failed directory sync leaves the rename undone by a crash.
  fs_.clear_faults();
  auto container = PackedCoreContainer::create(fs_, "/db/other", 7);
  ASSERT_TRUE(container);
  fs_.inject(FileFault::on(FileOpKind::SyncDir, 1));
  EXPECT_FALSE(std::move(*container).finish());
  // Only durable contents survive the simulated crash.
  fs_.simulate_crash();
  EXPECT_FALSE(fs_.durable_contents("/db/other/segment.core"));
}

TEST(ComponentWriterNames, GenerationAndRefreshNames) {
  struct Case {
    const char* path;
    std::uint64_t generation;
    const char* generation_name;
    const char* refresh_name;  // pid 42, counter 1
  };
  // The generation goes in as ".g" plus at least 16 zero-padded decimal digits (3 becomes
  // 0000000000000003), placed before the last extension or at the end when there is none; a
  // leading dot does not count as an extension. The largest value has 20 digits and is printed in
  // full. Refresh names prefix the stem with a dot, add ".refresh_tmp.<pid>.<counter>", and always
  // end in ".dat".
  const Case cases[] = {
      {"stats.dat", 3, "stats.g0000000000000003.dat", ".stats.refresh_tmp.42.1.g0000000000000003.dat"},
      {"dir/stats.dat", 3, "dir/stats.g0000000000000003.dat", "dir/.stats.refresh_tmp.42.1.g0000000000000003.dat"},
      {"dir/x", 12, "dir/x.g0000000000000012", "dir/.x.refresh_tmp.42.1.g0000000000000012.dat"},
      {".hidden", 1, ".hidden.g0000000000000001", "..hidden.refresh_tmp.42.1.g0000000000000001.dat"},
      {"a/b/c.tar.gz", 18446744073709551615ULL, "a/b/c.tar.g18446744073709551615.gz",
       "a/b/.c.tar.refresh_tmp.42.1.g18446744073709551615.dat"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sidecar_generation_file_name(c.path, c.generation), c.generation_name);
    EXPECT_EQ(sidecar_refresh_tmp_path_for(c.path, c.generation, 42, 1), c.refresh_name);
  }
  std::set<std::string> seen;
  // Repeated calls with the same path and generation must each return a new name.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(seen.insert(sidecar_refresh_tmp_path("dir/stats.dat", 3)).second);
  EXPECT_NE(seen.begin()->find(".refresh_tmp."), std::string::npos);
}

TEST(ComponentWriterClock, WallClockIsPlausible) {
  // Checks only that the value is a plausible count of milliseconds since the Unix epoch.
  const std::int64_t ms = wall_clock_ms();
  EXPECT_GT(ms, 1'600'000'000'000);  // after 2020
  EXPECT_LT(ms, 4'102'444'800'000);  // before 2100
}

}  // namespace
}  // namespace velvaroot
