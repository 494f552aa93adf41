// The segment component manifest "segment_manifest.dat": the table of contents of a segment directory.
//
// Until this file is in place the directory is not a segment; a segment is opened only through it. It
// lists every component (where its bytes lie, whether the segment needs it, its identity, payload and
// dependency digests, its build fingerprint and dependencies) and, for the whole segment, its id,
// generation, build kind and time, node and edge counts and segment data id. The file's layout is
// described at the top of segment_manifest.cpp; reading and checking are there, writing and publication in
// segment_manifest_write.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/checksum.hpp"
#include "common/engine_error.hpp"
#include "common/file_io.hpp"
#include "segment/component_digest.hpp"
#include "segment/component_kind.hpp"
#include "segment/segment_info.hpp"

namespace velvaroot {

inline constexpr std::string_view kSegmentManifestFileName = "segment_manifest.dat";
inline constexpr std::string_view kSegmentManifestTempFileName = "segment_manifest.tmp";
inline constexpr std::string_view kPackedCoreFileName = "segment.core";
inline constexpr std::size_t kSegmentManifestEnvelopeLen = 28;
inline constexpr std::uint32_t kSegmentManifestEnvelopeVersion = 1;
inline constexpr std::uint32_t kSegmentManifestPayloadVersion = 1;
// The hard cap of the manifest payload: 16 MiB.
inline constexpr std::uint64_t kSegmentManifestHardCap = 16 * 1024 * 1024;

// ---- Wire records (MessagePack, each an array of its fields in this order) -------------------------

struct ComponentHandleWireV1 {
  std::uint8_t handle_tag = 0;  // 1 External, 2 PackedRange
  std::optional<std::string> relative_path;
  std::uint64_t payload_offset = 0;
  std::uint64_t payload_len = 0;
  std::optional<Sha256Digest> container_component_id;
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
  friend bool operator==(const ComponentHandleWireV1&, const ComponentHandleWireV1&) = default;
};

struct SegmentComponentRecordWireV1 {
  Sha256Digest component_id{};
  std::uint32_t kind_tag = 0;
  std::optional<std::uint64_t> index_id;
  std::uint32_t logical_format_version = 0;
  std::uint64_t created_generation = 0;
  std::uint8_t requirement_tag = 0;
  std::uint8_t fallback_tag = 0;
  std::uint8_t trust_class_tag = 0;
  ComponentHandleWireV1 handle;
  std::uint64_t payload_len = 0;
  std::optional<Sha256Digest> payload_digest;
  Sha256Digest dependency_digest{};
  std::vector<ComponentDependencyWireV1> dependencies;
  std::uint64_t build_fingerprint = 0;
  friend bool operator==(const SegmentComponentRecordWireV1&, const SegmentComponentRecordWireV1&) = default;
};

struct SegmentComponentManifestWireV1 {
  std::uint32_t format_version = 0;
  std::uint32_t segment_format_version = 0;
  std::uint64_t segment_id = 0;
  std::uint64_t generation = 0;
  std::int64_t built_at_ms = 0;
  std::uint8_t build_kind_tag = 0;
  Sha256Digest segment_data_id{};
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;
  std::vector<SegmentComponentRecordWireV1> components;

  // The MessagePack payload. SerializationError with the encoder's message.
  Result<std::vector<std::uint8_t>> serialize() const;
  // Accepts each record as an array of all its fields or as a map keyed by field names or positions.
  // SerializationError with the decoder's message ("missing field `payload_len`", ...).
  static Result<SegmentComponentManifestWireV1> deserialize(std::span<const std::uint8_t> payload);

  friend bool operator==(const SegmentComponentManifestWireV1&, const SegmentComponentManifestWireV1&) = default;
};

// ---- In-memory forms -------------------------------------------------------------------------------

// Where a component's bytes live: its own file, or a range of the packed core container. (Declared at
// namespace scope so that the handle's variant can be default-constructed inside the enclosing records.)
struct ComponentHandleExternal {
  std::uint64_t payload_offset = 0;
  std::uint64_t payload_len = 0;
  std::string relative_path;
  friend bool operator==(const ComponentHandleExternal&, const ComponentHandleExternal&) = default;
};
struct ComponentHandlePackedRange {
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
  Sha256Digest container_component_id{};
  friend bool operator==(const ComponentHandlePackedRange&, const ComponentHandlePackedRange&) = default;
};

struct ComponentHandle {
  using External = ComponentHandleExternal;
  using PackedRange = ComponentHandlePackedRange;
  std::variant<External, PackedRange> value;

  bool is_external() const noexcept { return std::holds_alternative<External>(value); }
  const External* external() const noexcept { return std::get_if<External>(&value); }
  const PackedRange* packed() const noexcept { return std::get_if<PackedRange>(&value); }
  // The payload length the handle names: the external payload length or the packed range length.
  std::uint64_t length() const noexcept;

  friend bool operator==(const ComponentHandle&, const ComponentHandle&) = default;
};

// One component of known kind. Owns its path and dependency list: a copy is deep.
struct SegmentComponentRecord {
  ComponentHandle handle;
  ComponentKind kind = ComponentVariant::NodeRecords;
  std::vector<ComponentDependency> dependencies;
  Sha256Digest component_id{};
  std::uint64_t created_generation = 0;
  std::uint64_t payload_len = 0;
  Sha256Digest dependency_digest{};
  std::uint64_t build_fingerprint = 0;
  std::uint32_t logical_format_version = 0;
  std::optional<Sha256Digest> payload_digest;
  ComponentTrustClass trust_class = ComponentTrustClass::PrimaryRecords;
  ComponentRequirement requirement;

  SegmentComponentRecord clone() const { return *this; }

  friend bool operator==(const SegmentComponentRecord&, const SegmentComponentRecord&) = default;
};

// The checked content of a manifest file.
struct SegmentComponentManifest {
  std::vector<SegmentComponentRecord> records;                  // known kinds, in file order
  std::vector<SegmentComponentRecordWireV1> unknown_records;    // optional records of unknown kind, unchanged
  std::uint64_t segment_id = 0;
  std::uint64_t generation = 0;
  std::int64_t built_at_ms = 0;
  Sha256Digest segment_data_id{};
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;
  std::uint32_t format_version = kSegmentManifestPayloadVersion;
  std::uint32_t segment_format_version = kSegmentFormatVersion;  // from the envelope when read from a file
  SegmentBuildKind build_kind = SegmentBuildKind::Flush;

  friend bool operator==(const SegmentComponentManifest&, const SegmentComponentManifest&) = default;
};

// ---- Tag conversions (ManifestError with the texts given) ------------------------------------------

// (1, 0) required; (2, 0) optional without fallback; (2, f) for f in 1..7 optional with fallback f - 1.
// "required component must use empty fallback tag", "unknown component fallback tag {}",
// "unknown component requirement tag {}".
Result<ComponentRequirement> component_requirement_check(std::uint8_t requirement_tag, std::uint8_t fallback_tag);
// 1..8: "unknown component trust class tag {}".
Result<ComponentTrustClass> component_trust_class_from_tag(std::uint8_t tag);
// 1..4: "unknown component manifest build kind tag {}".
Result<SegmentBuildKind> segment_build_kind_from_tag(std::uint8_t tag);
// "external component handle missing relative_path" (and the path checks), "packed component handle missing
// container id", "unknown component handle tag {}". Only the fields of the handle's own tag are read.
Result<ComponentHandle> component_handle_from_wire(const ComponentHandleWireV1& wire);
ComponentHandleWireV1 component_handle_to_wire(const ComponentHandle& handle);
SegmentComponentRecordWireV1 component_record_to_wire(const SegmentComponentRecord& record);
SegmentComponentManifestWireV1 segment_manifest_to_wire(const SegmentComponentManifest& manifest);

// A component path relative to the segment directory: non-empty, no trailing separator, no backslash, no
// control character, not absolute, at least one name, no "." first segment and no ".." anywhere, so that
// no manifest can point outside its directory. ManifestError "component relative path ...".
Status component_relative_path_check(std::string_view path);

// ---- Reading and checking --------------------------------------------------------------------------

// Reads "segment_manifest.dat" in `segment_dir` whole and parses it. IoError when it cannot be read.
Result<SegmentComponentManifest> segment_manifest_read(FileSystem& fs, const std::string& segment_dir);
// Envelope, decoding, tag conversion and validation; the first failure is the result.
Result<SegmentComponentManifest> segment_manifest_parse(std::span<const std::uint8_t> bytes);
// Wire records to in-memory records; unknown optional kinds are set aside unchanged.
Result<SegmentComponentManifest> segment_manifest_decode_tags(const SegmentComponentManifestWireV1& wire);
// Cross-record checks: payload version, unique component ids and kinds, paths, payload lengths against
// handles, dependency digests against dependency lists.
Status segment_manifest_validate(const SegmentComponentManifest& manifest);

// Source-group digests of a record set: looks up the five core component ids (the first missing one is
// ManifestError "missing source component {}") and the optional members by kind.
Result<SegmentSourceDigests> segment_data_digest(std::uint64_t segment_id, std::uint64_t node_count,
                                                 std::uint64_t edge_count,
                                                 std::span<const SegmentComponentRecord> records);

// Compares a manifest with the root manifest's entry of its segment and recomputes the segment data id
// from its records. CorruptRecord on a mismatch (the digest lookup's ManifestError passes through).
Result<SegmentSourceDigests> segment_manifest_check_root(const SegmentInfo& root,
                                                         const SegmentComponentManifest& manifest);

enum class PackedContainerCheckMode : std::uint8_t {
  // Segment open: overlaps are checked among the non-empty ranges of required records only.
  Open,
  // Publication: overlaps are checked among all non-empty ranges.
  Publish,
};
// The packed core container and the ranges packed in it. Optional packed records that break a range rule
// are left out without an error. ManifestError.
Status packed_core_container_check(std::span<const SegmentComponentRecord> records, PackedContainerCheckMode mode);

// The sidecar sweep of the secondary-index layer: removes the leftover sidecar generation files and refresh
// temporaries below `segment_dir` that `referenced` does not name, and adds the directories it removed
// files from to `touched_dirs`. Reports nothing.
using SidecarSweepFn = std::function<void(FileSystem& fs, const std::string& segment_dir,
                                          const std::set<std::string>& referenced,
                                          std::set<std::string>& touched_dirs)>;
// Engine open and the index builder: reads the manifest, sweeps the files it does not reference and syncs
// the directories the sweep changed. Every failure is dropped; the segment open reports problems later.
void segment_manifest_load_checked(FileSystem& fs, const std::string& segment_dir, const SidecarSweepFn& sweep);

// ---- Writing and publication -----------------------------------------------------------------------

// Validates, encodes and atomically replaces "segment_manifest.dat" (through "segment_manifest.tmp", synced,
// renamed, directory synced). Nothing is written when validation or encoding fails or the payload exceeds
// the hard cap ("segment component manifest exceeds hard cap"). A failure leaves any previous manifest in
// place.
Status segment_manifest_write(FileSystem& fs, const std::string& segment_dir, const SegmentComponentManifest& manifest);

// The rules a record set must meet before it is published: the container, the fourteen core kinds packed,
// vector blobs with their metadata and packed, no packable kind as an external file, then the container
// check in publish mode. CorruptRecord "refusing to publish segment_manifest.dat for segment {}: ...", or
// the container check's ManifestError.
Status segment_manifest_publish(std::uint64_t segment_id, std::span<const SegmentComponentRecord> records);

// Sorts records in the order flush and compaction write them: kind tag, index id, created generation,
// then handle (external before packed; paths bytewise, then offset, then length). Stable.
void sort_component_records(std::vector<SegmentComponentRecord>& records);

// Publishes a compaction output: segment data id, publication check, directory syncs, manifest write. Returns
// the new root entry's values (segment format version 10). Removes nothing on failure.
Result<SegmentInfo> compaction_publish_segment(FileSystem& fs, const std::string& segment_dir,
                                               std::uint64_t segment_id, std::uint64_t node_count,
                                               std::uint64_t edge_count, std::vector<SegmentComponentRecord> records);

}  // namespace velvaroot
