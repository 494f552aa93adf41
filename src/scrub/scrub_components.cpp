/*
 * Compares a segment's component bytes on disk with the records of its component manifest and
 * returns every disagreement as a finding instead of an error. A record with a file of its own
 * goes through scrub_component_file; the container record and all packed-range records go through
 * scrub_packed_core together. Both use the same helpers: the identity header is read and compared
 * field by field, the payload bounds are checked against the file length, the stored ids are
 * recomputed from record fields, and the payload is streamed into SHA-256. `bytes_digested` grows
 * only after a payload has been read in full.
 */
#include "scrub/scrub_components.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <tuple>
#include <utility>

#include <fmt/core.h>

#include "common/checksum.hpp"
#include "common/file_read.hpp"
#include "scrub/scrub_findings.hpp"
#include "segment/component_digest.hpp"
#include "segment/component_identity.hpp"
#include "segment/component_verify.hpp"

namespace velvaroot {

namespace {

using Kind = ComponentScrubFindingKind;

// Payloads are streamed through a buffer of at most this size.
constexpr std::size_t kDigestChunk = 64 * 1024;

// The text an I/O failure shows inside a detail: the operating system's message for an IoError, the display
// text for any other engine error.
void add(std::vector<ComponentScrubFinding>& out, const SegmentComponentRecord& record, std::string detail, Kind kind) {
  // Each finding carries the record kind's text, so a record's findings stay in the order its
  // checks raise them.
  out.push_back({record.kind.text(), std::move(detail), kind});
}

// Reads and decodes the identity header at offset 0. The error is the text that follows
// "cannot decode identity header: ".
std::expected<ComponentIdentityHeader, std::string> read_identity_header(FileHandle& file) {
  // The buffer is exactly one header long. A file shorter than that gives "unexpected end of
  // file", which keeps a truncated file apart from a read that failed.
  ComponentIdentityHeaderBytes bytes{};
  auto got = read_up_to_at(file, 0, bytes);
  if (!got) return std::unexpected(scrub_failure_text(got.error()));
  if (*got < bytes.size()) return std::unexpected(std::string("unexpected end of file"));
  auto header = ComponentIdentityHeader::parse(bytes);
  if (!header) return std::unexpected(header.error().display());
  return std::move(*header);
}

// Every field is compared even after one differs, so one bad header can give several
// IdentityHeaderMismatch findings on the same record. Segment id and segment format version are
// checked against the manifest; the other fields are checked against the record.
void check_header(const ComponentIdentityHeader& header, const SegmentComponentRecord& record,
                  const SegmentComponentManifest& manifest, std::vector<ComponentScrubFinding>& out) {
  auto mismatch = [&](std::string detail) { add(out, record, std::move(detail), Kind::IdentityHeaderMismatch); };
  if (header.segment_id != manifest.segment_id) {
    mismatch(fmt::format("header segment_id {} != manifest segment_id {}", header.segment_id, manifest.segment_id));
  }
  if (!(header.kind == record.kind)) {
    mismatch(fmt::format("header component_kind {} != record {}", header.kind.text(), record.kind.text()));
  }
  // Only an external handle carries a payload offset to compare; for any other handle this field
  // is not checked.
  if (const auto* external = record.handle.external(); external && header.payload_offset != external->payload_offset) {
    mismatch(fmt::format("header payload_offset {} != record {}", header.payload_offset, external->payload_offset));
  }
  if (header.component_id != record.component_id) mismatch("header component_id does not match manifest record");
  if (header.dependency_digest != record.dependency_digest) {
    mismatch("header dependency_digest does not match manifest record");
  }
  if (header.build_fingerprint != record.build_fingerprint) {
    mismatch(
        fmt::format("header build_fingerprint {} != record {}", header.build_fingerprint, record.build_fingerprint));
  }
  if (header.payload_len != record.payload_len) {
    mismatch(fmt::format("header payload_len {} != record {}", header.payload_len, record.payload_len));
  }
  if (header.logical_format_version != record.logical_format_version) {
    mismatch(fmt::format("header logical_format_version {} != record {}", header.logical_format_version,
                         record.logical_format_version));
  }
  if (header.segment_format_version != manifest.segment_format_version) {
    mismatch(fmt::format("header segment_format_version {} != manifest {}", header.segment_format_version,
                         manifest.segment_format_version));
  }
  if (header.created_generation != record.created_generation) {
    mismatch(
        fmt::format("header created_generation {} != record {}", header.created_generation, record.created_generation));
  }
  if (header.payload_digest != record.payload_digest) mismatch("header payload_digest does not match manifest record");
}

// True when the payload [offset, offset + len) lies inside a file of `file_len` bytes and may be hashed; a
// payload that does not end exactly at the end of the file is a finding either way.
bool check_payload_range(std::uint64_t offset, std::uint64_t len, std::uint64_t file_len,
                         const SegmentComponentRecord& record, std::vector<ComponentScrubFinding>& out) {
  // Guards the addition below. For example, offset 2^64-10 with len 20 would wrap, so it is
  // reported and nothing is hashed.
  if (len > std::numeric_limits<std::uint64_t>::max() - offset) {
    add(out, record, fmt::format("payload range overflows: offset={}, len={}", offset, len), Kind::RangeOverflow);
    return false;
  }
  const std::uint64_t end = offset + len;
  // A mismatch is a finding, but a payload that ends short can still be hashed. For example,
  // offset 64, len 100 and a 200-byte file: a finding is raised, true is returned, and bytes [64,
  // 164) are hashed. If the end lies past the file length, the result is false.
  if (end != file_len) {
    add(out, record, fmt::format("payload range [{}, {}) does not match file length {}", offset, end, file_len),
        Kind::RangeOverflow);
  }
  return end <= file_len;
}

void check_recomputation(const SegmentComponentRecord& record, const SegmentComponentManifest& manifest,
                         std::vector<ComponentScrubFinding>& out) {
  // These recomputations use only fields stored in the record and never read the payload, so they
  // test whether the record is consistent with itself, not the bytes on disk.
  if (component_dependency_list_digest(record.dependencies) != record.dependency_digest) {
    add(out, record, "recomputed dependency digest does not match stored value", Kind::DependencyDigestMismatch);
  }
  const Sha256Digest id = component_identity_digest({.segment_id = manifest.segment_id,
                                                     .kind = record.kind,
                                                     .logical_format_version = record.logical_format_version,
                                                     .payload_len = record.payload_len,
                                                     .payload_digest = record.payload_digest,
                                                     .dependency_digest = record.dependency_digest,
                                                     .build_fingerprint = record.build_fingerprint});
  if (id != record.component_id) {
    add(out, record, "recomputed component_id does not match stored value", Kind::ComponentIdMismatch);
  }
}

// One packed range still to be hashed.
struct RangeWork {
  // `start` and `end` are offsets relative to the start of the container payload, not to the start
  // of the file.
  std::size_t position = 0;  // index into the manifest's records
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  // `kind_tag` and `index_id` only break ties when sorting, so ranges with the same bounds always
  // come out in the same order.
  std::uint32_t kind_tag = 0;
  std::uint64_t index_id = 0;
  // Collects the slices of every chunk that overlaps the range while the container payload is
  // streamed once.
  Sha256Hasher hasher;
};

}  // namespace

std::vector<ComponentScrubFinding> scrub_component_file(const std::string& segment_dir,
                                                        const SegmentComponentRecord& record,
                                                        const SegmentComponentManifest& manifest,
                                                        std::uint64_t& bytes_digested, FileSystem& fs) {
  std::vector<ComponentScrubFinding> findings;
  // A packed-range handle has no external part, so such a record gives no findings here.
  const auto* external = record.handle.external();
  if (external == nullptr) return findings;

  // Any failure to open counts as FileMissing, whatever the underlying error was. No later check
  // can run without the file.
  auto file = fs.open(join_path(segment_dir, external->relative_path), FileOpenOptions::read_only());
  if (!file) {
    add(findings, record,
        fmt::format("cannot open component file {}: {}", external->relative_path, scrub_failure_text(file.error())),
        Kind::FileMissing);
    return findings;
  }
  auto file_len = (*file)->size();
  if (!file_len) {
    add(findings, record,
        fmt::format("cannot stat component file {}: {}", external->relative_path, scrub_failure_text(file_len.error())),
        Kind::IoError);
    return findings;
  }

  const std::uint64_t offset = external->payload_offset;
  const std::uint64_t len = external->payload_len;
  // A payload at offset 0 leaves no room for a header, so the header is read and compared only
  // when the payload starts later in the file.
  if (offset != 0) {
    auto header = read_identity_header(**file);
    if (!header) {
      add(findings, record, fmt::format("cannot decode identity header: {}", header.error()),
          Kind::IdentityHeaderMismatch);
    } else {
      check_header(*header, record, manifest, findings);
    }
  }
  // The range check runs even after a header finding, so both problems are reported.
  const bool fits = check_payload_range(offset, len, *file_len, record, findings);

  // Hashing needs a recorded digest to compare against, and bounds that lie inside the file.
  if (record.payload_digest && fits) {
    Sha256Hasher hasher;
    // The buffer holds min(len, 64 KiB). With len 0 the loop never runs, and the digest of empty
    // input is compared.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(len, kDigestChunk)));
    std::uint64_t done = 0;
    std::optional<std::string> failure;
    while (done < len) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len - done, buffer.size()));
      auto got = read_up_to_at(**file, offset + done, std::span(buffer).first(want));
      if (!got) {
        failure = scrub_failure_text(got.error());
        break;
      }
      hasher.update(std::span<const std::uint8_t>(buffer).first(*got));
      done += *got;
      // A short read inside the payload means the file ended early. The partial digest is dropped
      // and reported as an IoError.
      if (*got < want) {
        failure = "unexpected EOF during scrub digest";
        break;
      }
    }
    if (failure) {
      add(findings, record, fmt::format("I/O error computing payload digest: {}", *failure), Kind::IoError);
    } else {
      // Only a payload read in full counts toward `bytes_digested`.
      bytes_digested += len;
      if (auto mismatch = component_payload_digest_mismatch(record, hasher.finalize())) {
        add(findings, record, std::move(*mismatch), Kind::PayloadDigestMismatch);
      }
    }
  }

  // Runs whenever the file could be opened and its size read, whatever the header and hash checks
  // found.
  check_recomputation(record, manifest, findings);
  return findings;
}

PackedCoreScrub scrub_packed_core(const std::string& segment_dir, const SegmentComponentManifest& manifest,
                                  std::uint64_t& bytes_digested, FileSystem& fs) {
  const auto& records = manifest.records;
  // L: the container records and the packed ranges, in manifest order; each keeps its own findings.
  std::vector<std::size_t> members;
  std::optional<std::size_t> container_pos;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const bool is_container = records[i].kind.variant() == ComponentVariant::PackedSegmentContainer;
    if (!is_container && records[i].handle.is_external()) continue;
    members.push_back(i);
    if (is_container && !container_pos) container_pos = i;
  }
  PackedCoreScrub result;
  if (members.empty()) return result;

  // Findings are kept per manifest position, so finish can emit them in manifest order however the
  // checks below are ordered.
  std::vector<std::vector<ComponentScrubFinding>> found(records.size());
  // The packed ranges of L. Further container records are in L but nothing here checks them.
  std::vector<std::size_t> ranges;
  for (std::size_t i : members) {
    if (records[i].kind.variant() != ComponentVariant::PackedSegmentContainer) ranges.push_back(i);
  }
  // When the container cannot be checked, no range inside it can be either, so each range gets the
  // same explanation.
  auto on_every_range = [&](const std::string& detail, Kind kind) {
    for (std::size_t i : ranges) add(found[i], records[i], detail, kind);
  };

  // A member with no findings counts toward `ok`, and the findings of the others are moved out in
  // member order. Every return below goes through here.
  auto finish = [&]() {
    for (std::size_t i : members) {
      if (found[i].empty()) {
        ++result.ok;
      } else {
        for (ComponentScrubFinding& f : found[i]) result.findings.push_back(std::move(f));
      }
    }
    return std::move(result);
  };

  if (!container_pos) {
    on_every_range("packed range has no segment.core container record", Kind::FileMissing);
    return finish();
  }
  const std::size_t c = *container_pos;
  const SegmentComponentRecord& container = records[c];
  // Recomputed before any file access, so these findings appear even when segment.core is missing.
  check_recomputation(container, manifest, found[c]);

  const auto* external = container.handle.external();
  // Without an external handle there is no file to read. The container gets a finding, and so does
  // every range.
  if (external == nullptr) {
    add(found[c], container, "packed container must use an external file handle", Kind::RangeOverflow);
    on_every_range("packed range could not be validated because segment.core container record is not an external file",
                   Kind::RangeOverflow);
    return finish();
  }
  if (external->relative_path != kPackedCoreFileName) {
    // The file the record names is scrubbed all the same: the record is what the reader would follow.
    add(found[c], container, fmt::format("packed container path must be {}", kPackedCoreFileName),
        Kind::IdentityHeaderMismatch);
  }

  // The failure text is computed once and used in both the container's finding and each range's
  // finding.
  auto file = fs.open(join_path(segment_dir, external->relative_path), FileOpenOptions::read_only());
  if (!file) {
    const std::string text = scrub_failure_text(file.error());
    add(found[c], container, fmt::format("cannot open segment.core: {}", text), Kind::FileMissing);
    on_every_range(
        fmt::format("packed range could not be validated because segment.core could not be opened: {}", text),
        Kind::FileMissing);
    return finish();
  }
  auto file_len = (*file)->size();
  if (!file_len) {
    const std::string text = scrub_failure_text(file_len.error());
    add(found[c], container, fmt::format("cannot stat segment.core: {}", text), Kind::IoError);
    on_every_range(
        fmt::format("packed range could not be validated because segment.core metadata could not be read: {}", text),
        Kind::IoError);
    return finish();
  }

  // The container always carries a header, whatever payload offset its record claims.
  if (auto header = read_identity_header(**file); !header) {
    add(found[c], container, fmt::format("cannot decode identity header: {}", header.error()),
        Kind::IdentityHeaderMismatch);
  } else {
    check_header(*header, container, manifest, found[c]);
  }
  // The result is kept until after the range checks, so structural range findings are still raised
  // when the container's own bounds are bad.
  const std::uint64_t payload_offset = external->payload_offset;
  const std::uint64_t payload_len = external->payload_len;
  const bool container_fits = check_payload_range(payload_offset, payload_len, *file_len, container, found[c]);

  std::vector<RangeWork> work;
  // The reservation is capped at 256, so a huge manifest does not reserve memory up front.
  work.reserve(std::min<std::size_t>(ranges.size(), 256));
  for (std::size_t i : ranges) {
    const SegmentComponentRecord& record = records[i];
    // Recomputation runs on every range, whether or not it ends up being hashed.
    check_recomputation(record, manifest, found[i]);
    const auto* packed = record.handle.packed();
    if (packed == nullptr) continue;  // a container-kind record is never in `ranges`; defensive only
    bool structural = false;
    // A range that names another container, or whose length disagrees with its record, is marked
    // structural and is never hashed.
    if (packed->container_component_id != container.component_id) {
      add(found[i], record,
          fmt::format("packed range container_component_id {} does not match container {}",
                      scrub_digest_text(packed->container_component_id), scrub_digest_text(container.component_id)),
          Kind::ContainerIdMismatch);
      structural = true;
    }
    const std::uint64_t s = packed->offset;
    const std::uint64_t l = packed->len;
    if (l != record.payload_len) {
      add(found[i], record,
          fmt::format("packed range length {} does not match record payload_len {}", l, record.payload_len),
          Kind::RangeOverflow);
      structural = true;
    }
    // This is an else-if chain, so an overflowing or out-of-bounds range is not hashed either. For
    // example, with a payload length of 1000, offset 900 and length 200 give [900, 1100), which
    // exceeds it.
    if (l > std::numeric_limits<std::uint64_t>::max() - s) {
      add(found[i], record, fmt::format("packed range overflows: offset={}, len={}", s, l), Kind::RangeOverflow);
    } else if (s + l > payload_len) {
      add(found[i], record,
          fmt::format("packed range [{}, {}) exceeds segment.core payload length {}", s, s + l, payload_len),
          Kind::RangeOverflow);
    } else if (!structural) {
      work.push_back({.position = i,
                      .start = s,
                      .end = s + l,
                      .kind_tag = record.kind.tag(),
                      .index_id = record.kind.index_id_or_zero(),
                      .hasher = Sha256Hasher()});
    }
  }

  // The streaming loop below needs the work sorted by start.
  std::sort(work.begin(), work.end(), [](const RangeWork& a, const RangeWork& b) {
    return std::tie(a.start, a.end, a.kind_tag, a.index_id) < std::tie(b.start, b.end, b.kind_tag, b.index_id);
  });
  // Only neighbours in start order are compared, and a record is told of an overlap at most once.
  std::vector<bool> overlapping(work.size(), false);
  std::optional<std::size_t> previous;
  for (std::size_t w = 0; w < work.size(); ++w) {
    // An empty range cannot overlap anything and does not become `previous`. It stays in the work
    // list and is compared against the digest of empty input.
    if (work[w].start >= work[w].end) continue;
    // For example, [0,10), [5,20) and [15,30): the second range flags the first and itself; the
    // third flags only itself, because the second is already flagged and gets just one finding.
    if (previous && work[w].start < work[*previous].end) {
      const std::string detail = fmt::format("packed component ranges overlap: previous=[{}, {}), current=[{}, {})",
                                             work[*previous].start, work[*previous].end, work[w].start, work[w].end);
      for (std::size_t flagged : {*previous, w}) {
        if (overlapping[flagged]) continue;
        overlapping[flagged] = true;
        add(found[work[flagged].position], records[work[flagged].position], detail, Kind::RangeOverlap);
      }
    }
    previous = w;
  }
  {
    // Compacts in place and keeps the start order that the streaming loop depends on. Overlapping
    // ranges get no digest check.
    std::size_t kept = 0;
    for (std::size_t w = 0; w < work.size(); ++w) {
      if (!overlapping[w]) work[kept++] = std::move(work[w]);
    }
    work.resize(kept);
  }

  // Every range gets this finding, including ranges that already have structural findings.
  if (!container_fits) {
    on_every_range("packed range could not be validated because segment.core payload range is invalid",
                   Kind::RangeOverflow);
    return finish();
  }

  Sha256Hasher whole;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(payload_len, kDigestChunk)));
  std::uint64_t done = 0;
  std::size_t first_open = 0;  // work items before this one ended before the current chunk
  std::optional<std::string> failure;
  while (done < payload_len) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(payload_len - done, buffer.size()));
    auto got = read_up_to_at(**file, payload_offset + done, std::span(buffer).first(want));
    if (!got) {
      failure = scrub_failure_text(got.error());
      break;
    }
    const std::span<const std::uint8_t> chunk = std::span<const std::uint8_t>(buffer).first(*got);
    whole.update(chunk);
    const std::uint64_t chunk_start = done;
    const std::uint64_t chunk_end = done + *got;
    while (first_open < work.size() && work[first_open].end <= chunk_start) ++first_open;
    for (std::size_t w = first_open; w < work.size() && work[w].start < chunk_end; ++w) {
      // Clips each range to the chunk. For example, chunk [65536, 131072) and range [60000, 70000)
      // hash chunk bytes 0 to 4464.
      const std::uint64_t from = std::max(work[w].start, chunk_start);
      const std::uint64_t to = std::min(work[w].end, chunk_end);
      if (from < to) work[w].hasher.update(chunk.subspan(from - chunk_start, to - from));
    }
    done = chunk_end;
    // Fewer bytes than requested means segment.core ended inside the declared payload.
    if (*got < want) {
      failure = "unexpected EOF during packed core scrub digest";
      break;
    }
  }
  // After a read failure, no digest is compared, either the container's or a range's, and
  // `bytes_digested` stays unchanged.
  if (failure) {
    add(found[c], container, fmt::format("I/O error computing segment.core payload digest: {}", *failure),
        Kind::IoError);
    on_every_range(
        fmt::format("packed range could not be validated because segment.core streaming failed: {}", *failure),
        Kind::IoError);
    return finish();
  }

  // Only the container payload is counted here. Range bytes were read as part of it and are not
  // counted twice.
  bytes_digested += payload_len;
  if (auto mismatch = component_payload_digest_mismatch(container, whole.finalize())) {
    add(found[c], container, std::move(*mismatch), Kind::PayloadDigestMismatch);
  }
  for (RangeWork& range : work) {
    const SegmentComponentRecord& record = records[range.position];
    // A range with no recorded digest is still read but gives no digest finding.
    if (!record.payload_digest) continue;
    if (auto mismatch = component_payload_digest_mismatch(record, range.hasher.finalize())) {
      add(found[range.position], record, std::move(*mismatch), Kind::PayloadDigestMismatch);
    }
  }
  return finish();
}

}  // namespace velvaroot
