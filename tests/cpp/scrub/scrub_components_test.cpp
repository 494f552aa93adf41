// The component scrub: component files and the packed container checked against their manifest records,
// identity headers and digests. Damage is real: bytes flipped, files cut, extended, removed or replaced,
// headers and records altered; every case must come back as findings with the exact texts, never a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "common/file_io_fault.hpp"
#include "client/indexes.hpp"
#include "engine/database_testing.hpp"
#include "engine/engine_testing.hpp"
#include "scrub/scrub_components.hpp"
#include "segment/component_identity.hpp"
#include "segment/segment_fixture.hpp"

namespace velvaroot {
namespace {

using segtest::Bytes;
using segtest::read_file;
using segtest::write_file;
using testing::as_database;
using Kind = ComponentScrubFindingKind;
using V = ComponentVariant;
using Findings = std::vector<ComponentScrubFinding>;

// Segment id for every fixture; the expected texts print it as 'manifest segment_id 7'.
constexpr std::uint64_t kSegmentId = 7;

// Writes v little-endian into width bytes starting at at; at() throws rather than writing past the
// end.
void patch(Bytes& bytes, std::size_t at, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) bytes.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}

// SHA-256 of bytes [from, from + len), used to build the 'got' side of expected digest mismatches.
Sha256Digest sha(const Bytes& bytes, std::size_t from, std::size_t len) {
  return sha256_digest(std::span<const std::uint8_t>(bytes).subspan(from, len));
}

// Sets the record's stored dependency digest and component id to what they recompute to.
void seal(SegmentComponentRecord& record, std::uint64_t segment_id = kSegmentId) {
  // The dependency digest is set first because the component id below is computed from it; a
  // record changed after seal and not sealed again keeps stale values, which several cases rely
  // on.
  record.dependency_digest = component_dependency_list_digest(record.dependencies);
  record.component_id = component_identity_digest({.segment_id = segment_id,
                                                   .kind = record.kind,
                                                   .logical_format_version = record.logical_format_version,
                                                   .payload_len = record.payload_len,
                                                   .payload_digest = record.payload_digest,
                                                   .dependency_digest = record.dependency_digest,
                                                   .build_fingerprint = record.build_fingerprint});
}

// Builds the identity header the scrub compares against: kind, generation, lengths and digests
// come from the record, segment id and segment format version from the manifest. A handle that is
// not external gets payload offset 0.
ComponentIdentityHeader header_of(const SegmentComponentRecord& record, const SegmentComponentManifest& manifest) {
  ComponentIdentityHeader h;
  h.kind = record.kind;
  h.segment_id = manifest.segment_id;
  h.created_generation = record.created_generation;
  h.payload_offset = record.handle.external() ? record.handle.external()->payload_offset : 0;
  h.payload_len = record.payload_len;
  h.component_id = record.component_id;
  h.dependency_digest = record.dependency_digest;
  h.build_fingerprint = record.build_fingerprint;
  h.segment_format_version = manifest.segment_format_version;
  h.logical_format_version = record.logical_format_version;
  h.payload_digest = record.payload_digest;
  return h;
}

// A packed container of a 300-byte payload holding three contiguous ranges, written by hand so that each case
// can break exactly one thing. Records: the container, then NodeRecords [0, 100), EdgeRecords [100, 180),
// NodeMetadata [180, 300).
struct PackedFixture {
  std::string dir;
  SegmentComponentManifest manifest;
  Bytes payload;
  Bytes file;  // header + payload as written

  explicit PackedFixture(std::string directory) : dir(std::move(directory)) {
    manifest.segment_id = kSegmentId;
    // Payload byte i is i * 31 + 7 truncated to eight bits, so the bytes vary and each range has
    // its own digest.
    for (int i = 0; i < 300; ++i) payload.push_back(static_cast<std::uint8_t>(i * 31 + 7));
    SegmentComponentRecord container;
    container.kind = V::PackedSegmentContainer;
    // segment.core holds the payload right after the identity header; the expected texts' '[192,
    // 492)' is this offset plus the 300 payload bytes.
    container.handle = {ComponentHandleExternal{kComponentIdentityHeaderLen, payload.size(), "segment.core"}};
    container.payload_len = payload.size();
    container.payload_digest = sha(payload, 0, payload.size());
    container.created_generation = 3;
    container.logical_format_version = 1;
    container.build_fingerprint = 99;
    // Sealed before any range is added, because each range copies the container's component_id at
    // the moment it is added.
    seal(container);
    manifest.records.push_back(container);
    add_range(V::NodeRecords, 0, 100);
    add_range(V::EdgeRecords, 100, 80);
    add_range(V::NodeMetadata, 180, 120);
  }

  // Reference into records; a later add_range may reallocate the vector and leave it dangling.
  SegmentComponentRecord& container() { return manifest.records[0]; }

  // A packed range record over [start, start + len) of the payload (digest from the bytes it covers when they
  // exist), sealed.
  SegmentComponentRecord& add_range(ComponentKind kind, std::uint64_t start, std::uint64_t len) {
    SegmentComponentRecord r;
    r.kind = kind;
    // The range names the container by its component_id as it is now; changing the container's id
    // afterwards leaves the ranges naming the old one.
    r.handle = {ComponentHandlePackedRange{start, len, manifest.records[0].component_id}};
    r.payload_len = len;
    // The second test catches a wrapping end: start = max - 5 with len = 10 ends at 4, which would
    // pass the first test. Such a range, or one past the payload, gets no payload digest.
    if (start + len <= payload.size() && start + len >= start) r.payload_digest = sha(payload, start, len);
    r.created_generation = 3;
    r.logical_format_version = 1;
    r.build_fingerprint = 5;
    seal(r);
    manifest.records.push_back(r);
    // Reference to the new record, valid only until the next push onto records.
    return manifest.records.back();
  }

  std::string core_path() const { return join_path(dir, "segment.core"); }

  // The container file's bytes: the container's header, then the payload.
  void encode() {
    // The header is taken from records[0], so encode must run while the container is still first.
    const auto header = header_of(manifest.records[0], manifest).encode();
    file.assign(header.begin(), header.end());
    file.insert(file.end(), payload.begin(), payload.end());
  }
  void write() {
    // write re-encodes from the current records, so cases that damage the file itself edit f.file
    // and call write_file directly.
    encode();
    write_file(core_path(), file);
  }
};

// Field order matches ComponentScrubFinding: component kind text, detail, finding kind.
ComponentScrubFinding finding(ComponentKind kind, std::string detail, Kind k) {
  return {kind.text(), std::move(detail), k};
}

std::string mismatch_text(const Sha256Digest& expected, const Sha256Digest& got) {
  return fmt::format("payload SHA-256 mismatch: expected {}, got {}", scrub_digest_text(expected),
                     scrub_digest_text(got));
}

struct PackedCase {
  std::string name;
  // Runs after the fixture is built and written; may change records and the file on disk.
  std::function<void(PackedFixture&)> damage;
  // Computed from the damaged fixture.
  std::function<Findings(PackedFixture&)> expected;
  // ok counts the records the scrub passes without findings; bytes_digested counts the bytes it
  // reports hashing, which for a readable container is its 300 payload bytes once, the ranges not
  // being counted again.
  std::uint64_t ok;
  std::uint64_t bytes_digested;
};

TEST(ScrubPackedCoreTest, EachDamageGivesItsFindings) {
  // The messages embed the system's errno text, so the expected strings follow the platform.
  const std::string enoent = EngineError::io_errno(ENOENT).message();
  const ComponentKind C = V::PackedSegmentContainer;
  const std::vector<PackedCase> cases = {
      {"intact", [](PackedFixture&) {}, [](PackedFixture&) { return Findings{}; }, 4, 300},
      {"flipped byte inside one range",
       [](PackedFixture& f) {
         // Payload offset 150 lies in [100, 180), the EdgeRecords range at records[2], so only
         // that range and the container mismatch and ok drops from 4 to 2.
         f.file[kComponentIdentityHeaderLen + 150] ^= 0x01;
         write_file(f.core_path(), f.file);
       },
       [](PackedFixture& f) {
         // The 'got' digests are computed from the damaged file, so they match whatever the flip
         // produced.
         const std::size_t p = kComponentIdentityHeaderLen;
         return Findings{
             finding(V::PackedSegmentContainer, mismatch_text(*f.container().payload_digest, sha(f.file, p, 300)),
                     Kind::PayloadDigestMismatch),
             finding(V::EdgeRecords, mismatch_text(*f.manifest.records[2].payload_digest, sha(f.file, p + 100, 80)),
                     Kind::PayloadDigestMismatch)};
       },
       2, 300},
      {"container file missing", [](PackedFixture& f) { std::filesystem::remove(f.core_path()); },
       [&](PackedFixture&) {
         // Without the file no range can be checked: each range gets its own FileMissing finding,
         // nothing is counted ok and nothing is hashed.
         const std::string range =
             "packed range could not be validated because segment.core could not be opened: " + enoent;
         return Findings{finding(C, "cannot open segment.core: " + enoent, Kind::FileMissing),
                         finding(V::NodeRecords, range, Kind::FileMissing),
                         finding(V::EdgeRecords, range, Kind::FileMissing),
                         finding(V::NodeMetadata, range, Kind::FileMissing)};
       },
       0, 0},
      {"container file cut short",
       [](PackedFixture& f) { std::filesystem::resize_file(f.core_path(), f.file.size() - 10); },
       [](PackedFixture&) {
         // Cutting 10 bytes leaves 482 < 492: the container's range check fails, no payload is
         // hashed, and every range is reported as not validated.
         const std::string range = "packed range could not be validated because segment.core payload range is invalid";
         return Findings{finding(V::PackedSegmentContainer, "payload range [192, 492) does not match file length 482",
                                 Kind::RangeOverflow),
                         finding(V::NodeRecords, range, Kind::RangeOverflow),
                         finding(V::EdgeRecords, range, Kind::RangeOverflow),
                         finding(V::NodeMetadata, range, Kind::RangeOverflow)};
       },
       0, 0},
      {"container file longer than its payload",
       [](PackedFixture& f) { std::filesystem::resize_file(f.core_path(), f.file.size() + 5); },
       [](PackedFixture&) {
         // A longer file is reported on the container only; the payload range still lies within
         // the file, so it is hashed and the three ranges pass (ok 3, 300 bytes).
         return Findings{finding(V::PackedSegmentContainer, "payload range [192, 492) does not match file length 497",
                                 Kind::RangeOverflow)};
       },
       3, 300},
      {"container header cut off", [](PackedFixture& f) { std::filesystem::resize_file(f.core_path(), 100); },
       [](PackedFixture&) {
         // A 100-byte file is shorter than the header, so decoding fails and the payload range
         // check fails as well; both are reported on the container.
         const std::string range = "packed range could not be validated because segment.core payload range is invalid";
         return Findings{finding(V::PackedSegmentContainer, "cannot decode identity header: unexpected end of file",
                                 Kind::IdentityHeaderMismatch),
                         finding(V::PackedSegmentContainer, "payload range [192, 492) does not match file length 100",
                                 Kind::RangeOverflow),
                         finding(V::NodeRecords, range, Kind::RangeOverflow),
                         finding(V::EdgeRecords, range, Kind::RangeOverflow),
                         finding(V::NodeMetadata, range, Kind::RangeOverflow)};
       },
       0, 0},
      {"container header with bad magic",
       [](PackedFixture& f) {
         // Overwriting the first byte breaks the magic; the payload is still hashed from the
         // record's range and every range passes.
         f.file[0] = 'X';
         write_file(f.core_path(), f.file);
       },
       [](PackedFixture&) {
         return Findings{
             finding(V::PackedSegmentContainer,
                     "cannot decode identity header: manifest error: component identity header has bad magic",
                     Kind::IdentityHeaderMismatch)};
       },
       3, 300},
      {"container header from another segment",
       [](PackedFixture& f) {
         // Offset 16 holds the header's 8-byte segment id; 8 differs from the manifest's 7.
         patch(f.file, 16, 8, 8);
         write_file(f.core_path(), f.file);
       },
       [](PackedFixture&) {
         return Findings{finding(V::PackedSegmentContainer, "header segment_id 8 != manifest segment_id 7",
                                 Kind::IdentityHeaderMismatch)};
       },
       3, 300},
      {"range length differs from its record",
       [](PackedFixture& f) {
         // The handle's length 70 disagrees with payload_len 80 while the record stays sealed.
         f.manifest.records[2].handle.value = ComponentHandlePackedRange{100, 70, f.container().component_id};
       },
       [](PackedFixture&) {
         return Findings{finding(V::EdgeRecords, "packed range length 70 does not match record payload_len 80",
                                 Kind::RangeOverflow)};
       },
       3, 300},
      {"range beyond the container payload",
       [](PackedFixture& f) {
         // Replaces NodeMetadata with a range ending at 310, past the 300-byte payload; add_range
         // leaves its payload digest unset.
         f.manifest.records.pop_back();
         f.add_range(V::NodeMetadata, 180, 130);
       },
       [](PackedFixture&) {
         return Findings{finding(V::NodeMetadata, "packed range [180, 310) exceeds segment.core payload length 300",
                                 Kind::RangeOverflow)};
       },
       3, 300},
      {"range end overflows",
       [](PackedFixture& f) {
         f.manifest.records.pop_back();
         // max - 5 + 10 wraps past 2^64, so the end would be 4 if the wrap were not caught.
         f.add_range(V::NodeMetadata, std::numeric_limits<std::uint64_t>::max() - 5, 10);
       },
       [](PackedFixture&) {
         return Findings{finding(V::NodeMetadata, "packed range overflows: offset=18446744073709551610, len=10",
                                 Kind::RangeOverflow)};
       },
       3, 300},
      {"range names another container",
       [](PackedFixture& f) {
         // Alters the container id that NodeRecords names without touching the container, so only
         // that range disagrees.
         auto& range = std::get<ComponentHandlePackedRange>(f.manifest.records[1].handle.value);
         range.container_component_id[0] ^= 0xFF;
       },
       [](PackedFixture& f) {
         const auto& range = *f.manifest.records[1].handle.packed();
         return Findings{finding(V::NodeRecords,
                                 fmt::format("packed range container_component_id {} does not match container {}",
                                             scrub_digest_text(range.container_component_id),
                                             scrub_digest_text(f.container().component_id)),
                                 Kind::ContainerIdMismatch)};
       },
       3, 300},
      {"container id altered in the record", [](PackedFixture& f) { f.container().component_id[31] ^= 0x10; },
       [](PackedFixture& f) {
         // Changing the container's stored id breaks its own recomputation and its header match,
         // and all three ranges still name the original id; all four records fail (ok 0) yet the
         // payload is still hashed.
         Findings out{finding(V::PackedSegmentContainer, "recomputed component_id does not match stored value",
                              Kind::ComponentIdMismatch),
                      finding(V::PackedSegmentContainer, "header component_id does not match manifest record",
                              Kind::IdentityHeaderMismatch)};
         // records[1] to records[3] are the three ranges.
         for (std::size_t i = 1; i <= 3; ++i) {
           out.push_back(
               finding(f.manifest.records[i].kind,
                       fmt::format("packed range container_component_id {} does not match container {}",
                                   scrub_digest_text(f.manifest.records[i].handle.packed()->container_component_id),
                                   scrub_digest_text(f.container().component_id)),
                       Kind::ContainerIdMismatch));
         }
         return out;
       },
       0, 300},
      {"range record with a dependency its digest does not cover",
       [](PackedFixture& f) {
         // The added dependency is not sealed in, so the stored dependency digest no longer
         // matches the list.
         f.manifest.records[3].dependencies.push_back(ComponentDependency::source_group(0, Sha256Digest{}));
       },
       [](PackedFixture&) {
         return Findings{finding(V::NodeMetadata, "recomputed dependency digest does not match stored value",
                                 Kind::DependencyDigestMismatch)};
       },
       3, 300},
      {"range record without payload digest is hashed but not compared",
       [](PackedFixture& f) {
         // Resealing without a digest keeps NodeRecords self-consistent; the flip at payload
         // offset 5, inside NodeRecords, is then seen only by the container's digest.
         f.manifest.records[1].payload_digest.reset();
         seal(f.manifest.records[1]);
         f.file[kComponentIdentityHeaderLen + 5] ^= 0x01;
         write_file(f.core_path(), f.file);
       },
       [](PackedFixture& f) {
         return Findings{
             finding(V::PackedSegmentContainer,
                     mismatch_text(*f.container().payload_digest, sha(f.file, kComponentIdentityHeaderLen, 300)),
                     Kind::PayloadDigestMismatch)};
       },
       3, 300},
      {"no container record", [](PackedFixture& f) { f.manifest.records.erase(f.manifest.records.begin()); },
       [](PackedFixture&) {
         // With no container record there is nothing to read; each range is reported FileMissing
         // even though segment.core is still on disk.
         const std::string range = "packed range has no segment.core container record";
         return Findings{finding(V::NodeRecords, range, Kind::FileMissing),
                         finding(V::EdgeRecords, range, Kind::FileMissing),
                         finding(V::NodeMetadata, range, Kind::FileMissing)};
       },
       0, 0},
      {"container record with a packed handle",
       [](PackedFixture& f) {
         // A packed handle on the container, resealed so that only the handle kind is wrong.
         f.container().handle = {ComponentHandlePackedRange{0, 300, Sha256Digest{}}};
         seal(f.container());
       },
       [](PackedFixture&) {
         const std::string range =
             "packed range could not be validated because segment.core container record is not an external file";
         return Findings{finding(V::PackedSegmentContainer, "packed container must use an external file handle",
                                 Kind::RangeOverflow),
                         finding(V::NodeRecords, range, Kind::RangeOverflow),
                         finding(V::EdgeRecords, range, Kind::RangeOverflow),
                         finding(V::NodeMetadata, range, Kind::RangeOverflow)};
       },
       0, 0},
      {"container under another file name",
       [](PackedFixture& f) {
         // The record and the file are renamed together, so the file opens and hashes; only the
         // name, which must be segment.core, is refused.
         std::get<ComponentHandleExternal>(f.container().handle.value).relative_path = "core.bin";
         std::filesystem::rename(f.core_path(), join_path(f.dir, "core.bin"));
       },
       [](PackedFixture&) {
         return Findings{finding(V::PackedSegmentContainer, "packed container path must be segment.core",
                                 Kind::IdentityHeaderMismatch)};
       },
       3, 300},
      {"container header disagrees on every field",
       [](PackedFixture& f) {
         patch(f.file, 24, 2, 4);    // kind tag 2: EdgeRecords
         patch(f.file, 28, 2, 4);    // logical format version
         patch(f.file, 32, 4, 8);    // created generation
         patch(f.file, 40, 200, 8);  // payload offset
         patch(f.file, 48, 301, 8);  // payload length
         f.file[56] ^= 1;            // component id
         f.file[88] ^= 1;            // dependency digest
         patch(f.file, 120, 98, 8);  // build fingerprint
         patch(f.file, 12, 11, 4);   // segment format version
         f.file[140] ^= 1;           // payload digest
         write_file(f.core_path(), f.file);
       },
       [](PackedFixture&) {
         auto h = [](std::string detail) {
           return finding(V::PackedSegmentContainer, std::move(detail), Kind::IdentityHeaderMismatch);
         };
         // These findings follow the scrub's order of checks, not the header layout. The payload
         // is still hashed from the record's range although the header claims offset 200 and
         // length 301.
         return Findings{h("header component_kind EdgeRecords != record PackedSegmentContainer"),
                         h("header payload_offset 200 != record 192"),
                         h("header component_id does not match manifest record"),
                         h("header dependency_digest does not match manifest record"),
                         h("header build_fingerprint 98 != record 99"),
                         h("header payload_len 301 != record 300"),
                         h("header logical_format_version 2 != record 1"),
                         h("header segment_format_version 11 != manifest 10"),
                         h("header created_generation 4 != record 3"),
                         h("header payload_digest does not match manifest record")};
       },
       3, 300},
  };

  // Each case starts from a freshly written fixture in its own temp directory; expected findings
  // are computed after the damage so they can read the damaged state.
  for (const PackedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = testing::make_temp_dir();
    PackedFixture fixture(dir);
    fixture.write();
    c.damage(fixture);
    std::uint64_t digested = 0;
    const PackedCoreScrub scrub = scrub_packed_core(dir, fixture.manifest, digested);
    EXPECT_EQ(scrub.findings, c.expected(fixture));
    EXPECT_EQ(scrub.ok, c.ok);
    EXPECT_EQ(digested, c.bytes_digested);
  }
}

// Overlaps are found between neighbours in start order only, at most once per record, and overlapping
// ranges are left unhashed while their neighbours are hashed as usual.
TEST(ScrubPackedCoreTest, OverlapsAreReportedBetweenNeighbours) {
  struct Case {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // (start, len) in manifest order
    std::vector<std::string> expected;                            // one detail per range, "" for none
  };
  // Trace of the second case: by start the ranges are [0,100), [50,150), [120,130); both neighbour
  // pairs overlap, and [50,150) is reported once, against its first overlapping neighbour. In the
  // third case [30,40) follows [10,20) and does not overlap it, so its containment in [0,100) goes
  // unreported.
  const std::vector<Case> cases = {
      {{{0, 100}, {50, 100}},
       {"packed component ranges overlap: previous=[0, 100), current=[50, 150)",
        "packed component ranges overlap: previous=[0, 100), current=[50, 150)"}},
      {{{120, 10}, {50, 100}, {0, 100}},
       {"packed component ranges overlap: previous=[50, 150), current=[120, 130)",
        "packed component ranges overlap: previous=[0, 100), current=[50, 150)",
        "packed component ranges overlap: previous=[0, 100), current=[50, 150)"}},
      {{{0, 100}, {10, 10}, {30, 10}},
       {"packed component ranges overlap: previous=[0, 100), current=[10, 20)",
        "packed component ranges overlap: previous=[0, 100), current=[10, 20)", ""}},
      // An empty range overlaps nothing and is not a neighbour.
      {{{0, 60}, {30, 0}, {40, 10}, {200, 100}},
       {"packed component ranges overlap: previous=[0, 60), current=[40, 50)", "",
        "packed component ranges overlap: previous=[0, 60), current=[40, 50)", ""}},
  };
  // Kinds given to the ranges in manifest order; no case has more than four ranges.
  const ComponentKind kinds[] = {V::NodeRecords, V::EdgeRecords, V::NodeMetadata, V::EdgeMetadata};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.front());
    const std::string dir = testing::make_temp_dir();
    PackedFixture fixture(dir);
    // Keeps only the container record, then adds the case's ranges after it.
    fixture.manifest.records.resize(1);
    for (std::size_t i = 0; i < c.ranges.size(); ++i)
      fixture.add_range(kinds[i], c.ranges[i].first, c.ranges[i].second);
    fixture.write();
    std::uint64_t digested = 0;
    const PackedCoreScrub scrub = scrub_packed_core(dir, fixture.manifest, digested);
    Findings expected;
    // The intact container passes, so ok starts at 1; each range with no expected finding adds
    // one.
    std::uint64_t ok = 1;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      if (c.expected[i].empty()) {
        ++ok;
      } else {
        expected.push_back(finding(kinds[i], c.expected[i], Kind::RangeOverlap));
      }
    }
    EXPECT_EQ(scrub.findings, expected);
    EXPECT_EQ(scrub.ok, ok);
  }
}

TEST(ScrubPackedCoreTest, SegmentWithoutPackedRecordsYieldsNothing) {
  SegmentComponentManifest manifest;
  manifest.segment_id = kSegmentId;
  std::uint64_t digested = 0;
  // No packed records, so the directory is never opened and a nonexistent path yields nothing.
  const PackedCoreScrub scrub = scrub_packed_core("/nonexistent", manifest, digested);
  EXPECT_TRUE(scrub.findings.empty());
  EXPECT_EQ(scrub.ok, 0u);
  EXPECT_EQ(digested, 0u);
}

// Failures of the file system are reported once on the container and once on every range.
TEST(ScrubPackedCoreTest, StreamingFailuresReachEveryRange) {
  // The directory exists only in the fault-injecting file system; encode builds the bytes without
  // touching the disk.
  PackedFixture fixture("/seg");
  fixture.encode();
  FaultInjectingFileSystem fs;
  ASSERT_TRUE(fs.create_dir("/seg", true));
  fs.put_durable_file("/seg/segment.core", fixture.file);
  const std::string eio = EngineError::io_errno(EIO).message();
  struct Case {
    FileFault fault;
    std::string container;
    std::string range;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {FileFault::on(FileOpKind::Read, 2), "I/O error computing segment.core payload digest: " + eio,
       "packed range could not be validated because segment.core streaming failed: " + eio, Kind::IoError},
      {FileFault::on(FileOpKind::Size), "cannot stat segment.core: " + eio,
       "packed range could not be validated because segment.core metadata could not be read: " + eio, Kind::IoError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.container);
    // Faults are cleared between cases because fs is shared by all of them.
    fs.clear_faults();
    fs.inject(c.fault);
    std::uint64_t digested = 0;
    const PackedCoreScrub scrub = scrub_packed_core("/seg", fixture.manifest, digested, fs);
    EXPECT_EQ(
        scrub.findings,
        (Findings{finding(V::PackedSegmentContainer, c.container, c.kind), finding(V::NodeRecords, c.range, c.kind),
                  finding(V::EdgeRecords, c.range, c.kind), finding(V::NodeMetadata, c.range, c.kind)}));
    // Nothing is counted ok or hashed when the container cannot be read through.
    EXPECT_EQ(scrub.ok, 0u);
    EXPECT_EQ(digested, 0u);
  }
}

// Any single flipped byte of a real container is found: in the header as an identity-header finding on the
// container alone, in the payload as a digest mismatch on the container and on the range holding the byte,
// and nowhere else. Random cuts are range findings, never a crash.
TEST(ScrubPackedCoreTest, RandomDamageToARealContainerIsLocalised) {
  segtest::TempDir tmp;
  auto built =
      segtest::build_segment(posix_file_system(), join_path(tmp.path(), "seg_0007"), segtest::small_graph(kSegmentId));
  ASSERT_TRUE(built) << built.error().display();
  const std::string core = join_path(built->dir, "segment.core");
  const Bytes intact = read_file(core);
  // A new random seed per run, printed in the trace so a failure can be replayed.
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 200; ++round) {
    Bytes bytes = intact;
    const std::size_t at = rng() % bytes.size();
    // XOR with a value from 1 to 255 always changes the byte.
    bytes[at] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    // Each round writes a fresh copy of the intact bytes with one flip, so damage never
    // accumulates.
    write_file(core, bytes);
    std::uint64_t digested = 0;
    const PackedCoreScrub scrub = scrub_packed_core(built->dir, built->manifest, digested);
    ASSERT_FALSE(scrub.findings.empty()) << "flip at " << at;
    // A flip inside the header never shows on a range.
    if (at < kComponentIdentityHeaderLen) {
      for (const auto& f : scrub.findings) {
        EXPECT_EQ(f.component_kind, "PackedSegmentContainer") << at;
        EXPECT_EQ(f.kind, Kind::IdentityHeaderMismatch) << at << ": " << f.detail;
      }
      continue;
    }
    // Position within the payload; the expected kinds are the container plus every packed range
    // that covers it.
    const std::uint64_t pos = at - kComponentIdentityHeaderLen;
    std::vector<std::string> want{"PackedSegmentContainer"};
    for (const auto& r : built->manifest.records) {
      const auto* packed = r.handle.packed();
      if (packed != nullptr && packed->offset <= pos && pos < packed->offset + packed->len) {
        want.push_back(r.kind.text());
      }
    }
    std::vector<std::string> got;
    for (const auto& f : scrub.findings) {
      EXPECT_EQ(f.kind, Kind::PayloadDigestMismatch) << at << ": " << f.detail;
      got.push_back(f.component_kind);
    }
    // Both lists are sorted so the check ignores finding order.
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << "flip at " << at;
  }
  for (int round = 0; round < 50; ++round) {
    // len is below the file size, so every cut removes at least one byte.
    const std::size_t len = rng() % intact.size();
    write_file(core, Bytes(intact.begin(), intact.begin() + static_cast<std::ptrdiff_t>(len)));
    std::uint64_t digested = 0;
    const PackedCoreScrub scrub = scrub_packed_core(built->dir, built->manifest, digested);
    ASSERT_FALSE(scrub.findings.empty());
    // Any cut leaves the file shorter than header plus payload, so nothing passes and nothing is
    // hashed.
    EXPECT_EQ(scrub.ok, 0u) << "cut to " << len;
    EXPECT_EQ(digested, 0u);
    for (const auto& f : scrub.findings) {
      EXPECT_TRUE(f.kind == Kind::RangeOverflow || f.kind == Kind::IdentityHeaderMismatch) << f.detail;
    }
  }
}

// ---- Component files ---------------------------------------------------------------------------

class ScrubComponentFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    segtest::SegmentContent content = segtest::small_graph(kSegmentId);
    // A 1000-byte planner statistics payload, longer than the DegreeDelta payload, which the
    // file-replacement case relies on.
    content.planner_stats = Bytes(1000, 0x42);
    auto built = segtest::build_segment(posix_file_system(), join_path(tmp_.path(), "seg_0007"), std::move(content));
    ASSERT_TRUE(built) << built.error().display();
    built_ = std::move(*built);
    // The DegreeDelta component file is the one the fixture damages; it needs a payload digest for
    // the digest cases below.
    const SegmentComponentRecord* record = segtest::find_record(built_.manifest, V::DegreeDelta);
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(record->payload_digest);
    degree_ = *record;
    path_ = join_path(built_.dir, degree_.handle.external()->relative_path);
    bytes_ = read_file(path_);
    payload_len_ = degree_.payload_len;
    // The file is exactly header plus payload, the state each case restores before damaging it.
    ASSERT_EQ(bytes_.size(), kComponentIdentityHeaderLen + payload_len_);
  }

  Findings scrub(const SegmentComponentRecord& record, std::uint64_t& digested, FileSystem& fs = posix_file_system()) {
    return scrub_component_file(built_.dir, record, built_.manifest, digested, fs);
  }

  segtest::TempDir tmp_;
  segtest::BuiltSegment built_;
  SegmentComponentRecord degree_;
  std::string path_;
  Bytes bytes_;
  std::uint64_t payload_len_ = 0;
};

// Each external component of a freshly built segment scrubs clean and is hashed exactly once.
TEST_F(ScrubComponentFileTest, IntactSegmentScrubsClean) {
  std::uint64_t digested = 0;
  std::uint64_t expected_bytes = 0;
  int files = 0;
  for (const SegmentComponentRecord& record : built_.manifest.records) {
    // Packed ranges and the container are skipped here; they belong to the packed-core scrub.
    if (!record.handle.is_external() || record.kind == ComponentKind(V::PackedSegmentContainer)) continue;
    SCOPED_TRACE(record.kind.text());
    EXPECT_EQ(scrub(record, digested), Findings{});
    // Only records with a payload digest add to the hashed byte count.
    if (record.payload_digest) expected_bytes += record.payload_len;
    ++files;
  }
  // The built segment has exactly two external component files apart from the container.
  EXPECT_EQ(files, 2);
  EXPECT_EQ(digested, expected_bytes);
  // A packed record is left to the packed-core check.
  const SegmentComponentRecord* packed = segtest::find_record(built_.manifest, V::NodeRecords);
  ASSERT_NE(packed, nullptr);
  // A packed record yields no findings and adds nothing to digested.
  EXPECT_EQ(scrub(*packed, digested), Findings{});
  EXPECT_EQ(digested, expected_bytes);

  std::uint64_t core_digested = 0;
  const PackedCoreScrub core = scrub_packed_core(built_.dir, built_.manifest, core_digested);
  EXPECT_EQ(core.findings, Findings{});
  std::uint64_t in_core = 0;
  for (const auto& r : built_.manifest.records) {
    // The packed-core scrub's ok counts the container plus every record that is not an external
    // file.
    if (!r.handle.is_external() || r.kind == ComponentKind(V::PackedSegmentContainer)) ++in_core;
  }
  EXPECT_EQ(core.ok, in_core);
  // The core payload is hashed once: its length and no more.
  EXPECT_EQ(core_digested, segtest::find_record(built_.manifest, V::PackedSegmentContainer)->payload_len);
}

TEST_F(ScrubComponentFileTest, FileDamageGivesItsFindings) {
  const std::string name = degree_.handle.external()->relative_path;
  // End of the intact file; the expected range texts compare it with the damaged length.
  const std::uint64_t end = kComponentIdentityHeaderLen + payload_len_;
  const std::string enoent = EngineError::io_errno(ENOENT).message();
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::function<Findings()> expected;
    std::uint64_t digested;
  };
  // f builds a DegreeDelta finding; patched writes a copy of bytes_ with one field overwritten.
  auto f = [&](std::string detail, Kind kind) { return finding(V::DegreeDelta, std::move(detail), kind); };
  auto patched = [&](std::size_t at, std::uint64_t v, int width) {
    Bytes b = bytes_;
    patch(b, at, v, width);
    write_file(path_, b);
  };
  const std::vector<Case> cases = {
      {"flipped payload byte",
       [&] {
         Bytes b = bytes_;
         b[kComponentIdentityHeaderLen + 3] ^= 0x80;
         write_file(path_, b);
       },
       [&] {
         const Bytes b = read_file(path_);
         return Findings{f(mismatch_text(*degree_.payload_digest, sha(b, kComponentIdentityHeaderLen, payload_len_)),
                           Kind::PayloadDigestMismatch)};
       },
       payload_len_},
      {"one byte appended (still hashed)",
       [&] {
         Bytes b = bytes_;
         b.push_back(0);
         write_file(path_, b);
       },
       [&] {
         // The payload range still lies within the file, so it is hashed and matches; only the
         // extra byte is reported.
         return Findings{f(fmt::format("payload range [192, {}) does not match file length {}", end, end + 1),
                           Kind::RangeOverflow)};
       },
       payload_len_},
      {"one byte cut (not hashed)", [&] { std::filesystem::resize_file(path_, end - 1); },
       [&] {
         // One byte short: the payload range no longer fits, so nothing is hashed.
         return Findings{f(fmt::format("payload range [192, {}) does not match file length {}", end, end - 1),
                           Kind::RangeOverflow)};
       },
       0},
      {"file removed", [&] { std::filesystem::remove(path_); },
       [&] { return Findings{f(fmt::format("cannot open component file {}: {}", name, enoent), Kind::FileMissing)}; },
       0},
      {"header cut off", [&] { std::filesystem::resize_file(path_, 100); },
       [&] {
         // A 100-byte file cannot hold the header, giving both a decode finding and a range
         // finding, and no hashing.
         return Findings{
             f("cannot decode identity header: unexpected end of file", Kind::IdentityHeaderMismatch),
             f(fmt::format("payload range [192, {}) does not match file length 100", end), Kind::RangeOverflow)};
       },
       0},
      {"header with nonzero reserved bytes", [&] { patched(180, 1, 1); },
       [&] {
         // Byte 180 lies in the header's reserved bytes; decoding fails, so no field comparisons
         // follow, but the payload is hashed and matches.
         return Findings{
             f("cannot decode identity header: manifest error: component identity header reserved bytes "
               "are nonzero",
               Kind::IdentityHeaderMismatch)};
       },
       payload_len_},
      {"header of another kind", [&] { patched(24, ComponentKind(V::PlannerStats).tag(), 4); },
       [&] {
         // Offset 24 holds the 4-byte kind tag.
         return Findings{f("header component_kind PlannerStats != record DegreeDelta", Kind::IdentityHeaderMismatch)};
       },
       payload_len_},
      {"header from another segment", [&] { patched(16, 70, 8); },
       [&] { return Findings{f("header segment_id 70 != manifest segment_id 7", Kind::IdentityHeaderMismatch)}; },
       payload_len_},
      {"header of another build", [&] { patched(120, degree_.build_fingerprint + 1, 8); },
       [&] {
         // Offset 120 holds the 8-byte build fingerprint.
         return Findings{f(fmt::format("header build_fingerprint {} != record {}", degree_.build_fingerprint + 1,
                                       degree_.build_fingerprint),
                           Kind::IdentityHeaderMismatch)};
       },
       payload_len_},
      {"file replaced by the planner statistics file",
       [&] {
         // The file is replaced by the planner statistics file's own header and payload.
         std::filesystem::copy_file(join_path(built_.dir, "planner_stats.dat"), path_,
                                    std::filesystem::copy_options::overwrite_existing);
       },
       [&] {
         // Every identity field differs; the payload is not hashed because it does not fit.
         // The planner statistics payload (1000 bytes) is longer than the degree payload, so the degree
         // payload's range still fits and is hashed.
         const SegmentComponentRecord& stats = *segtest::find_record(built_.manifest, V::PlannerStats);
         const std::uint64_t stats_end = kComponentIdentityHeaderLen + stats.payload_len;
         EXPECT_LT(end, stats_end);
         const Bytes b = read_file(path_);
         // Findings follow the scrub's check order: header fields, then the range check, then the
         // digest over the first payload_len_ payload bytes, which are now statistics bytes.
         return Findings{f("header component_kind PlannerStats != record DegreeDelta", Kind::IdentityHeaderMismatch),
                         f("header component_id does not match manifest record", Kind::IdentityHeaderMismatch),
                         f("header dependency_digest does not match manifest record", Kind::IdentityHeaderMismatch),
                         f(fmt::format("header build_fingerprint {} != record {}", stats.build_fingerprint,
                                       degree_.build_fingerprint),
                           Kind::IdentityHeaderMismatch),
                         f(fmt::format("header payload_len {} != record {}", stats.payload_len, payload_len_),
                           Kind::IdentityHeaderMismatch),
                         f("header payload_digest does not match manifest record", Kind::IdentityHeaderMismatch),
                         f(fmt::format("payload range [192, {}) does not match file length {}", end, stats_end),
                           Kind::RangeOverflow),
                         f(mismatch_text(*degree_.payload_digest, sha(b, kComponentIdentityHeaderLen, payload_len_)),
                           Kind::PayloadDigestMismatch)};
       },
       payload_len_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the intact bytes.
    write_file(path_, bytes_);
    c.damage();
    std::uint64_t digested = 0;
    EXPECT_EQ(scrub(degree_, digested), c.expected());
    EXPECT_EQ(digested, c.digested);
  }
}

// What the record says, rather than the file, is wrong.
TEST_F(ScrubComponentFileTest, RecordDamageGivesItsFindings) {
  const std::uint64_t end = kComponentIdentityHeaderLen + payload_len_;
  auto f = [&](std::string detail, Kind kind) { return finding(V::DegreeDelta, std::move(detail), kind); };
  struct Case {
    std::string name;
    std::function<void(SegmentComponentRecord&)> change;
    Findings expected;
    std::uint64_t digested;
  };
  // Each case edits a copy of the DegreeDelta record and leaves the file intact. At payload_offset
  // 0 no header is checked and the first payload_len_ file bytes, header included, are hashed;
  // altering the stored dependency digest without resealing gives a header finding, a
  // recomputation finding and a component id finding.
  const std::vector<Case> cases = {
      {"payload at offset 0: no header check, the header is hashed as payload",
       [&](SegmentComponentRecord& r) { std::get<ComponentHandleExternal>(r.handle.value).payload_offset = 0; },
       {f(fmt::format("payload range [0, {}) does not match file length {}", payload_len_, end), Kind::RangeOverflow),
        f(mismatch_text(*degree_.payload_digest, sha(bytes_, 0, payload_len_)), Kind::PayloadDigestMismatch)},
       payload_len_},
      {"no payload digest: nothing hashed",
       [&](SegmentComponentRecord& r) {
         // Without a payload digest nothing is hashed; resealing changes component_id, so the
         // file's header, written for the original record, now disagrees on component_id and
         // payload_digest.
         r.payload_digest.reset();
         seal(r);
       },
       {f("header component_id does not match manifest record", Kind::IdentityHeaderMismatch),
        f("header payload_digest does not match manifest record", Kind::IdentityHeaderMismatch)},
       0},
      {"stored dependency digest altered",
       [&](SegmentComponentRecord& r) { r.dependency_digest[0] ^= 1; },
       {f("header dependency_digest does not match manifest record", Kind::IdentityHeaderMismatch),
        f("recomputed dependency digest does not match stored value", Kind::DependencyDigestMismatch),
        f("recomputed component_id does not match stored value", Kind::ComponentIdMismatch)},
       payload_len_},
      {"recorded payload digest altered",
       [&](SegmentComponentRecord& r) { (*r.payload_digest)[31] ^= 1; },
       {f("header payload_digest does not match manifest record", Kind::IdentityHeaderMismatch),
        f(fmt::format("payload SHA-256 mismatch: expected {}, got {}", scrub_digest_text([&] {
                        // The expected side of the mismatch is the altered record digest; the got
                        // side is the file's true digest, which equals the original.
                        Sha256Digest d = *degree_.payload_digest;
                        d[31] ^= 1;
                        return d;
                      }()),
                      scrub_digest_text(*degree_.payload_digest)),
          Kind::PayloadDigestMismatch),
        f("recomputed component_id does not match stored value", Kind::ComponentIdMismatch)},
       payload_len_},
      {"payload length overflowing",
       [&](SegmentComponentRecord& r) {
         // Only the handle's length overflows: 192 plus the maximum wraps, so the range is refused
         // before any read and nothing is hashed.
         std::get<ComponentHandleExternal>(r.handle.value).payload_len = std::numeric_limits<std::uint64_t>::max();
       },
       {f("payload range overflows: offset=192, len=18446744073709551615", Kind::RangeOverflow)},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case, so changes never carry over.
    SegmentComponentRecord record = degree_;
    c.change(record);
    std::uint64_t digested = 0;
    EXPECT_EQ(scrub(record, digested), c.expected);
    EXPECT_EQ(digested, c.digested);
  }
}

TEST_F(ScrubComponentFileTest, FileSystemFailuresAreFindings) {
  // Fault-injecting file system holding a copy of the DegreeDelta file at the same path.
  FaultInjectingFileSystem fs;
  ASSERT_TRUE(fs.create_dir(built_.dir, true));
  fs.put_durable_file(path_, bytes_);
  const std::string name = degree_.handle.external()->relative_path;
  const std::string eio = EngineError::io_errno(EIO).message();
  struct Case {
    FileFault fault;
    Findings expected;
  };
  // A failed open is reported as FileMissing even with EIO, while stat and read failures are
  // IoError; none of them hashes any bytes.
  const std::vector<Case> cases = {
      {FileFault::on(FileOpKind::Open),
       {finding(V::DegreeDelta, fmt::format("cannot open component file {}: {}", name, eio), Kind::FileMissing)}},
      {FileFault::on(FileOpKind::Size),
       {finding(V::DegreeDelta, fmt::format("cannot stat component file {}: {}", name, eio), Kind::IoError)}},
      {FileFault::on(FileOpKind::Read, 2),
       {finding(V::DegreeDelta, "I/O error computing payload digest: " + eio, Kind::IoError)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.front().detail);
    fs.clear_faults();
    fs.inject(c.fault);
    std::uint64_t digested = 0;
    EXPECT_EQ(scrub(degree_, digested, fs), c.expected);
    EXPECT_EQ(digested, 0u);
  }
}

// A segment written by the engine's own flush (with a property-index sidecar of its own file) scrubs clean;
// damage to its container lands on the container and on exactly the range that holds the damaged byte, and a
// missing sidecar is named by its kind with the index id.
TEST(ScrubComponentsEngineTest, FlushedSegmentScrubsCleanUntilDamaged) {
  const std::string dir = testing::make_temp_dir();
  std::uint64_t index_id = 0;
  {
    // The engine is closed at the end of this block, so the segment files are final before the
    // scrub reads them.
    EngineHandle engine = testing::open_or_die(dir, testing::immediate_options());
    ASSERT_TRUE(engine);
    ASSERT_TRUE(testing::commit(engine, {WalOp::EnsureNodeLabel{"Person", 0}, WalOp::EnsureEdgeLabel{"KNOWS", 0}}));
    // Property index on Person.name; its id later names the sidecar component.
    auto index = ensure_node_property_index(as_database(engine), "Person",
                                            PropertyIndexSpec{{SecondaryIndexFieldManifest::property("name")}});
    ASSERT_TRUE(index) << index.error().display();
    index_id = index->index_id;
    // Polls every 5 ms until the index is Ready, failing after 30 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto listed = list_node_property_indexes(as_database(engine));
      ASSERT_TRUE(listed);
      ASSERT_EQ(listed->size(), 1u);
      if (listed->front().state == SecondaryIndexState::Ready) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "index never became ready";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<WalOp> ops;
    for (int i = 0; i < 20; ++i) {
      WalOp op = testing::node_op(1, "p" + std::to_string(i));
      // Names cycle through n0 to n3, so the index sees repeated values.
      std::get<WalOp::Node>(op.op).record.props.set("name", PropValue::string("n" + std::to_string(i % 4)));
      ops.push_back(std::move(op));
    }
    ASSERT_TRUE(testing::commit(engine, std::move(ops)));
    ASSERT_TRUE(testing::commit(engine, {testing::edge_op(1, 2, 1), testing::edge_op(2, 3, 1)}));
    // Flush writes the committed data into a segment.
    auto flushed = expect_reply<core_reply::Segment>(engine->submit_core_write_request(core_op::Flush{}));
    ASSERT_TRUE(flushed) << flushed.error().display();
    ASSERT_TRUE(engine->close(false));
  }
  const ManifestState manifest = testing::manifest_on_disk(dir);
  ASSERT_FALSE(manifest.segments.empty());
  // The first segment of the on-disk manifest is scrubbed below.
  const std::string seg_dir = segment_dir_path(dir, manifest.segments[0].id);
  auto seg_manifest = segment_manifest_read(posix_file_system(), seg_dir);
  ASSERT_TRUE(seg_manifest) << seg_manifest.error().display();

  // Full scrub: the packed core first, then every external component file except the container,
  // all adding to one byte count.
  auto scrub_all = [&](std::uint64_t& digested) {
    Findings all = scrub_packed_core(seg_dir, *seg_manifest, digested).findings;
    for (const SegmentComponentRecord& r : seg_manifest->records) {
      if (!r.handle.is_external() || r.kind == ComponentKind(V::PackedSegmentContainer)) continue;
      Findings more = scrub_component_file(seg_dir, r, *seg_manifest, digested);
      all.insert(all.end(), more.begin(), more.end());
    }
    return all;
  };
  std::uint64_t digested = 0;
  EXPECT_EQ(scrub_all(digested), Findings{});
  EXPECT_GT(digested, 0u);

  const SegmentComponentRecord* nodes = segtest::find_record(*seg_manifest, V::NodeRecords);
  ASSERT_NE(nodes, nullptr);
  const std::string core = join_path(seg_dir, "segment.core");
  const Bytes intact = read_file(core);
  Bytes bytes = intact;
  // Flips a byte halfway into the NodeRecords range: header length, plus the range's offset, plus
  // half its length.
  bytes.at(kComponentIdentityHeaderLen + nodes->handle.packed()->offset + nodes->payload_len / 2) ^= 0x20;
  write_file(core, bytes);
  std::uint64_t after = 0;
  const Findings damaged = scrub_all(after);
  // Findings come in manifest order, where the container record sorts after the records it holds.
  ASSERT_EQ(damaged.size(), 2u);
  EXPECT_EQ(damaged[0].component_kind, "NodeRecords");
  EXPECT_EQ(damaged[1].component_kind, "PackedSegmentContainer");
  for (const auto& d : damaged) EXPECT_EQ(d.kind, Kind::PayloadDigestMismatch);
  // The damage changes no lengths, so the same bytes are hashed as in the clean run.
  EXPECT_EQ(after, digested);
  // Restores the container before the sidecar case.
  write_file(core, intact);

  // The sidecar's kind carries the index id, and its text is 'NodePropertyEqualityIndex {
  // index_id: N }'.
  const ComponentKind sidecar_kind = ComponentKind::indexed(V::NodePropertyEqualityIndex, index_id);
  const SegmentComponentRecord* sidecar = segtest::find_record(*seg_manifest, sidecar_kind);
  ASSERT_NE(sidecar, nullptr);
  ASSERT_TRUE(sidecar->handle.is_external());
  const std::string sidecar_path = sidecar->handle.external()->relative_path;
  std::filesystem::remove(join_path(seg_dir, sidecar_path));
  std::uint64_t without = 0;
  EXPECT_EQ(scrub_all(without), (Findings{{fmt::format("NodePropertyEqualityIndex {{ index_id: {} }}", index_id),
                                           fmt::format("cannot open component file {}: {}", sidecar_path,
                                                       EngineError::io_errno(ENOENT).message()),
                                           Kind::FileMissing}}));
  // The removed sidecar contributes no hashed bytes; every other count stays the same.
  EXPECT_EQ(without, digested - (sidecar->payload_digest ? sidecar->payload_len : 0));
}

}  // namespace
}  // namespace velvaroot
