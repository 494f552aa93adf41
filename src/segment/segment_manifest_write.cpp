// Writing and publishing the segment component manifest (format: segment_manifest.cpp).
//
// A segment becomes visible through its manifest: until "segment_manifest.dat" is in place the directory is
// not a segment. The manifest is therefore written last, through "segment_manifest.tmp" (synced, renamed
// over the final name, directory synced), so that a reader sees either the previous manifest or the new
// one, never a torn file; and every rule a record set must meet is checked before a byte is written.
#include <fmt/core.h>

#include <algorithm>
#include <filesystem>
#include <tuple>

#include "common/byte_coding.hpp"
#include "segment/component_writer.hpp"
#include "segment/segment_manifest.hpp"
#include "segment/segment_manifest_internal.hpp"

namespace velvaroot {
namespace {

// The handle part of the record order: every external handle before every packed one; externals by path
// (bytewise, shorter prefix first), offset, length; packed ranges by offset, length.
int compare_handles(const ComponentHandle& a, const ComponentHandle& b) {
  // Returns only -1, 0 or 1. When neither handle is external, both are taken to be packed and
  // their packed ranges are dereferenced, so a handle that is neither kind must not reach this
  // point.
  const auto* ea = a.external();
  const auto* eb = b.external();
  if (ea && !eb) return -1;
  if (!ea && eb) return 1;
  // Builds a three-way result from operator< alone. For example, the tuples (10, 5) and (10, 7)
  // give -1, and two equal tuples give 0.
  auto cmp3 = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
  if (ea) {
    // std::string::compare may return any negative or positive value, so the result is folded to
    // -1 or 1 to match the other branches.
    if (int c = ea->relative_path.compare(eb->relative_path); c != 0) return c < 0 ? -1 : 1;
    return cmp3(std::tie(ea->payload_offset, ea->payload_len), std::tie(eb->payload_offset, eb->payload_len));
  }
  const auto& pa = *a.packed();
  const auto& pb = *b.packed();
  return cmp3(std::tie(pa.offset, pa.len), std::tie(pb.offset, pb.len));
}

// Orders records by kind tag, then by index id (zero for kinds without one), then by created
// generation, and only then by handle. For example, two records of one kind and generation, one
// external and one packed, put the external record first.
bool record_order_less(const SegmentComponentRecord& a, const SegmentComponentRecord& b) {
  const auto ka = std::make_tuple(a.kind.tag(), a.kind.index_id_or_zero(), a.created_generation);
  const auto kb = std::make_tuple(b.kind.tag(), b.kind.index_id_or_zero(), b.created_generation);
  if (ka != kb) return ka < kb;
  return compare_handles(a.handle, b.handle) < 0;
}

}  // namespace

// Lays out 28 bytes: the magic at 0, the envelope version at 8, the segment format version at 12,
// the payload length at 16 and the payload's CRC-32 at 24, all little-endian. The CRC covers the
// payload only, not these header bytes.
std::array<std::uint8_t, 28> segment_manifest_encode_envelope(std::uint32_t segment_format_version,
                                                             std::span<const std::uint8_t> payload) {
  Crc32Hasher crc;
  crc.update(payload);
  std::array<std::uint8_t, 28> env{};
  store_le<std::uint64_t>(env.data(), kSegmentManifestMagic);
  store_le<std::uint32_t>(env.data() + 8, kSegmentManifestEnvelopeVersion);
  store_le<std::uint32_t>(env.data() + 12, segment_format_version);
  store_le<std::uint64_t>(env.data() + 16, payload.size());
  store_le<std::uint32_t>(env.data() + 24, crc.crc());
  return env;
}

// Steps run in a fixed order: validate, serialize, apply the hard cap, build the envelope, write
// and sync the temp file, rename it, then sync the directory. A failure at any step before the
// rename leaves the final file untouched.
Status segment_manifest_write(FileSystem& fs, const std::string& segment_dir,
                              const SegmentComponentManifest& manifest) {
  const std::string tmp_path = join_path(segment_dir, kSegmentManifestTempFileName);
  const std::string final_path = join_path(segment_dir, kSegmentManifestFileName);
  // Validation runs before the temp file is opened, so a manifest that breaks a rule never creates
  // or overwrites the temp file.
  if (auto valid = segment_manifest_validate(manifest); !valid) return valid;
  auto payload = segment_manifest_to_wire(manifest).serialize();
  if (!payload) return fail(std::move(payload.error()));
  // A manifest the reader would refuse must never replace a readable one.
  if (payload->size() > kSegmentManifestHardCap) {
    return fail(EngineError::manifest("segment component manifest exceeds hard cap"));
  }
  const auto envelope = segment_manifest_encode_envelope(manifest.segment_format_version, *payload);

  {
    // Truncation matters when an earlier failed write left a longer temp file behind; without it,
    // the old tail would follow the new payload.
    auto file = fs.open(tmp_path, FileOpenOptions{.read = false, .write = true, .create = true, .truncate = true});
    if (!file) return fail(std::move(file.error()));
    if (auto w = (*file)->write_at(0, envelope); !w) return w;
    // The payload starts right after the envelope, at byte 28.
    if (auto w = (*file)->write_at(envelope.size(), *payload); !w) return w;
    // The data must reach disk before the rename makes the file reachable under the final name;
    // otherwise a crash could leave the final name pointing at a file with missing bytes.
    if (auto synced = (*file)->sync(); !synced) return synced;
  }  // closed before the rename
  if (auto renamed = fs.rename(tmp_path, final_path); !renamed) return renamed;
  // Syncing the directory makes the rename itself durable, not just the file contents.
  return fsync_path(fs, segment_dir);
}

// Checks, in order: the packed core container is present; each core kind is present and packed;
// vector blobs have their metadata; vector components are packed; no packable kind is external;
// and finally the container check in Publish mode. Each check looks only at the first record of
// its variant.
Status segment_manifest_publish(std::uint64_t segment_id, std::span<const SegmentComponentRecord> records) {
  // Every refusal is reported as a corrupt record and names the manifest file and the segment id.
  auto refuse = [segment_id](std::string_view why) {
    return fail(EngineError::corrupt_record(
        fmt::format("refusing to publish {} for segment {}: {}", kSegmentManifestFileName, segment_id, why)));
  };
  // Linear scan that returns the first record of variant v, or null when there is none.
  auto first_of = [records](ComponentVariant v) -> const SegmentComponentRecord* {
    for (const SegmentComponentRecord& r : records) {
      if (r.kind.variant() == v) return &r;
    }
    return nullptr;
  };
  using V = ComponentVariant;
  if (first_of(V::PackedSegmentContainer) == nullptr) return refuse("missing packed core container");
  static constexpr V kCore[] = {V::NodeRecords,     V::EdgeRecords,    V::NodeMetadata,   V::EdgeMetadata,
                                V::Tombstones,      V::KeyIndex,       V::NodeLabelIndex, V::EdgeLabelIndex,
                                V::EdgeTripleIndex, V::AdjOutIndex,    V::AdjOutPostings, V::AdjInIndex,
                                V::AdjInPostings,   V::TimestampIndex};
  for (const V v : kCore) {
    const SegmentComponentRecord* r = first_of(v);
    const std::string name = ComponentKind(v).text();
    if (r == nullptr) return refuse(fmt::format("missing required component {}", name));
    if (r->handle.is_external()) return refuse(fmt::format("required component {} is not packed", name));
  }
  // A dense or sparse blob without NodeVectorMetadata is refused. Metadata without any blob is
  // allowed.
  if ((first_of(V::NodeDenseVectorBlob) || first_of(V::NodeSparseVectorBlob)) && !first_of(V::NodeVectorMetadata)) {
    return refuse("vector blob component is missing NodeVectorMetadata");
  }
  for (const V v : {V::NodeVectorMetadata, V::NodeDenseVectorBlob, V::NodeSparseVectorBlob}) {
    const SegmentComponentRecord* r = first_of(v);
    if (r != nullptr && r->handle.is_external()) {
      return refuse(fmt::format("vector source truth component {} is not packed", ComponentKind(v).text()));
    }
  }
  // Any kind that could live in the container must live there. External files are left only for
  // kinds that are not packable.
  for (const SegmentComponentRecord& r : records) {
    if (r.handle.is_external() && r.kind.packable()) {
      return refuse(fmt::format("component {} is not allowed as an external file", r.kind.text()));
    }
  }
  return packed_core_container_check(records, PackedContainerCheckMode::Publish);
}

// The stable sort keeps the caller's relative order for records that compare equal on kind,
// generation and handle.
void sort_component_records(std::vector<SegmentComponentRecord>& records) {
  std::stable_sort(records.begin(), records.end(), record_order_less);
}

// The digest and the publish checks run before anything touches disk. Next, component directories
// and the segment directory are synced. Only then are the manifest built, written and the
// directory synced again, so the manifest never names a file whose entry could be lost.
Result<SegmentInfo> compaction_publish_segment(FileSystem& fs, const std::string& segment_dir,
                                               std::uint64_t segment_id, std::uint64_t node_count,
                                               std::uint64_t edge_count, std::vector<SegmentComponentRecord> records) {
  // Computed from the records before they are moved into the manifest below.
  auto digests = segment_data_digest(segment_id, node_count, edge_count, records);
  if (!digests) return fail(std::move(digests.error()));
  if (auto published = segment_manifest_publish(segment_id, records); !published) {
    return fail(std::move(published.error()));
  }

  // The component files' directory entries must be durable before the manifest that names them is.
  std::vector<std::filesystem::path> dirs;
  for (const SegmentComponentRecord& r : records) {
    if (const auto* e = r.handle.external()) {
      // lexically_normal folds "a/./b" and "a/x/../b" into one spelling, so the same directory is
      // synced only once.
      dirs.push_back((std::filesystem::path(segment_dir) / e->relative_path).lexically_normal().parent_path());
    }
  }
  // Sorting puts equal paths next to each other, so unique can then drop the repeats. For example,
  // two vector files in one subdirectory lead to one sync.
  std::sort(dirs.begin(), dirs.end());  // element-wise comparison: segment by segment
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  for (const std::filesystem::path& dir : dirs) {
    if (auto synced = fsync_path(fs, dir.string()); !synced) return fail(std::move(synced.error()));
  }
  // Also covers component files that sit directly in the segment directory, which the loop above
  // does not sync.
  if (auto synced = fsync_path(fs, segment_dir); !synced) return fail(std::move(synced.error()));

  SegmentComponentManifest manifest;
  manifest.records = std::move(records);
  // Records are put into the writer's canonical order before the manifest is written.
  sort_component_records(manifest.records);
  manifest.format_version = kSegmentManifestPayloadVersion;
  manifest.segment_format_version = kSegmentFormatVersion;
  manifest.segment_id = segment_id;
  manifest.generation = 1;
  manifest.build_kind = SegmentBuildKind::Compaction;
  manifest.built_at_ms = wall_clock_ms();
  manifest.segment_data_id = digests->segment_data_id();
  manifest.node_count = node_count;
  manifest.edge_count = edge_count;
  if (auto written = segment_manifest_write(fs, segment_dir, manifest); !written) {
    return fail(std::move(written.error()));
  }
  if (auto synced = fsync_path(fs, segment_dir); !synced) return fail(std::move(synced.error()));

  // The returned info carries the same segment data id that was stored in the manifest.
  return SegmentInfo{segment_id, node_count, edge_count, kSegmentFormatVersion, digests->segment_data_id()};
}

}  // namespace velvaroot
