// Opening a segment: manifest, per-record verification, the packed core container, the component maps and
// the optional parts (edge field indexes, vectors, degree sidecar, planner statistics); and the
// availability registry that remembers, per component key, whether the component is usable and why not.
#include "segment/segment_reader.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>
#include <tuple>

#include <fmt/core.h>

#include "common/mapped_pages.hpp"
#include "common/cpu_pool.hpp"

#include "segment/component_identity.hpp"
#include "segment/component_verify.hpp"
#include "segment/edge_index_components.hpp"
#include "segment/node_index_components.hpp"
#include "segment/tombstone_component.hpp"
#include "segment/node_vector_components.hpp"

namespace velvaroot {

namespace {

constexpr std::string_view kCore = kPackedCoreFileName;  // "segment.core", as messages name it

EngineError corrupt(std::string text) { return EngineError::corrupt_record(std::move(text)); }

// Only an I/O error with ENOENT counts. ensure_component_unchecked uses this to record a vanished
// file as missing rather than corrupt.
bool is_not_found(const EngineError& error) noexcept {
  return error.kind() == ErrorKind::IoError && error.os_errno() == ENOENT;
}

// The kinds whose record is checked as required even when it declares itself optional: a record of a
// required kind that says "optional" breaks its contract, and must not slip past the checks below by that
// claim and then be opened as a required component anyway.
bool treated_as_required(const SegmentComponentRecord& record) noexcept {
  return record.requirement.is_required() || component_manifest_contract(record.kind).requirement.is_required();
}

// The semantic fingerprint a record of `kind` must carry in this database; none when it cannot be formed.
std::optional<std::uint64_t> expected_fingerprint(ComponentKind kind, const SegmentOpenOptions& options) {
  // A kind with a fixed fingerprint wins outright. Otherwise PlannerStats and the compound
  // sidecars derive theirs from the index declarations.
  if (auto fp = component_kind_fingerprint(kind)) return fp;
  const bool any_ready = std::any_of(options.declarations.begin(), options.declarations.end(),
                                     [](const auto& d) { return d.state == SecondaryIndexState::Ready; });
  if (kind.variant() == ComponentVariant::PlannerStats) {
    // Without a declaration fingerprint, planner stats still get a fingerprint when no declaration
    // is Ready. For example, with every declaration still building, the call below runs with a
    // null pointer.
    if (options.declaration_fingerprint == nullptr && any_ready) return std::nullopt;
    return planner_stats_semantic_fingerprint(options.declarations, options.declaration_fingerprint);
  }
  if (options.declaration_fingerprint == nullptr) return std::nullopt;
  const std::uint64_t fp =
      compound_sidecar_semantic_fingerprint(kind, options.declarations, options.declaration_fingerprint);
  // A compound fingerprint of zero is treated as "cannot be formed", so any record of that kind
  // fails the fingerprint check.
  if (fp == 0) return std::nullopt;
  return fp;
}

bool is_vector_blob(ComponentKind kind) noexcept {
  return kind.variant() == ComponentVariant::NodeDenseVectorBlob ||
         kind.variant() == ComponentVariant::NodeSparseVectorBlob;
}

// Checks 9a to 9e of a packed record against the container; the range end on success, else the message.
std::expected<std::uint64_t, std::string> packed_range_check(const SegmentComponentRecord& record,
                                                              const ComponentHandle::PackedRange& range,
                                                              const PackedCoreState& core) {
  // Checks run in order: packable, same container id, record length equals range length, no
  // overflow, end within the container payload. For example, offset 100 and length 50 give an end
  // of 150, which is refused if the container payload is 120 bytes.
  const std::string kind = record.kind.text();
  if (!record.kind.packable()) return std::unexpected(fmt::format("component {} is not allowed in {}", kind, kCore));
  if (range.container_component_id != core.container_id) {
    return std::unexpected(fmt::format("packed component {} points at the wrong {} container", kind, kCore));
  }
  if (record.payload_len != range.len) {
    return std::unexpected(fmt::format("packed component {} payload length does not match packed range", kind));
  }
  std::uint64_t end;
  // Guards offset + length against wrapping. Without it, an offset near 2^64 could wrap to a small
  // end and pass the bound check below.
  if (__builtin_add_overflow(range.offset, range.len, &end)) {
    return std::unexpected(fmt::format("packed component {} range overflows", kind));
  }
  // An end equal to the payload length is allowed, since the range is half-open.
  if (end > core.payload_len) {
    return std::unexpected(fmt::format("packed component {} range [{}, {}) exceeds {} payload length {}", kind,
                                       range.offset, end, kCore, core.payload_len));
  }
  return end;
}

// The kinds of SegmentReader::Held, in its order.
constexpr ComponentVariant kHeldKinds[] = {
    ComponentVariant::NodeRecords,        ComponentVariant::EdgeRecords,     ComponentVariant::NodeMetadata,
    ComponentVariant::EdgeMetadata,       ComponentVariant::Tombstones,      ComponentVariant::KeyIndex,
    ComponentVariant::NodeLabelIndex,     ComponentVariant::EdgeLabelIndex,  ComponentVariant::EdgeTripleIndex,
    ComponentVariant::AdjOutIndex,        ComponentVariant::AdjOutPostings,  ComponentVariant::AdjInIndex,
    ComponentVariant::AdjInPostings,      ComponentVariant::TimestampIndex,  ComponentVariant::NodeVectorMetadata,
    ComponentVariant::NodeDenseVectorBlob, ComponentVariant::NodeSparseVectorBlob,
};

// The kinds of SegmentReader::Optional, in its order.
constexpr ComponentVariant kOptionalKinds[] = {
    ComponentVariant::EdgeWeightIndex,    ComponentVariant::EdgeUpdatedAtIndex, ComponentVariant::EdgeValidFromIndex,
    ComponentVariant::EdgeValidToIndex,   ComponentVariant::DenseHnswMetadata,  ComponentVariant::DenseHnswGraph,
    ComponentVariant::SparsePostingIndex, ComponentVariant::SparsePostings,
};

// Every header field must equal the record or handle. The format version is compared against the
// current constant, not the manifest's own value, and the segment id is the caller's, so a file
// copied from another segment fails.
bool identity_matches(const ComponentIdentityHeader& h, const SegmentComponentRecord& r, std::uint64_t segment_id,
                      const ComponentHandle::External& handle) {
  return h.segment_format_version == kSegmentFormatVersion && h.segment_id == segment_id && h.kind == r.kind &&
         h.logical_format_version == r.logical_format_version && h.created_generation == r.created_generation &&
         h.payload_offset == handle.payload_offset && h.payload_len == handle.payload_len &&
         h.component_id == r.component_id && h.dependency_digest == r.dependency_digest &&
         h.build_fingerprint == r.build_fingerprint && h.payload_digest == r.payload_digest;
}

}  // namespace

// ---- ComponentPayload ------------------------------------------------------------------------------

ComponentPayload::ComponentPayload(std::shared_ptr<const MappedFile> map, std::uint64_t offset, std::uint64_t length)
    : map_(std::move(map)), offset_(offset) {
  // A payload view always shares ownership of its map, so the bytes stay mapped as long as any
  // copy lives.
  if (!map_) internal_fault("component payload without a map");
  const auto all = map_->bytes();
  // Written so that nothing can overflow. For example, a 100-byte map with offset 90 accepts at
  // most length 10; length 20 fails because 20 > 100 - 90.
  if (offset > all.size() || length > all.size() - offset) internal_fault("component payload outside its map");
  bytes_ = all.subspan(offset, length);
}

// ---- External component files ----------------------------------------------------------------------

Result<ComponentPayload> open_component_payload(FileSystem& fs, const std::string& segment_dir,
                                                std::uint64_t segment_id, const SegmentComponentRecord& record) {
  // Opens only external component files; packed ranges go through SegmentReader::open_component.
  const ComponentHandle::External* handle = record.handle.external();
  if (handle == nullptr) return fail(corrupt("external component opener received a packed range handle"));
  const std::string path = join_path(segment_dir, handle->relative_path);
  auto size = fs.file_size(path);
  if (!size) return fail(std::move(size.error()));
  const std::uint64_t o = handle->payload_offset;
  const std::uint64_t n = handle->payload_len;
  std::uint64_t end;
  if (__builtin_add_overflow(o, n, &end)) {
    return fail(corrupt(fmt::format("component payload range overflows for {}", path)));
  }
  // The payload must run exactly to the end of the file, with the identity header before it. A
  // zero-length file can only match offset 0 and length 0, and is refused by the check below.
  auto check_length = [&](std::uint64_t file_len) -> Status {
    if (end != file_len) {
      return fail(corrupt(
          fmt::format("component payload range [{}, {}) does not match file length {} for {}", o, end, file_len,
                      path)));
    }
    if (file_len == 0) return fail(corrupt(fmt::format("manifest component file is empty for {}", path)));
    return {};
  };
  if (auto ok = check_length(*size); !ok) return fail(std::move(ok.error()));
  auto mapped = fs.map_read_only(path);
  if (!mapped) return fail(std::move(mapped.error()));
  std::shared_ptr<const MappedFile> map(std::move(*mapped));
  // The file may have changed between the size check and the map; only the mapped bytes count.
  if (auto ok = check_length(map->bytes().size()); !ok) return fail(std::move(ok.error()));
  // The header is parsed from the start of the map, independent of where the payload begins.
  auto header = ComponentIdentityHeader::parse(map->bytes());
  if (!header) return fail(std::move(header.error()));
  if (!identity_matches(*header, record, segment_id, *handle)) {
    return fail(corrupt(fmt::format("component identity header does not match manifest for {}", record.kind.text())));
  }
  return ComponentPayload(std::move(map), o, n);
}

// ---- Construction and open -------------------------------------------------------------------------

SegmentReader::SegmentReader(PrivateTag, FileSystem& fs, std::string dir, const SegmentInfo& info)
    : fs_(&fs), dir_(std::move(dir)), info_(info) {}

SegmentReader::~SegmentReader() = default;

// Opening runs in order: manifest presence, read, format version, root check against info, record
// index and slot positions, pre-marked checks, component opening, held byte total, and an optional
// page-release pass.
Result<std::shared_ptr<const SegmentReader>> SegmentReader::open(FileSystem& fs, std::string segment_dir,
                                                                 const SegmentInfo& info,
                                                                 const SegmentOpenOptions& options) {
  const std::string manifest_path = join_path(segment_dir, kSegmentManifestFileName);
  // Any failure to get the size, not only a missing file, is reported as an unsupported format.
  if (auto size = fs.file_size(manifest_path); !size) {
    return fail(corrupt("unsupported segment format: missing segment_manifest.dat; rebuild the database"));
  }
  auto manifest = segment_manifest_read(fs, segment_dir);
  if (!manifest) return fail(std::move(manifest.error()));
  if (manifest->segment_format_version != kSegmentFormatVersion) {
    return fail(corrupt(fmt::format("unsupported segment manifest version {}; rebuild the database",
                                    manifest->segment_format_version)));
  }
  // The sources returned here become the dependency context that check_records compares digests
  // against.
  auto sources = segment_manifest_check_root(info, *manifest);
  if (!sources) return fail(std::move(sources.error()));

  auto reader = std::make_shared<SegmentReader>(PrivateTag{}, fs, std::move(segment_dir), info);
  reader->manifest_ = std::move(*manifest);
  reader->sources_ = *sources;
  reader->verify_digests_ = options.verify_payload_digests;
  // With digests off, verification starts out Verified, so verify_payloads never runs the hashing
  // pass.
  if (!reader->verify_digests_) reader->verification_.store(Verification::Verified, std::memory_order_relaxed);
  // One check slot per manifest record, addressed by record position, just as held_position_ and
  // optional_position_ store positions.
  reader->payload_checks_ = std::make_unique<PayloadCheck[]>(reader->manifest_.records.size());
  for (std::size_t i = 0; i < reader->manifest_.records.size(); ++i) {
    // Maps each kind to its record position; every later lookup by kind goes through this index.
    reader->record_index_.emplace(reader->manifest_.records[i].kind, i);
  }
  static_assert(std::size(kHeldKinds) == kHeldCount);
  // Each fixed slot stores the position of its kind's record, or kNotListed when the manifest has
  // no such record.
  for (std::size_t slot = 0; slot < kHeldCount; ++slot) {
    const auto it = reader->record_index_.find(kHeldKinds[slot]);
    reader->held_position_[slot] =
        it == reader->record_index_.end() ? kNotListed : static_cast<std::uint32_t>(it->second);
  }
  static_assert(std::size(kOptionalKinds) == kOptionalCount);
  for (std::size_t slot = 0; slot < kOptionalCount; ++slot) {
    const auto it = reader->record_index_.find(kOptionalKinds[slot]);
    reader->optional_position_[slot] =
        it == reader->record_index_.end() ? kNotListed : static_cast<std::uint32_t>(it->second);
  }
  // A check that will never hash counts as passed, so that the accessors serve at the cost of one load.
  const auto mark_sound = [&](std::size_t position) {
    reader->payload_checks_[position].state.store(kSound, std::memory_order_relaxed);
  };
  if (!reader->verify_digests_) {
    for (std::size_t i = 0; i < reader->manifest_.records.size(); ++i) mark_sound(i);
  } else if (options.payloads_hashed_as_written) {
    for (const std::uint32_t position : reader->held_position_) {
      if (position != kNotListed) mark_sound(position);
    }
    for (const std::uint32_t position : reader->optional_position_) {
      if (position != kNotListed) mark_sound(position);
    }
  }
  if (auto ok = reader->open_components(options); !ok) return fail(std::move(ok.error()));
  // Sums the manifest's payload lengths of the listed held kinds. admit_checked_reads compares
  // this total with the whole-check limit.
  for (std::size_t slot = 0; slot < kHeldCount; ++slot) {
    if (reader->held_position_[slot] != kNotListed) {
      reader->held_bytes_ += reader->manifest_.records[reader->held_position_[slot]].payload_len;
    }
  }
  // Running the pass here uses up verification_once_. Because hash=false finds no failures, it
  // stores Verified, and later verify_payloads calls return at once.
  if (reader->verify_digests_ && options.payloads_hashed_as_written) {
    // The pass still runs, without hashing: it gives back the pages the open itself touched (each
    // component's header read maps a whole fault-around window), which nobody reads again soon.
    std::call_once(reader->verification_once_, [&] { reader->verify_held_payloads(/*hash=*/false); });
  }
  return std::shared_ptr<const SegmentReader>(std::move(reader));
}

// Returns null for a kind the manifest does not list.
const SegmentComponentRecord* SegmentReader::component_record(ComponentKind key) const noexcept {
  const auto it = record_index_.find(key);
  return it == record_index_.end() ? nullptr : &manifest_.records[it->second];
}

// Each record is checked for contract, logical version, dependency digest, build fingerprint and
// recomputed id. A failing required record fails the open. A failing optional one is marked
// incompatible, and the loop goes on.
Status SegmentReader::check_records(const SegmentOpenOptions& options) {
  ComponentDependencyContext context;
  context.sources = &sources_;
  context.declarations = options.declarations;
  context.declaration_fingerprint = options.declaration_fingerprint;
  context.dense_config = options.dense_config;
  // Without the metadata record the blob dependencies cannot be formed, which produces the "vector
  // blob missing metadata" failure below.
  if (const auto* meta = component_record(ComponentVariant::NodeVectorMetadata)) {
    context.node_vector_metadata_id = meta->component_id;
  }
  for (const SegmentComponentRecord& r : manifest_.records) {
    const std::string kind = r.kind.text();
    auto check = [&]() -> Status {
      const ComponentManifestContract contract = component_manifest_contract(r.kind);
      if (r.requirement != contract.requirement) {
        return fail(corrupt(fmt::format("component {} requirement does not match manifest contract", kind)));
      }
      if (r.trust_class != contract.trust_class) {
        return fail(corrupt(fmt::format("component {} trust class does not match manifest contract", kind)));
      }
      if (r.logical_format_version != kComponentLogicalFormatVersion) {
        return fail(corrupt(
            fmt::format("component {} has unsupported logical format version {}", kind, r.logical_format_version)));
      }
      const auto deps = expected_component_dependencies(r.kind, context);
      if (!deps) {
        if (is_vector_blob(r.kind)) return fail(corrupt("vector blob missing metadata component"));
        return fail(corrupt(fmt::format("component {} has no matching secondary index declaration", kind)));
      }
      const Sha256Digest dependency_digest = component_dependency_list_digest(*deps);
      if (dependency_digest != r.dependency_digest) {
        return fail(
            corrupt(fmt::format("component {} dependency digest does not match current source identity", kind)));
      }
      const auto fingerprint = expected_fingerprint(r.kind, options);
      // A fingerprint that cannot be formed counts as a mismatch, whatever the record holds.
      if (!fingerprint || *fingerprint != r.build_fingerprint) {
        return fail(corrupt(fmt::format("component {} build fingerprint does not match current semantics", kind)));
      }
      // The id is rebuilt from this reader's segment id and the record's own fields. Changing any
      // field, or moving the record to another segment, changes the id.
      const Sha256Digest id = component_identity_digest({.segment_id = info_.id,
                                                         .kind = r.kind,
                                                         .logical_format_version = kComponentLogicalFormatVersion,
                                                         .payload_len = r.payload_len,
                                                         .payload_digest = r.payload_digest,
                                                         .dependency_digest = r.dependency_digest,
                                                         .build_fingerprint = r.build_fingerprint});
      if (id != r.component_id) {
        return fail(corrupt(fmt::format("component {} id does not match expected identity fields", kind)));
      }
      return {};
    };
    if (auto ok = check(); !ok) {
      // ok already holds the error, so returning it fails the whole open.
      if (treated_as_required(r)) return ok;
      record_component_state(r.kind, ComponentAvailability::incompatible(ok.error().display()));
    }
  }
  return {};
}

// A manifest without the container record leaves packed_ empty. Any packed record then fails in
// open_component with "cannot be opened without".
Status SegmentReader::open_container() {
  const SegmentComponentRecord* record = component_record(ComponentVariant::PackedSegmentContainer);
  if (record == nullptr) return {};
  auto payload = open_component_payload(*fs_, dir_, info_.id, *record);
  if (!payload) return fail(std::move(payload.error()));
  if (!payload->map() || payload->map()->bytes().size() < kComponentIdentityHeaderLen) {
    return fail(corrupt(fmt::format("{} must contain an identity header", kCore)));
  }
  PackedCoreState core;
  core.container_id = record->component_id;
  // The core shares the container's map. Its payload offset is where packed range offsets count
  // from.
  core.map = payload->map();
  core.payload_offset = payload->offset();
  core.payload_len = payload->length();
  packed_ = std::move(core);
  return {};
}

// Bad or overlapping ranges are recorded only for optional records, and open_component reports the
// recorded text for them. Required records are left to fail their own range check when opened.
void SegmentReader::check_packed_ranges() {
  if (!packed_) return;
  struct Range {
    std::uint64_t start, end;
    ComponentKind kind;
    bool optional;
  };
  std::vector<Range> ranges;
  for (const SegmentComponentRecord& r : manifest_.records) {
    const auto* range = r.handle.packed();
    if (range == nullptr) continue;
    const bool optional = !r.requirement.is_required();
    auto end = packed_range_check(r, *range, *packed_);
    if (!end) {
      // A required record is not marked: its own open fails with the same check.
      if (optional) packed_->range_errors.insert_or_assign(r.kind, std::move(end.error()));
      continue;
    }
    // Empty ranges cover no bytes, so they are left out of the overlap scan.
    if (range->len > 0) ranges.push_back({range->offset, *end, r.kind, optional});
  }
  // Sorting by start and end, with the kind as a tiebreak, gives a fixed order and a fixed message
  // for equal ranges.
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
    return std::tuple(a.start, a.end, a.kind.tag(), a.kind.index_id_or_zero()) <
           std::tuple(b.start, b.end, b.kind.tag(), b.kind.index_id_or_zero());
  });
  // Compares each range with the one before it in sorted order. For example, [0, 100) followed by
  // [40, 60) overlaps, since 40 < 100.
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    const Range& prev = ranges[i - 1];
    const Range& cur = ranges[i];
    if (cur.start >= prev.end) continue;
    const std::string message =
        fmt::format("packed component range overlaps another range: previous={} [{}, {}), current={} [{}, {})",
                    prev.kind.text(), prev.start, prev.end, cur.kind.text(), cur.start, cur.end);
    if (prev.optional) packed_->range_errors.insert_or_assign(prev.kind, message);
    if (cur.optional) packed_->range_errors.insert_or_assign(cur.kind, message);
  }
}

// The order matters. Records are checked before anything is opened, the container before the
// ranges, the ranges before any packed open, counts before planner stats, and vector counts before
// the vector sidecars.
Status SegmentReader::open_components(const SegmentOpenOptions& options) {
  using V = ComponentVariant;
  if (auto ok = check_records(options); !ok) return ok;
  if (auto ok = packed_core_container_check(manifest_.records, PackedContainerCheckMode::Open); !ok) return ok;
  if (auto ok = open_container(); !ok) return ok;
  check_packed_ranges();

  // The edge-property sidecars are the only secondary-index sidecars whose state is settled at open.
  for (const SecondaryIndexManifestEntry& d : options.declarations) {
    if (!std::holds_alternative<SecondaryIndexTarget::EdgeProperty>(d.target.target)) continue;
    // Any declaration kind other than Equality maps to the range sidecar.
    const V variant = d.kind == SecondaryIndexKind::Equality ? V::EdgePropertyEqualityIndex : V::EdgePropertyRangeIndex;
    // Only the registry entry matters here; the sidecar readers open the payload again when they use it.
    static_cast<void>(ensure_component_unchecked(ComponentKind::indexed(variant, d.index_id)));
  }

  struct Required {
    V kind;
    ComponentPayload* slot;
  };
  const Required core_components[] = {
      {V::NodeRecords, &node_records_},       {V::EdgeRecords, &edge_records_},
      {V::AdjOutIndex, &adj_out_index_},      {V::AdjOutPostings, &adj_out_postings_},
      {V::AdjInIndex, &adj_in_index_},        {V::AdjInPostings, &adj_in_postings_},
      {V::KeyIndex, &key_index_},             {V::NodeLabelIndex, &node_label_index_},
      {V::EdgeLabelIndex, &edge_label_index_}, {V::EdgeTripleIndex, &edge_triple_index_},
      {V::NodeMetadata, &node_metadata_},     {V::EdgeMetadata, &edge_metadata_},
  };
  // Failure to open any of these twelve fails the whole open. Each success is recorded as
  // available in the registry.
  for (const Required& c : core_components) {
    auto payload = open_required_component(c.kind);
    if (!payload) return fail(std::move(payload.error()));
    *c.slot = std::move(*payload);
  }

  struct FieldIndex {
    V kind;
    std::uint64_t entry_size;
    std::string_view name;
    std::optional<CountedTable>* slot;
  };
  const FieldIndex field_indexes[] = {
      {V::EdgeWeightIndex, kWeightIndexEntryBytes, "edge_weight_index", &edge_weight_index_},
      {V::EdgeUpdatedAtIndex, kTimeIndexEntryBytes, "edge_updated_at_index", &edge_updated_at_index_},
      {V::EdgeValidFromIndex, kTimeIndexEntryBytes, "edge_valid_from_index", &edge_valid_from_index_},
      {V::EdgeValidToIndex, kTimeIndexEntryBytes, "edge_valid_to_index", &edge_valid_to_index_},
  };
  // Field indexes are opened without a digest check. A table is kept only when its count header
  // matches its length; otherwise it stays empty and is marked corrupt.
  for (const FieldIndex& f : field_indexes) {
    std::optional<ComponentPayload> payload = ensure_component_unchecked(f.kind);
    const std::optional<std::uint64_t> count = check_fixed_table_component(f.kind, payload, f.entry_size, f.name);
    if (count && payload) *f.slot = CountedTable{std::move(*payload), *count};
  }

  // An unlisted vector part stays empty and is recorded as missing. A listed part that fails to
  // open fails the whole open.
  for (auto [kind, slot] : {std::pair{V::NodeVectorMetadata, &node_vector_meta_},
                            std::pair{V::NodeDenseVectorBlob, &node_dense_blob_},
                            std::pair{V::NodeSparseVectorBlob, &node_sparse_blob_}}) {
    auto payload = open_listed_component(kind);
    if (!payload) return fail(std::move(payload.error()));
    *slot = std::move(*payload);
  }
  // The optional parts are checked against their digests by verify_payloads, before any read uses them.
  hnsw_meta_ = ensure_component_unchecked(V::DenseHnswMetadata);
  hnsw_graph_ = ensure_component_unchecked(V::DenseHnswGraph);
  sparse_index_ = ensure_component_unchecked(V::SparsePostingIndex);
  sparse_postings_ = ensure_component_unchecked(V::SparsePostings);

  // The degree sidecar must be opened before the tombstones; neither depends on the counts.
  open_degree_sidecar();

  // Opened after the optional parts. Failure of either one still fails the open.
  for (auto [kind, slot] : {std::pair{V::TimestampIndex, &timestamp_index_}, std::pair{V::Tombstones, &tombstones_}}) {
    auto payload = open_required_component(kind);
    if (!payload) return fail(std::move(payload.error()));
    *slot = std::move(*payload);
  }
  // A decode failure here fails the open. A digest mismatch is handled just below.
  if (auto ok = load_tombstones(); !ok) return ok;
  // Every read consults the deleted-id sets, so the tombstones are checked here, before any read can: bytes
  // that decode but do not match their digest leave the sets empty, and known_damage refuses the segment's
  // reads with the mismatch text, as any read that touched them would.
  if (!served(Held::Tombstones, tombstones_)) {
    deleted_nodes_.clear();
    deleted_edges_.clear();
  }

  // Counts: a payload below 8 bytes has none (the reads cannot fail once the length is known).
  node_count_ = record_index_count(node_records_.bytes()).value_or(0);
  edge_count_ = record_index_count(edge_records_.bytes()).value_or(0);
  // Runs after node_count_ and edge_count_ are set, because the stats reader receives both.
  open_planner_stats(options);
  // The metadata row count feeds the vector metadata check below.
  node_metadata_rows_ = record_index_count(node_metadata_.bytes()).value_or(0);

  // Absent vector parts are passed as nullopt. A failed check fails the whole open, unlike the
  // optional sidecars.
  auto counts = check_node_vector_metadata(
      info_.id, node_vector_meta_ ? std::optional<PayloadBytes>(node_vector_meta_->bytes()) : std::nullopt,
      node_dense_blob_ ? std::optional<std::uint64_t>(node_dense_blob_->length()) : std::nullopt,
      node_sparse_blob_ ? std::optional<std::uint64_t>(node_sparse_blob_->length()) : std::nullopt,
      node_metadata_rows_);
  if (!counts) return fail(std::move(counts.error()));
  vector_counts_ = *counts;
  // Runs last, because it needs dense_rows and sparse_rows from the counts above.
  check_vector_sidecars(options);
  return {};
}

void SegmentReader::check_vector_sidecars(const SegmentOpenOptions& options) {
  using V = ComponentVariant;
  // Dense HNSW: both files, vectors to index and a configuration to match; the vector layer's check
  // (when given) validates the files themselves.
  if (hnsw_meta_ || hnsw_graph_) {
    const PayloadBytes meta = component_payload_slice(hnsw_meta_);
    const std::uint64_t graph_len = hnsw_graph_ ? hnsw_graph_->length() : 0;
    Status status;
    // A supplied check replaces all the built-in checks below; only when none is given do they
    // run, in order.
    if (options.dense_hnsw_check) {
      status = options.dense_hnsw_check(meta, graph_len, vector_counts_.dense_rows, options.dense_config);
    } else if (!hnsw_meta_ || !hnsw_graph_) {
      status = fail(corrupt("dense HNSW files must appear together"));
    } else if (vector_counts_.dense_rows == 0) {
      status = fail(corrupt("segment has dense HNSW files but no dense vectors"));
    } else if (!options.dense_config) {
      status = fail(corrupt("dense HNSW files require DbOptions::dense_vector to be configured"));
    }
    // Both files are marked corrupt and the graph is disabled, but the payloads stay held.
    if (!status) {
      mark_component_pair_corrupt(V::DenseHnswMetadata, V::DenseHnswGraph, status.error().display());
      hnsw_usable_ = false;
    } else {
      // Usable only when both files opened; a lone file with a passing custom check stays
      // unusable.
      hnsw_usable_ = hnsw_meta_.has_value() && hnsw_graph_.has_value();
    }
  }
  if (sparse_index_ || sparse_postings_) {
    const PayloadBytes index = component_payload_slice(sparse_index_);
    const std::uint64_t postings_len = sparse_postings_ ? sparse_postings_->length() : 0;
    Status status;
    if (options.sparse_postings_check) {
      status = options.sparse_postings_check(index, postings_len, vector_counts_.sparse_rows);
    } else if (vector_counts_.sparse_rows == 0) {
      status = fail(corrupt("segment has sparse posting files but no sparse vectors"));
    }
    if (!status) {
      mark_component_pair_corrupt(V::SparsePostingIndex, V::SparsePostings, status.error().display());
      // Unlike the HNSW files, the sparse payloads are dropped outright after a failure.
      sparse_index_.reset();
      sparse_postings_.reset();
    }
  }
  // A zero-length postings file leaves sparse search off without marking anything corrupt.
  sparse_usable_.store(sparse_index_.has_value() && sparse_postings_ && sparse_postings_->length() > 0,
                       std::memory_order_relaxed);
}

// ---- Opening one component -------------------------------------------------------------------------

Result<ComponentPayload> SegmentReader::open_component(const SegmentComponentRecord& record) const {
  // External records go through the file opener. Packed records need the container, then any
  // recorded range error, then a fresh range check.
  const ComponentHandle::PackedRange* range = record.handle.packed();
  if (range == nullptr) return open_component_payload(*fs_, dir_, info_.id, record);
  const std::string kind = record.kind.text();
  if (!packed_) return fail(corrupt(fmt::format("packed component {} cannot be opened without {}", kind, kCore)));
  if (!packed_->map) return fail(corrupt(fmt::format("packed component {} has no {} mapping", kind, kCore)));
  // Optional records flagged by check_packed_ranges, including overlaps that the range check alone
  // would not catch, fail here with the recorded text.
  if (const auto it = packed_->range_errors.find(record.kind); it != packed_->range_errors.end()) {
    return fail(corrupt(it->second));
  }
  auto end = packed_range_check(record, *range, *packed_);
  if (!end) return fail(corrupt(std::move(end.error())));
  std::uint64_t physical;
  // The range offset is relative to the container payload. For example, a payload offset of 200
  // and a range offset of 64 give byte 264 of the map.
  if (__builtin_add_overflow(packed_->payload_offset, range->offset, &physical)) {
    return fail(corrupt(fmt::format("packed component {} physical offset overflows", kind)));
  }
  return ComponentPayload(packed_->map, physical, range->len);
}

// The outcome is always recorded in the registry: available on success, corrupt identity on any
// open failure.
Result<ComponentPayload> SegmentReader::open_required_component(ComponentKind kind) {
  const SegmentComponentRecord* record = component_record(kind);
  if (record == nullptr) {
    return fail(corrupt(fmt::format("segment manifest missing required component {}", kind.text())));
  }
  auto payload = open_component(*record);
  if (!payload) {
    record_component_state(kind, ComponentAvailability::corrupt_identity(payload.error().display()));
    return fail(std::move(payload.error()));
  }
  record_component_state(kind, ComponentAvailability::available());
  return payload;
}

// Unlike open_required_component, an unlisted kind is not an error here: it is recorded as missing
// and yields an empty result.
Result<std::optional<ComponentPayload>> SegmentReader::open_listed_component(ComponentKind kind) {
  if (component_record(kind) == nullptr) {
    record_component_state(kind, ComponentAvailability::missing());
    return std::optional<ComponentPayload>();
  }
  auto payload = open_required_component(kind);
  if (!payload) return fail(std::move(payload.error()));
  return std::optional<ComponentPayload>(std::move(*payload));
}

// The table is an 8-byte little-endian count followed by count × entry_size bytes. Any mismatch
// marks the kind corrupt and yields nullopt without failing the open.
std::optional<std::uint64_t> SegmentReader::check_fixed_table_component(ComponentKind kind,
                                                                        const std::optional<ComponentPayload>& payload,
                                                                        std::uint64_t entry_size,
                                                                        std::string_view name) const {
  auto check = [&]() -> Result<std::optional<std::uint64_t>> {
    const std::uint64_t length = payload ? payload->length() : 0;
    // Zero bytes mean the table is absent, unless the registry says the component opened. In that
    // case the empty payload counts as a truncated header.
    if (length == 0) {
      if (cached_component_state(kind).is_available()) {
        return fail(corrupt(fmt::format("{} missing or truncated count header", name)));
      }
      return std::optional<std::uint64_t>();
    }
    // For example, entry size 16 with count 3 needs exactly 8 + 48 = 56 bytes.
    if (length < 8) return fail(corrupt(fmt::format("{} missing or truncated count header", name)));
    const std::uint64_t count = load_le<std::uint64_t>(payload->bytes().data());
    std::uint64_t body;
    // Rejects counts whose byte size wraps. Without this, a huge count could wrap to a small
    // product and match a short file.
    if (__builtin_mul_overflow(count, entry_size, &body)) {
      return fail(corrupt(fmt::format("{} entry count overflow", name)));
    }
    std::uint64_t total;
    if (__builtin_add_overflow(body, std::uint64_t{8}, &total)) {
      return fail(corrupt(fmt::format("{} length overflow", name)));
    }
    if (total != length) {
      return fail(corrupt(
          fmt::format("{} length {} does not match count {} and entry size {}", name, length, count, entry_size)));
    }
    return std::optional<std::uint64_t>(count);
  };
  auto count = check();
  if (!count) {
    mark_component_corrupt(kind, count.error().display());
    return std::nullopt;
  }
  return *count;
}

// Only an external sidecar is used. A packed handle is recorded as unsupported, and an open or
// decode failure leaves degree_sidecar_ empty.
void SegmentReader::open_degree_sidecar() {
  const SegmentComponentRecord* record = component_record(ComponentVariant::DegreeDelta);
  if (record == nullptr) return;
  if (!record->handle.is_external()) {
    record_component_state(ComponentVariant::DegreeDelta,
                           ComponentAvailability::unsupported("packed degree sidecar handles are unsupported"));
    return;
  }
  // ensure_component_unchecked has mapped the file and matched its identity header against the record, so the
  // payload it returns is exactly the sidecar's bytes behind the header.
  std::optional<ComponentPayload> payload = ensure_component_unchecked(ComponentVariant::DegreeDelta);
  if (!payload) return;
  auto sidecar = DegreeSidecar::open(payload->map(), payload->offset(), payload->length());
  if (!sidecar) {
    mark_component_corrupt(ComponentVariant::DegreeDelta, sidecar.error().display());
    return;
  }
  degree_sidecar_.emplace(std::move(*sidecar));
}

Status SegmentReader::load_tombstones() {
  const PayloadBytes payload = tombstones_.bytes();
  const std::uint64_t n = tombstones_entry_count(payload);
  // The count is read from the file: entries are walked until the first one that is not there, and the
  // sets grow as they go.
  for (std::uint64_t i = 0; i < n; ++i) {
    auto entry = tombstone_entry_at(payload, i);
    if (!entry) return fail(std::move(entry.error()));
    // Entries whose kind is neither Node nor Edge are skipped without error.
    if (entry->kind == static_cast<std::uint8_t>(TombstoneKind::Node)) {
      deleted_nodes_.insert(entry->id);
    } else if (entry->kind == static_cast<std::uint8_t>(TombstoneKind::Edge)) {
      deleted_edges_.insert(entry->id);
    }
  }
  return {};
}

// The outcome is one of four: absent when unlisted, unavailable when the open or digest failed,
// not read when no reader callback is given, or whatever the callback returns.
void SegmentReader::open_planner_stats(const SegmentOpenOptions& options) {
  // Statistics are decoded here, so their digest is checked here; the file is small next to the segment.
  planner_stats_payload_ = ensure_component_unchecked(ComponentVariant::PlannerStats);
  if (planner_stats_payload_ && verify_digests_) {
    // The lookup cannot miss, since a payload opened only for a listed kind.
    const auto position = record_index_.find(ComponentVariant::PlannerStats)->second;
    if (Status ok = check_payload_digest(position, planner_stats_payload_->bytes()); !ok) {
      mark_component_corrupt(ComponentVariant::PlannerStats, ok.error().display());
      planner_stats_payload_.reset();
    }
  }
  if (!planner_stats_payload_) {
    const ComponentAvailability state = cached_component_state(ComponentVariant::PlannerStats);
    // Only a registry state of Missing means absent; any other failed state carries its text as
    // the reason.
    if (state.state == ComponentAvailability::State::Missing) {
      planner_stats_ = {PlannerStatsOutcome::State::Absent, nullptr, {}};
    } else {
      planner_stats_ = {PlannerStatsOutcome::State::Unavailable, nullptr, state.text()};
    }
    return;
  }
  if (!options.planner_stats_read) {
    planner_stats_ = {PlannerStatsOutcome::State::NotRead, nullptr, {}};
    return;
  }
  planner_stats_ = options.planner_stats_read(planner_stats_payload_->bytes(), info_.id, node_count_, edge_count_);
  // An Unavailable answer from the callback is recorded as corrupt identity, with the callback's
  // reason.
  if (planner_stats_.state == PlannerStatsOutcome::State::Unavailable) {
    record_component_state(ComponentVariant::PlannerStats,
                           ComponentAvailability::corrupt_identity(planner_stats_.reason));
  }
}

// Returns the table only while it is present and usable. The first call on an unchecked table
// hashes it, and a mismatch disables it for good.
const std::optional<SegmentReader::CountedTable>& SegmentReader::edge_field_index(ComponentKind kind) const noexcept {
  static const std::optional<CountedTable> kNone;
  std::size_t i = 0;
  const std::optional<CountedTable>* table = nullptr;
  switch (kind.variant()) {
    case ComponentVariant::EdgeWeightIndex: i = 0, table = &edge_weight_index_; break;
    case ComponentVariant::EdgeUpdatedAtIndex: i = 1, table = &edge_updated_at_index_; break;
    case ComponentVariant::EdgeValidFromIndex: i = 2, table = &edge_valid_from_index_; break;
    case ComponentVariant::EdgeValidToIndex: i = 3, table = &edge_valid_to_index_; break;
    default: return kNone;
  }
  // The acquire load pairs with the release stores that turn the flag off, here and in
  // verify_held_payloads.
  if (!*table || !field_index_usable_[i].load(std::memory_order_acquire)) return kNone;
  const auto slot = static_cast<Optional>(i);  // the field indexes lead Optional in this order
  if (!optional_sound(slot)) {
    // check_payload_digest hashes each payload at most once. Later callers reuse the stored
    // result.
    if (Status ok = check_payload_digest(optional_position_[i], (*table)->payload.bytes()); !ok) {
      field_index_usable_[i].store(false, std::memory_order_release);
      mark_component_corrupt(kind, ok.error().display());
      return kNone;
    }
  }
  return *table;
}

// Both payloads must be present. The graph is hashed only when the metadata passes, and either
// failure turns the whole index off.
bool SegmentReader::check_hnsw_digests() const noexcept {
  Status ok = check_payload_digest(optional_position_[static_cast<std::size_t>(Optional::HnswMetadata)],
                                   hnsw_meta_->bytes());
  if (ok) {
    ok = check_payload_digest(optional_position_[static_cast<std::size_t>(Optional::HnswGraph)], hnsw_graph_->bytes());
  }
  if (ok) return true;
  mark_dense_hnsw_unusable(ok.error().display());
  return false;
}

// The sparse pair follows the same rule as the HNSW pair, and a failure clears sparse_usable_.
bool SegmentReader::check_sparse_digests() const noexcept {
  Status ok = check_payload_digest(optional_position_[static_cast<std::size_t>(Optional::SparseIndex)],
                                   sparse_index_->bytes());
  if (ok) {
    ok = check_payload_digest(optional_position_[static_cast<std::size_t>(Optional::SparsePostings)],
                              sparse_postings_->bytes());
  }
  if (ok) return true;
  sparse_usable_.store(false, std::memory_order_release);
  mark_component_pair_corrupt(ComponentVariant::SparsePostingIndex, ComponentVariant::SparsePostings,
                              ok.error().display());
  return false;
}

// ---- Payload verification --------------------------------------------------------------------------

namespace {

// A segment's payloads are hashed by up to this many threads once they hold this many bytes together;
// below that, starting threads costs more than it saves.
constexpr std::size_t kParallelCheckThreads = 4;
// 16 MiB.
constexpr std::size_t kParallelCheckMinBytes = std::size_t{16} << 20;

}  // namespace

// A slot is unchecked, sound or damaged. A sound slot costs one acquire load. An unchecked one is
// hashed once under its own once_flag; a damaged one returns its stored failure.
Status SegmentReader::check_payload_digest(std::size_t position, PayloadBytes payload) const {
  PayloadCheck& check = payload_checks_[position];
  const std::uint8_t state = check.state.load(std::memory_order_acquire);
  if (state == kSound) return {};
  if (state == kUnchecked) {
    // Concurrent first callers wait here for the one hash; none of them serves the bytes before it ends.
    std::call_once(check.once, [&] {
      // Hashes against the record at this position, and counts the bytes whether or not the check
      // passes.
      Status ok = verify_component_payload(manifest_.records[position], payload);
      bytes_hashed_.fetch_add(payload.size(), std::memory_order_relaxed);
      if (!ok) check.failure = std::move(ok.error());
      // The failure is written before the release store, so a reader that sees kDamaged through an
      // acquire load also sees the failure.
      check.state.store(check.failure ? kDamaged : kSound, std::memory_order_release);
    });
  }
  if (check.failure) return fail(*check.failure);
  return {};
}

// A slot whose kind the manifest does not list is served without a check. A mismatch also records
// segment damage.
Result<PayloadBytes> SegmentReader::served(Held slot, const ComponentPayload& payload) const {
  const std::uint32_t position = held_position_[static_cast<std::size_t>(slot)];
  if (position == kNotListed) return payload.bytes();
  if (Status ok = check_payload_digest(position, payload.bytes()); !ok) {
    record_damage(kHeldKinds[static_cast<std::size_t>(slot)], ok.error());
    return fail(std::move(ok.error()));
  }
  return payload.bytes();
}

// Any check failure becomes an empty span; the damage is already recorded by served.
PayloadBytes SegmentReader::held_or_empty_slow(Held slot, const ComponentPayload& payload) const noexcept {
  auto bytes = served(slot, payload);
  return bytes ? *bytes : PayloadBytes();
}

// Finds the held slot for kind. An absent optional vector part gives empty bytes, and a kind
// outside the held list is an internal fault.
Result<PayloadBytes> SegmentReader::checked_payload(ComponentVariant kind) const {
  for (std::size_t slot = 0; slot < kHeldCount; ++slot) {
    if (kHeldKinds[slot] != kind) continue;
    const ComponentPayload* held = nullptr;
    switch (static_cast<Held>(slot)) {
      case Held::NodeRecords: held = &node_records_; break;
      case Held::EdgeRecords: held = &edge_records_; break;
      case Held::NodeMetadata: held = &node_metadata_; break;
      case Held::EdgeMetadata: held = &edge_metadata_; break;
      case Held::Tombstones: held = &tombstones_; break;
      case Held::KeyIndex: held = &key_index_; break;
      case Held::NodeLabelIndex: held = &node_label_index_; break;
      case Held::EdgeLabelIndex: held = &edge_label_index_; break;
      case Held::EdgeTripleIndex: held = &edge_triple_index_; break;
      case Held::AdjOutIndex: held = &adj_out_index_; break;
      case Held::AdjOutPostings: held = &adj_out_postings_; break;
      case Held::AdjInIndex: held = &adj_in_index_; break;
      case Held::AdjInPostings: held = &adj_in_postings_; break;
      case Held::TimestampIndex: held = &timestamp_index_; break;
      case Held::NodeVectorMetadata: held = node_vector_meta_ ? &*node_vector_meta_ : nullptr; break;
      case Held::NodeDenseVectorBlob: held = node_dense_blob_ ? &*node_dense_blob_ : nullptr; break;
      case Held::NodeSparseVectorBlob: held = node_sparse_blob_ ? &*node_sparse_blob_ : nullptr; break;
    }
    if (held == nullptr) return PayloadBytes();
    return served(static_cast<Held>(slot), *held);
  }
  internal_fault("checked_payload asked for a component the reader does not hold");
}

// The registry entry is written on every call. Only the first error becomes the segment's damage;
// later ones do not replace it.
void SegmentReader::record_damage(ComponentKind kind, const EngineError& error) const {
  record_component_state(kind, ComponentAvailability::corrupt_identity(error.display()));
  std::call_once(damage_once_, [&] {
    damage_ = error;
    damaged_.store(true, std::memory_order_release);
  });
}

// Lists each damaged payload's failure in manifest record order; unchecked payloads are not
// included.
std::vector<EngineError> SegmentReader::payload_damage() const {
  std::vector<EngineError> out;
  for (std::size_t i = 0; i < manifest_.records.size(); ++i) {
    if (payload_checks_[i].state.load(std::memory_order_acquire) == kDamaged) out.push_back(*payload_checks_[i].failure);
  }
  return out;
}

// damage_ is written before the release store of damaged_, so this acquire load makes it readable.
Status SegmentReader::known_damage() const {
  if (!damaged_.load(std::memory_order_acquire)) return {};
  return fail(*damage_);
}

// Succeeds without hashing when digests are off or the kind is unlisted.
Status SegmentReader::check_component_digest(ComponentKind key, PayloadBytes payload) const {
  if (!verify_digests_) return {};
  const auto it = record_index_.find(key);
  if (it == record_index_.end()) return {};
  return check_payload_digest(it->second, payload);
}

// The first caller runs the hashing pass. Concurrent callers wait in call_once, then all read the
// settled state.
Status SegmentReader::verify_payloads() const {
  Verification state = verification_.load(std::memory_order_acquire);
  if (state == Verification::Pending) {
    std::call_once(verification_once_, [&] { verify_held_payloads(/*hash=*/true); });
    state = verification_.load(std::memory_order_acquire);
  }
  // verification_failure_ is set before Failed is stored with release, and the acquire load above
  // orders this read after it.
  if (state == Verification::Failed) return fail(*verification_failure_);
  return {};
}

Status verify_segment_payloads(std::span<const std::shared_ptr<const SegmentReader>> segments) {
  // The first read after an open, or after a segment joined (the newest is listed first), finds the
  // first segment unchecked: the unchecked ones are then checked side by side, each on its own worker.
  // Later reads cost one atomic load per segment and one for this test.
  if (segments.size() > 1 && !segments.front()->payloads_checked()) {
    // Results are ignored here on purpose. The loop below calls verify_payloads again, now cheap,
    // and returns the first failure in list order.
    cpu_thread_pool().parallel_for(segments.size(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) ignore_result(
          segments[i]->verify_payloads(),
          "each segment records its own check result; readers see it there");
    });
  }
  for (const auto& segment : segments) {
    if (Status ok = segment->verify_payloads(); !ok) return ok;
  }
  return {};
}

// Gathers the record position, bytes and map of every listed payload in use. Kinds the manifest
// does not list are skipped, and the list is sorted largest first.
std::vector<SegmentReader::HeldBytes> SegmentReader::collect_held(
    bool hash, std::optional<ComponentPayload>& degree_check) const {
  using V = ComponentVariant;
  const std::pair<V, const std::optional<CountedTable>*> field_indexes[] = {
      {V::EdgeWeightIndex, &edge_weight_index_},
      {V::EdgeUpdatedAtIndex, &edge_updated_at_index_},
      {V::EdgeValidFromIndex, &edge_valid_from_index_},
      {V::EdgeValidToIndex, &edge_valid_to_index_},
  };
  const bool hnsw = hnsw_usable_.load(std::memory_order_acquire) && hnsw_meta_ && hnsw_graph_;
  const bool sparse = sparse_usable_.load(std::memory_order_acquire) && sparse_index_ && sparse_postings_;

  std::vector<HeldBytes> held;
  // 17 held kinds, 4 field indexes, and 5 more: two HNSW, two sparse and the degree sidecar.
  held.reserve(kHeldCount + std::size(field_indexes) + 5);
  auto hold = [&](ComponentKind kind, PayloadBytes bytes, const MappedFile* map) {
    if (const auto it = record_index_.find(kind); it != record_index_.end()) held.push_back({it->second, bytes, map});
  };
  const auto hold_payload = [&](ComponentKind kind, const ComponentPayload& payload) {
    hold(kind, payload.bytes(), payload.map().get());
  };
  for (const auto& [kind, payload] : required_payloads()) {
    if (payload != nullptr) hold_payload(kind, *payload);
  }
  for (const auto& [kind, table] : field_indexes) {
    if (*table) hold_payload(kind, (*table)->payload);
  }
  if (hnsw) {
    hold_payload(V::DenseHnswMetadata, *hnsw_meta_);
    hold_payload(V::DenseHnswGraph, *hnsw_graph_);
  }
  if (sparse) {
    hold_payload(V::SparsePostingIndex, *sparse_index_);
    hold_payload(V::SparsePostings, *sparse_postings_);
  }
  // The degree sidecar is hashed through a map of its own, dropped with it, rather than through the
  // sidecar's map: that one then holds only the pages lookups read, not one entry per node the flush saw.
  // Without hashing there is nothing to read through that map, so it is not opened.
  if (degree_sidecar_ && hash) {
    // degree_check belongs to the caller, so this map stays alive until the hashing that reads
    // through it has ended.
    degree_check = ensure_component_unchecked(V::DegreeDelta);
    if (degree_check && degree_check->length() == degree_sidecar_->view().payload.size()) {
      hold_payload(V::DegreeDelta, *degree_check);
    } else {
      // Falls back to the sidecar's own bytes when the fresh map failed or differs in length. With
      // a null map, those pages are not dropped.
      hold(V::DegreeDelta, degree_sidecar_->view().payload, nullptr);
    }
  }
  // Largest first, so the biggest payloads start early. For example, 900 MB, 10 MB and 1 MB
  // payloads are taken in that order.
  std::sort(held.begin(), held.end(),
            [](const HeldBytes& a, const HeldBytes& b) { return a.bytes.size() > b.bytes.size(); });
  return held;
}

// Returns the 17 held kinds in kHeldKinds order. Absent vector parts come back as null.
std::array<std::pair<ComponentVariant, const ComponentPayload*>, 17> SegmentReader::required_payloads() const {
  using V = ComponentVariant;
  return {{
      {V::NodeRecords, &node_records_},       {V::EdgeRecords, &edge_records_},
      {V::NodeMetadata, &node_metadata_},     {V::EdgeMetadata, &edge_metadata_},
      {V::Tombstones, &tombstones_},          {V::KeyIndex, &key_index_},
      {V::NodeLabelIndex, &node_label_index_}, {V::EdgeLabelIndex, &edge_label_index_},
      {V::EdgeTripleIndex, &edge_triple_index_}, {V::AdjOutIndex, &adj_out_index_},
      {V::AdjOutPostings, &adj_out_postings_}, {V::AdjInIndex, &adj_in_index_},
      {V::AdjInPostings, &adj_in_postings_},  {V::TimestampIndex, &timestamp_index_},
      {V::NodeVectorMetadata, node_vector_meta_ ? &*node_vector_meta_ : nullptr},
      {V::NodeDenseVectorBlob, node_dense_blob_ ? &*node_dense_blob_ : nullptr},
      {V::NodeSparseVectorBlob, node_sparse_blob_ ? &*node_sparse_blob_ : nullptr},
  }};
}

// Runs on the shared pool and can be stopped between payloads. Returns false when a worker saw
// stop; payloads hashed before then keep their results.
bool SegmentReader::check_held_payloads_until(const std::atomic<bool>& stop) const {
  if (!verify_digests_ || payloads_checked()) return true;
  std::optional<ComponentPayload> degree_check;
  const std::vector<HeldBytes> held = collect_held(/*hash=*/true, degree_check);
  std::atomic<bool> stopped{false};
  std::atomic<std::size_t> next{0};
  // Each worker takes the largest payload left. It takes nothing but the payloads' own onces, each held
  // only while its payload is hashed: running on the pool cannot wait on anything that waits for the pool.
  CpuThreadPool& pool = cpu_thread_pool();
  // Uses at least one worker and never more workers than payloads. For example, three payloads on
  // an eight-worker pool use three.
  const std::size_t workers = std::min(held.size(), std::max<std::size_t>(1, pool.worker_count()));
  // The index range each task is given is ignored. Workers pull payloads from the shared counter
  // instead.
  pool.parallel_for(workers, [&](std::size_t, std::size_t) {
    for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < held.size();
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      if (stop.load(std::memory_order_acquire)) {
        stopped.store(true, std::memory_order_relaxed);
        return;
      }
      const HeldBytes& h = held[i];
      ignore_result(check_payload_digest(h.position, h.bytes),
                    "each payload records its own check result; verify_payloads settles them");
      // Pages are dropped only after the payload's hash has ended.
      if (h.map != nullptr) drop_resident_file_pages(*h.map, h.bytes);
    }
  });
  return !stopped.load(std::memory_order_relaxed);
}

namespace {
// Defaults to 1 MiB. It is shared by every segment in the process.
std::atomic<std::uint64_t> whole_check_limit{std::uint64_t{1} << 20};
}  // namespace

std::uint64_t whole_check_max_bytes() noexcept { return whole_check_limit.load(std::memory_order_relaxed); }
void set_whole_check_max_bytes(std::uint64_t bytes) noexcept {
  whole_check_limit.store(bytes, std::memory_order_relaxed);
}

// Segments are visited in order. A segment with recorded damage refuses at once. An unchecked
// segment holding at most the limit is fully verified now; larger ones are left to checks per
// payload. For example, with a 1 MiB limit, a 512 KiB segment is verified and a 4 MiB one is not.
Status admit_checked_reads(std::span<const std::shared_ptr<const SegmentReader>> segments) {
  const std::uint64_t whole = whole_check_max_bytes();
  for (const auto& segment : segments) {
    if (Status ok = segment->known_damage(); !ok) return ok;
    if (!segment->payloads_checked() && segment->held_payload_bytes() <= whole) {
      if (Status ok = segment->verify_payloads(); !ok) return ok;
    }
  }
  return {};
}

// Hashes, or with hash=false only releases pages, then settles outcomes. A failed held kind fails
// the segment, while a failed optional part only disables that part. Verified is stored even when
// optional parts failed.
void SegmentReader::verify_held_payloads(bool hash) const {
  using V = ComponentVariant;
  const auto required = required_payloads();
  const std::pair<V, const std::optional<CountedTable>*> field_indexes[] = {
      {V::EdgeWeightIndex, &edge_weight_index_},
      {V::EdgeUpdatedAtIndex, &edge_updated_at_index_},
      {V::EdgeValidFromIndex, &edge_valid_from_index_},
      {V::EdgeValidToIndex, &edge_valid_to_index_},
  };
  const bool hnsw = hnsw_usable_.load(std::memory_order_acquire) && hnsw_meta_ && hnsw_graph_;
  const bool sparse = sparse_usable_.load(std::memory_order_acquire) && sparse_index_ && sparse_postings_;

  // Every listed component in use is hashed first (largest first); the outcomes are then settled in order.
  std::optional<ComponentPayload> degree_check;
  const std::vector<HeldBytes> held = collect_held(hash, degree_check);
  // Never on the pool: this runs inside verification_once_, and a thread that waited for pool work while
  // holding it could pick up another segment's check and block on that segment's once, whose holder may
  // be waiting the same way. Segments are checked side by side by verify_segment_payloads; the payloads
  // of one large segment (a freshly flushed one is checked by itself before it is published) are hashed
  // by a few threads of this check's own, which take nothing but the payloads' own onces.
  //
  // The check reads every page of the segment once, and most will not be read again soon (a bulk load
  // writes segments nobody reads yet): each payload's pages are dropped from this process once hashed, or
  // the check alone would make the whole database resident. They stay in the page cache for readers.
  std::atomic<std::size_t> next{0};
  const auto check_held = [&] {
    for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < held.size();
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      const HeldBytes& h = held[i];
      if (hash) {
        ignore_result(check_payload_digest(h.position, h.bytes),
                      "each payload records its own check result; readers see it there");
      }
      if (h.map != nullptr) drop_resident_file_pages(*h.map, h.bytes);
    }
  };
  std::size_t total_bytes = 0;
  for (const HeldBytes& h : held) total_bytes += h.bytes.size();
  std::vector<std::thread> helpers;
  // A fault of a helper (out of memory) is raised here, as it would have been on this thread.
  std::vector<std::exception_ptr> faults;
  // Helpers start only when hashing at least 16 MiB across two or more payloads. The count is
  // min(4, payloads) - 1. For example, ten payloads give three helpers plus this thread; two
  // payloads give one helper.
  if (hash && total_bytes >= kParallelCheckMinBytes && held.size() > 1) {
    const std::size_t wanted = std::min<std::size_t>(kParallelCheckThreads, held.size()) - 1;
    faults.resize(wanted);
    helpers.reserve(wanted);
    for (std::size_t t = 0; t < wanted; ++t) {
      try {
        // faults is sized before any thread starts, so each helper's reference to its slot stays
        // valid.
        helpers.emplace_back([&check_held, &fault = faults[t]] {
          try {
            check_held();
          } catch (...) {
            fault = std::current_exception();
          }
        });
      } catch (const std::system_error&) {
        // Thread creation can fail. The helpers already started still run, and the rest of the
        // work falls to this thread.
        break;  // fewer helpers: the payloads left are checked here
      }
    }
  }
  std::exception_ptr own_fault;
  try {
    check_held();
  } catch (...) {
    own_fault = std::current_exception();
  }
  // Every helper is joined before any fault is rethrown, so no thread outlives held or next.
  for (std::thread& helper : helpers) helper.join();
  // This thread's fault wins, then the first helper fault in order. Only one fault is rethrown.
  if (own_fault) std::rethrow_exception(own_fault);
  for (const std::exception_ptr& fault : faults) {
    if (fault) std::rethrow_exception(fault);
  }

  // The outcome of one component, as the parallel pass left it: success when it is not listed.
  auto outcome = [&](ComponentKind kind) -> Status {
    // Reads the stored failure without hashing. With hash=false, payloads that are not yet checked
    // report success.
    const auto it = record_index_.find(kind);
    if (it == record_index_.end()) return {};
    const PayloadCheck& check = payload_checks_[it->second];
    if (check.failure) return fail(*check.failure);
    return {};
  };
  // The first failed held kind, in required_payloads order, fails the whole verification and ends
  // the settling.
  for (const auto& [kind, payload] : required) {
    if (payload == nullptr) continue;
    if (Status ok = outcome(kind); !ok) {
      record_damage(kind, ok.error());
      verification_failure_ = std::move(ok.error());
      verification_.store(Verification::Failed, std::memory_order_release);
      return;
    }
  }
  // A failed field index turns off only its own flag and registry entry.
  for (std::size_t i = 0; i < std::size(field_indexes); ++i) {
    const auto& [kind, table] = field_indexes[i];
    if (!*table) continue;
    if (Status ok = outcome(kind); !ok) {
      field_index_usable_[i].store(false, std::memory_order_release);
      mark_component_corrupt(kind, ok.error().display());
    }
  }
  if (hnsw) {
    Status ok = outcome(V::DenseHnswMetadata);
    if (ok) ok = outcome(V::DenseHnswGraph);
    if (!ok) mark_dense_hnsw_unusable(ok.error().display());
  }
  if (sparse) {
    Status ok = outcome(V::SparsePostingIndex);
    if (ok) ok = outcome(V::SparsePostings);
    if (!ok) {
      sparse_usable_.store(false, std::memory_order_release);
      mark_component_pair_corrupt(V::SparsePostingIndex, V::SparsePostings, ok.error().display());
    }
  }
  if (degree_sidecar_) {
    // A failed degree sidecar is marked corrupt and degree_usable_ is cleared; the rest of the
    // segment stays usable.
    if (Status ok = outcome(V::DegreeDelta); !ok) {
      degree_usable_.store(false, std::memory_order_release);
      mark_component_corrupt(V::DegreeDelta, ok.error().display());
    }
  }
  verification_.store(Verification::Verified, std::memory_order_release);
}

// ---- Availability registry -------------------------------------------------------------------------

std::optional<ComponentPayload> SegmentReader::ensure_component(ComponentKind key) const {
  // Adds the digest check to ensure_component_unchecked when digests are on. A mismatch marks the
  // kind corrupt and yields nothing.
  std::optional<ComponentPayload> payload = ensure_component_unchecked(key);
  if (!payload || !verify_digests_) return payload;
  // A payload was opened, so the manifest lists the key.
  if (Status ok = check_payload_digest(record_index_.find(key)->second, payload->bytes()); !ok) {
    mark_component_corrupt(key, ok.error().display());
    return std::nullopt;
  }
  return payload;
}

// Any recorded state other than Available short-circuits, with no retry. An unlisted kind becomes
// missing; otherwise the component is opened and its outcome recorded.
std::optional<ComponentPayload> SegmentReader::ensure_component_unchecked(ComponentKind key) const {
  std::optional<ComponentAvailability::State> recorded;
  {
    std::lock_guard lock(registry_mutex_);
    if (const auto it = registry_.find(key); it != registry_.end()) recorded = it->second.state;
  }
  // For example, a kind that check_records marked incompatible is never opened here.
  if (recorded && *recorded != ComponentAvailability::State::Available) return std::nullopt;
  const SegmentComponentRecord* record = component_record(key);
  if (record == nullptr) {
    record_component_state(key, ComponentAvailability::missing());
    return std::nullopt;
  }
  // Opened outside the lock: mapping may take a while and must not block other lookups.
  auto payload = open_component(*record);
  if (payload) {
    record_component_state(key, ComponentAvailability::available());
    return std::move(*payload);
  }
  // A vanished file is recorded as missing; every other open failure is recorded as corrupt
  // identity.
  if (is_not_found(payload.error())) {
    record_component_state(key, ComponentAvailability::missing());
  } else {
    record_component_state(key, ComponentAvailability::corrupt_identity(payload.error().display()));
  }
  return std::nullopt;
}

// A kind with no registry entry reads as missing.
ComponentAvailability SegmentReader::cached_component_state(ComponentKind key) const {
  std::lock_guard lock(registry_mutex_);
  const auto it = registry_.find(key);
  return it == registry_.end() ? ComponentAvailability::missing() : it->second;
}

void SegmentReader::record_component_state(ComponentKind key, ComponentAvailability state) const {
  std::lock_guard lock(registry_mutex_);
  registry_.insert_or_assign(key, std::move(state));
}

// Only Available or CorruptIdentity entries are replaced. Missing, incompatible and other recorded
// states keep their own reason.
void SegmentReader::mark_component_corrupt(ComponentKind key, std::string reason) const {
  using S = ComponentAvailability::State;
  const ComponentAvailability current = cached_component_state(key);
  if (current.state != S::Available && current.state != S::CorruptIdentity) return;
  record_component_state(key, ComponentAvailability::corrupt_identity(std::move(reason)));
}

// Skips kinds the manifest does not list and kinds recorded as missing. Any other state of the
// pair is overwritten with the reason.
void SegmentReader::mark_component_pair_corrupt(ComponentKind first, ComponentKind second,
                                                const std::string& reason) const {
  for (const ComponentKind key : {first, second}) {
    if (component_record(key) == nullptr) continue;
    if (cached_component_state(key).state == ComponentAvailability::State::Missing) continue;
    record_component_state(key, ComponentAvailability::corrupt_identity(reason));
  }
}

void SegmentReader::mark_dense_hnsw_unusable(const std::string& reason) const {
  // The flag first: a search that starts meanwhile must not walk the graph again.
  hnsw_usable_.store(false, std::memory_order_seq_cst);
  mark_component_pair_corrupt(ComponentVariant::DenseHnswMetadata, ComponentVariant::DenseHnswGraph, reason);
}

// build runs at most once per reader. Its result, null included, is returned to every caller.
std::shared_ptr<const void> SegmentReader::dense_hnsw_point_cache(
    FunctionRef<std::shared_ptr<const void>()> build) const {
  std::call_once(hnsw_point_cache_once_, [&] { hnsw_point_cache_ = build(); });
  return hnsw_point_cache_;
}

namespace {

ComponentKind single_property_sidecar_kind(std::uint64_t index_id, IndexTargetSide target, SecondaryIndexKind kind) {
  using V = ComponentVariant;
  const bool node = target == IndexTargetSide::Node;
  // Any kind other than Range maps to the equality variant.
  const V variant = kind == SecondaryIndexKind::Range
                        ? (node ? V::NodePropertyRangeIndex : V::EdgePropertyRangeIndex)
                        : (node ? V::NodePropertyEqualityIndex : V::EdgePropertyEqualityIndex);
  return ComponentKind::indexed(variant, index_id);
}

}  // namespace

// Marks the range sidecar corrupt in the registry and records the index's runtime coverage as
// Corrupt.
void SegmentReader::mark_range_sidecar_corrupt(std::uint64_t index_id, IndexTargetSide target,
                                               const EngineError& error) const {
  mark_component_corrupt(single_property_sidecar_kind(index_id, target, SecondaryIndexKind::Range), error.display());
  set_index_runtime_state(index_id, target, SecondaryIndexKind::Range, DeclaredIndexRuntimeCoverageState::Corrupt);
}

// The same as mark_range_sidecar_corrupt, but for the equality sidecar of the index.
void SegmentReader::mark_equality_sidecar_corrupt(std::uint64_t index_id, IndexTargetSide target,
                                                  const EngineError& error) const {
  mark_component_corrupt(single_property_sidecar_kind(index_id, target, SecondaryIndexKind::Equality),
                         error.display());
  set_index_runtime_state(index_id, target, SecondaryIndexKind::Equality, DeclaredIndexRuntimeCoverageState::Corrupt);
}

// Runtime states are keyed by index id, target side and index kind, under a mutex of their own,
// separate from the registry.
void SegmentReader::set_index_runtime_state(std::uint64_t index_id, IndexTargetSide target, SecondaryIndexKind kind,
                                            DeclaredIndexRuntimeCoverageState state) const {
  const segment_reader_keys::RuntimeKey key{index_id, static_cast<std::uint8_t>(target),
                                            static_cast<std::uint8_t>(kind)};
  std::lock_guard lock(runtime_mutex_);
  runtime_states_.insert_or_assign(key, state);
}

// Returns nullopt for a key that was never set.
std::optional<DeclaredIndexRuntimeCoverageState> SegmentReader::index_runtime_state(std::uint64_t index_id,
                                                                                    IndexTargetSide target,
                                                                                    SecondaryIndexKind kind) const {
  const segment_reader_keys::RuntimeKey key{index_id, static_cast<std::uint8_t>(target),
                                            static_cast<std::uint8_t>(kind)};
  std::lock_guard lock(runtime_mutex_);
  const auto it = runtime_states_.find(key);
  if (it == runtime_states_.end()) return std::nullopt;
  return it->second;
}

}  // namespace velvaroot
