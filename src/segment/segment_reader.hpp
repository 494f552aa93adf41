// An opened segment: the checked component manifest, read-only maps of its components, the availability
// registry of every component it tried to use, and the reads that answer for this one segment.
//
// Opening separates what is fatal from what only degrades one component. The core record tables and core
// indexes must all verify (manifest contract, dependency digest, build fingerprint, component identity,
// identity header, packed range) or the open fails; an optional component that fails any of these becomes
// an availability state with the error's full text as its reason, and its readers fall back to slower
// paths. Opening never hashes payload bytes, so its cost does not grow with the segment.
//
// The bytes themselves are checked against their payload digests once per opened reader, before they are
// first served, one component at a time: a component the reader holds from its open is hashed by the first
// read that touches it (every accessor below serves a held component's bytes only once its digest has
// passed; concurrent first readers wait for one hash), or earlier by verify_payloads(), which checks every
// held component at once, or by check_held_payloads_until(), the engine's background pass. The sidecars
// opened on demand are checked by ensure_component the first time it opens each of them. A damaged required
// component fails the reads that touch it with "corrupt record: component {} payload SHA-256 mismatch: ...",
// and once found, known_damage() refuses every read of the segment with that text; a damaged optional one
// becomes CorruptIdentity and its readers take the exact path instead, as when it is absent. A flush or
// compaction that opens the segment it has just written, having digested every payload as it wrote it,
// opens it as checked (payloads_hashed_as_written): hashing again would compare the bytes with themselves.
//
// Sharing: a reader is built once and shared behind a shared_ptr<const SegmentReader> by every read view
// and background job that lists the segment. Payloads are immutable maps; the availability registry and
// the index runtime states are the only parts that change after the open, each behind its own mutex held
// for one lookup, insertion or copy only (never while a file is opened, and never both at once).
//
// Every read here answers for this segment only; newest-first shadowing across memtables and segments,
// and the tombstones of newer sources, are the caller's business. All reads go through the bounds-checked
// readers of payload_reader.hpp: damaged or truncated bytes give a CorruptRecord value, never a read outside
// a payload.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/direction.hpp"
#include "common/engine_error.hpp"
#include "common/file_io.hpp"
#include "common/function_ref.hpp"
#include "common/index_declaration.hpp"
#include "common/records.hpp"
#include "common/siphash.hpp"
#include "memtable/memtable_export.hpp"
#include "memtable/memtable_reads.hpp"
#include "memtable/memtable_scans.hpp"
#include "segment/component_digest.hpp"
#include "segment/component_kind.hpp"
#include "segment/degree_sidecar.hpp"
#include "segment/edge_record_components.hpp"
#include "segment/index_component_readers.hpp"
#include "segment/node_record_components.hpp"
#include "segment/node_vector_components.hpp"
#include "segment/payload_reader.hpp"
#include "segment/record_components.hpp"
#include "segment/segment_info.hpp"
#include "segment/segment_manifest.hpp"

namespace velvaroot {

// ---- Opened components -----------------------------------------------------------------------------

// An opened component: a shared read-only map of its file and where the payload lies in it. A packed
// component shares the map of "segment.core". A copy holds its own reference, so a payload (and every view
// taken from it while the copy lives) stays valid after the reader is dropped.
class ComponentPayload {
 public:
  ComponentPayload() = default;
  // The range must lie inside the map (checked by every opener; a range outside is an internal fault).
  ComponentPayload(std::shared_ptr<const MappedFile> map, std::uint64_t offset, std::uint64_t length);

  PayloadBytes bytes() const noexcept { return bytes_; }
  std::uint64_t offset() const noexcept { return offset_; }
  std::uint64_t length() const noexcept { return bytes_.size(); }
  const std::shared_ptr<const MappedFile>& map() const noexcept { return map_; }

 private:
  std::shared_ptr<const MappedFile> map_;
  std::uint64_t offset_ = 0;
  PayloadBytes bytes_;
};

// The payload bytes of an optional payload; an absent one is empty.
inline PayloadBytes component_payload_slice(const std::optional<ComponentPayload>& payload) noexcept {
  return payload ? payload->bytes() : PayloadBytes();
}

// "segment.core" as the open found it: its component id, map, payload placement, and the range errors
// recorded for optional packed components (returned again by every later open of them).
struct PackedCoreState {
  Sha256Digest container_id{};
  std::shared_ptr<const MappedFile> map;
  std::uint64_t payload_offset = 0;  // of the container payload within the map
  std::uint64_t payload_len = 0;
  std::unordered_map<ComponentKind, std::string, ComponentKindHash> range_errors;
};

// Opens an external component file (its handle must be External) of segment `segment_id`: the handle's
// range must match the file length exactly, the identity header must parse and repeat the manifest
// record. IoError for the file (its "not found" kind is kept), CorruptRecord otherwise:
// "external component opener received a packed range handle", "component payload range overflows for {}",
// "component payload range [{}, {}) does not match file length {} for {}", "manifest component file is
// empty for {}", "component identity header does not match manifest for {}", and the header parse errors.
Result<ComponentPayload> open_component_payload(FileSystem& fs, const std::string& segment_dir,
                                                std::uint64_t segment_id, const SegmentComponentRecord& record);

// ---- Open options and seams ------------------------------------------------------------------------

// The runtime coverage state of one secondary-index declaration in one segment.
enum class DeclaredIndexRuntimeCoverageState : std::uint8_t { Available = 0, Missing = 1, Corrupt = 2, Unknown = 3 };

// What the open learned of the segment's planner statistics. The statistics themselves belong to the
// statistics layer, which decodes them through SegmentOpenOptions::planner_stats_read and keeps its own
// record behind `stats`.
struct PlannerStatsOutcome {
  enum class State : std::uint8_t {
    NotRead,      // a payload is there but no decoder was given; planner_stats_payload() holds it
    Loaded,       // `stats` holds the decoded statistics
    Absent,       // the segment has none
    Unavailable,  // `reason` says why they cannot be used
  };
  State state = State::Absent;
  std::shared_ptr<const void> stats;
  std::string reason;
};

// Decodes "planner_stats.dat" (payload, segment id, node count, edge count): Loaded, Absent (empty
// payload) or Unavailable with a reason. Never fails otherwise.
using PlannerStatsReadFn =
    std::function<PlannerStatsOutcome(PayloadBytes payload, std::uint64_t segment_id, std::uint64_t node_count,
                                      std::uint64_t edge_count)>;
// Checks the dense HNSW files (metadata payload and graph length, each empty when absent) against the
// segment's dense vector count and the database's configuration.
using DenseHnswCheckFn = std::function<Status(PayloadBytes metadata, std::uint64_t graph_length,
                                              std::uint64_t dense_vector_count,
                                              const std::optional<DenseVectorConfigFields>& config)>;
// Checks the sparse posting files (index payload and postings length, each empty when absent) against the
// segment's sparse vector count.
using SparsePostingsCheckFn =
    std::function<Status(PayloadBytes index, std::uint64_t postings_length, std::uint64_t sparse_vector_count)>;

struct SegmentOpenOptions {
  // The database's dense-vector configuration, when it has one.
  std::optional<DenseVectorConfigFields> dense_config;
  // The root manifest's secondary-index declarations (read during the open only).
  std::span<const SecondaryIndexManifestEntry> declarations;
  // The index layer's declaration fingerprint. Without it no index sidecar can be verified (they open
  // Incompatible), nor planner statistics when a declaration is Ready.
  DeclarationFingerprintFn declaration_fingerprint = nullptr;
  // The layers above this one plug in their decoders and checks. Without the vector checks the open keeps
  // to the pairing rules (both HNSW files or neither, vectors to index, a configuration to match).
  PlannerStatsReadFn planner_stats_read;
  DenseHnswCheckFn dense_hnsw_check;
  SparsePostingsCheckFn sparse_postings_check;
  // Check payload bytes against their digests before serving them. The scrub opens its private readers
  // without, so that it reports a damaged component through its own checks.
  bool verify_payload_digests = true;
  // The caller wrote this segment in this process and took every payload digest over the very bytes it
  // wrote (no file is read back to be digested): the payloads the reader holds from its open count as
  // checked, since the bytes it serves are the bytes that were hashed. Components opened on demand are
  // still checked. Never for a segment found on disk.
  bool payloads_hashed_as_written = false;
};

// ---- Read shapes -----------------------------------------------------------------------------------

// A node's position in the `NodeRecords` id index and its record offset.
using NodeRecordHit = RecordIndexHit;

// The first and last id of a segment's id index.
struct IdRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  friend bool operator==(const IdRange&, const IdRange&) = default;
};

// The fields node_record_fields_decode was asked for.
struct NodeRecordFields {
  std::optional<std::string> key;
  std::optional<std::int64_t> created_at;
  std::optional<PropMap> props;
};

// A node row as it lies in the segment: its metadata decoded, its key and property map borrowed from the
// mapped record bytes, which stay valid while the segment is open. Filters test the property bytes in place
// instead of building a map per record.
struct NodeRowView {
  NodeId id = 0;
  NodeLabelSet labels;
  float weight = 0.0f;
  std::int64_t updated_at = 0;
  std::optional<std::string_view> key;     // when the projection asks for it (UTF-8 checked)
  std::optional<std::int64_t> created_at;  // when the projection asks for it
  std::span<const std::uint8_t> props;     // the MessagePack property map; empty when no property is asked for
};

// ---- The reader ------------------------------------------------------------------------------------

namespace segment_reader_keys {
// The registry and the runtime states hash with per-process random keys: index ids come from stored
// manifests.
struct RegistryKeyHash {
  SipKeys keys = SipKeys::random();
  std::size_t operator()(const ComponentKind& k) const noexcept {
    return siphash13_u64x3(keys, static_cast<std::uint64_t>(k.variant()), k.has_index_id() ? 1 : 0,
                           k.index_id_or_zero());
  }
};
// (index id, target 0 node / 1 edge, kind 0 equality / 1 range).
struct RuntimeKey {
  std::uint64_t index_id = 0;
  std::uint8_t target = 0;
  std::uint8_t kind = 0;
  friend bool operator==(const RuntimeKey&, const RuntimeKey&) = default;
};
struct RuntimeKeyHash {
  SipKeys keys = SipKeys::random();
  std::size_t operator()(const RuntimeKey& k) const noexcept {
    return siphash13_u64x3(keys, k.index_id, k.target, k.kind);
  }
};
}  // namespace segment_reader_keys

class SegmentReader final : public EdgeMetadataRows {
 public:
  // Opens the segment directory `segment_dir` whose root manifest entry is `info` (its id is the segment id
  // of every identity check). The returned reader is complete; nothing is opened later except optional
  // sidecars through ensure_component. `fs` must outlive the reader.
  static Result<std::shared_ptr<const SegmentReader>> open(FileSystem& fs, std::string segment_dir,
                                                           const SegmentInfo& info,
                                                           const SegmentOpenOptions& options = {});

  SegmentReader(const SegmentReader&) = delete;
  SegmentReader& operator=(const SegmentReader&) = delete;
  ~SegmentReader() override;

  const std::string& directory() const noexcept { return dir_; }
  const SegmentInfo& info() const noexcept { return info_; }
  std::uint64_t segment_id() const noexcept { return info_.id; }
  const SegmentComponentManifest& manifest() const noexcept { return manifest_; }
  const SegmentSourceDigests& source_digests() const noexcept { return sources_; }
  // The manifest record of a component key, or null when the manifest does not list it.
  const SegmentComponentRecord* component_record(ComponentKind key) const noexcept;

  // The first u64 of `NodeRecords` / `EdgeRecords` / `NodeMetadata` (0 below 8 bytes).
  std::uint64_t node_count() const noexcept { return node_count_; }
  std::uint64_t edge_count() const noexcept { return edge_count_; }
  std::uint64_t node_metadata_row_count() const noexcept { return node_metadata_rows_; }
  std::uint64_t dense_vector_count() const noexcept { return vector_counts_.dense_rows; }
  std::uint64_t sparse_vector_count() const noexcept { return vector_counts_.sparse_rows; }

  // ---- Payloads of the held required components ----
  //
  // Each is served only once its digest has passed: the first call for a component that no check has
  // reached yet hashes it then (later calls cost one atomic load). Reads admitted with every segment
  // verified (DatabaseEngine::begin_read) never hash here. A damaged component gives empty bytes and is
  // recorded (known_damage() then refuses every read of the segment); code that can report the error
  // reads through checked_payload instead.
  PayloadBytes node_records_payload() const noexcept { return held_or_empty(Held::NodeRecords, node_records_); }
  PayloadBytes edge_records_payload() const noexcept { return held_or_empty(Held::EdgeRecords, edge_records_); }
  PayloadBytes node_metadata_payload() const noexcept { return held_or_empty(Held::NodeMetadata, node_metadata_); }
  PayloadBytes edge_metadata_bytes() const noexcept { return held_or_empty(Held::EdgeMetadata, edge_metadata_); }
  PayloadBytes tombstones_payload() const noexcept { return held_or_empty(Held::Tombstones, tombstones_); }
  PayloadBytes key_index_payload() const noexcept { return held_or_empty(Held::KeyIndex, key_index_); }
  PayloadBytes node_label_index_payload() const noexcept {
    return held_or_empty(Held::NodeLabelIndex, node_label_index_);
  }
  PayloadBytes edge_label_index_payload() const noexcept {
    return held_or_empty(Held::EdgeLabelIndex, edge_label_index_);
  }
  PayloadBytes edge_triple_index_payload() const noexcept {
    return held_or_empty(Held::EdgeTripleIndex, edge_triple_index_);
  }
  PayloadBytes timestamp_index_payload() const noexcept { return held_or_empty(Held::TimestampIndex, timestamp_index_); }
  AdjacencyPayloads adjacency_payloads() const noexcept {
    return {held_or_empty(Held::AdjOutIndex, adj_out_index_), held_or_empty(Held::AdjOutPostings, adj_out_postings_),
            held_or_empty(Held::AdjInIndex, adj_in_index_), held_or_empty(Held::AdjInPostings, adj_in_postings_)};
  }
  PayloadBytes node_vector_metadata_payload() const noexcept {
    return node_vector_meta_ ? held_or_empty(Held::NodeVectorMetadata, *node_vector_meta_) : PayloadBytes();
  }
  PayloadBytes node_dense_vector_blob() const noexcept {
    return node_dense_blob_ ? held_or_empty(Held::NodeDenseVectorBlob, *node_dense_blob_) : PayloadBytes();
  }
  PayloadBytes node_sparse_vector_blob() const noexcept {
    return node_sparse_blob_ ? held_or_empty(Held::NodeSparseVectorBlob, *node_sparse_blob_) : PayloadBytes();
  }
  // The bytes of a held required component (`kind` one of the variants above; empty when the segment has
  // none), its digest checked first: the component's mismatch text when it is damaged.
  Result<PayloadBytes> checked_payload(ComponentVariant kind) const;
  PayloadBytes dense_hnsw_metadata_payload() const noexcept { return component_payload_slice(hnsw_meta_); }
  PayloadBytes dense_hnsw_graph_payload() const noexcept { return component_payload_slice(hnsw_graph_); }
  PayloadBytes sparse_posting_index_payload() const noexcept { return component_payload_slice(sparse_index_); }
  PayloadBytes sparse_postings_payload() const noexcept { return component_payload_slice(sparse_postings_); }
  // Set at open when the HNSW files passed their check; cleared for good by the first damage a search meets,
  // or by their digest check, which the first call runs when no check has reached them yet. The two payload
  // accessors above serve what this vouches for.
  bool dense_hnsw_usable() const noexcept {
    if (!hnsw_usable_.load(std::memory_order_acquire)) return false;
    return (optional_sound(Optional::HnswMetadata) && optional_sound(Optional::HnswGraph)) || check_hnsw_digests();
  }
  // Clears the graph-usable flag and records both HNSW components CorruptIdentity with `reason`.
  void mark_dense_hnsw_unusable(const std::string& reason) const;
  // The vector layer's parsed HNSW point entries (or its stored failure), built by `build` on the first call;
  // concurrent first callers wait for that build. Lives as long as the reader.
  std::shared_ptr<const void> dense_hnsw_point_cache(FunctionRef<std::shared_ptr<const void>()> build) const;
  // As dense_hnsw_usable, for the two sparse posting files.
  bool sparse_postings_present() const noexcept {
    if (!sparse_usable_.load(std::memory_order_acquire)) return false;
    return (optional_sound(Optional::SparseIndex) && optional_sound(Optional::SparsePostings)) ||
           check_sparse_digests();
  }

  // One of the four optional edge field indexes with the entry count its table check found at open; none
  // when the component is absent or failed that check or its digest check (run by the first call that finds
  // it unchecked).
  struct CountedTable {
    ComponentPayload payload;
    std::uint64_t entry_count = 0;
  };
  const std::optional<CountedTable>& edge_field_index(ComponentKind kind) const noexcept;

  // The degree sidecar, when present and its header checked; its digest is checked by verify_payloads
  // (which reads that may reach it run first) and by ensure_component.
  const DegreeSidecar* degree_sidecar() const noexcept {
    return degree_sidecar_ && degree_usable_.load(std::memory_order_acquire) ? &*degree_sidecar_ : nullptr;
  }
  const PlannerStatsOutcome& planner_stats() const noexcept { return planner_stats_; }
  PayloadBytes planner_stats_payload() const noexcept { return component_payload_slice(planner_stats_payload_); }

  // The ids this segment's `Tombstones` marks deleted.
  const IdSet& deleted_node_ids() const noexcept { return deleted_nodes_; }
  const IdSet& deleted_edge_ids() const noexcept { return deleted_edges_; }
  bool node_deleted(NodeId id) const noexcept { return deleted_nodes_.contains(id); }
  bool edge_deleted(EdgeId id) const noexcept { return deleted_edges_.contains(id); }

  // ---- Payload verification (safe from any thread) ----

  // Checks the payload digests of every component this reader holds from its open, the first time it is
  // called; later calls cost one atomic load. A damaged required component is the error of this and
  // every later call (and CorruptIdentity in the registry); a damaged optional one (an edge field index,
  // the HNSW files, the sparse postings, the degree sidecar) is marked CorruptIdentity and no longer
  // handed out by its accessor. Concurrent first callers wait for one verification. Success at once when
  // the reader was opened without verification.
  Status verify_payloads() const;
  // True once verify_payloads has run to its end (whatever it found).
  bool payloads_checked() const noexcept {
    return verification_.load(std::memory_order_acquire) != Verification::Pending;
  }
  // The first damaged required component any check of this reader found (a read that touched it, the
  // background pass or verify_payloads): its mismatch text, which every later read of the segment fails
  // with. One atomic load while none is known.
  Status known_damage() const;
  // The background pass: hashes the held components no check has reached yet, largest first, side by side
  // on the CPU pool, until `stop` is set; true when every one was checked. Settles nothing: verify_payloads
  // afterwards settles the outcomes without hashing again. Gives back the pages it read, as verify_payloads
  // does.
  bool check_held_payloads_until(const std::atomic<bool>& stop) const;
  // The mismatch of every component whose digest check has failed so far, in manifest order.
  std::vector<EngineError> payload_damage() const;
  // The bytes of the components this reader holds from its open (what verify_payloads hashes).
  std::uint64_t held_payload_bytes() const noexcept { return held_bytes_; }
  // Payload bytes this reader has hashed so far, every check counted (each component is hashed once).
  std::uint64_t payload_bytes_hashed() const noexcept { return bytes_hashed_.load(std::memory_order_relaxed); }

  // ---- Availability registry (safe from any thread) ----

  // Opens an optional component on demand. A key recorded as anything but Available gives none without
  // touching a file; an unlisted key is recorded Missing; an open that fails is recorded Missing (file not
  // found) or CorruptIdentity (with the error's full text). The first successful open of a component
  // also checks its payload digest; a mismatch is recorded CorruptIdentity and gives none. Never reports
  // an error. The registry keeps states, not payloads: an Available component is opened again on every
  // call (its digest is checked only once).
  std::optional<ComponentPayload> ensure_component(ComponentKind key) const;
  // ensure_component without the digest check, for callers that only look at a header when the database
  // opens and check the digest with check_component_digest before they serve the bytes.
  std::optional<ComponentPayload> ensure_component_unchecked(ComponentKind key) const;
  // The payload digest check of a listed component over its payload, run once per component (later calls
  // repeat its outcome). Success for an unlisted key or a reader opened without verification.
  Status check_component_digest(ComponentKind key, PayloadBytes payload) const;
  // A copy of the key's state; Missing when nothing was recorded.
  ComponentAvailability cached_component_state(ComponentKind key) const;
  void record_component_state(ComponentKind key, ComponentAvailability state) const;
  // Available or CorruptIdentity become CorruptIdentity with `reason`; Missing, Incompatible, Unsupported
  // and unrecorded keys stay as they are.
  void mark_component_corrupt(ComponentKind key, std::string reason) const;
  // For components usable only together: each listed key whose state is not Missing becomes
  // CorruptIdentity with `reason`, whatever it was.
  void mark_component_pair_corrupt(ComponentKind first, ComponentKind second, const std::string& reason) const;
  // Marks the single-property sidecar of (index, side) corrupt with the error's full text and sets the
  // declaration's runtime state to Corrupt.
  void mark_range_sidecar_corrupt(std::uint64_t index_id, IndexTargetSide target, const EngineError& error) const;
  void mark_equality_sidecar_corrupt(std::uint64_t index_id, IndexTargetSide target, const EngineError& error) const;
  void set_index_runtime_state(std::uint64_t index_id, IndexTargetSide target, SecondaryIndexKind kind,
                               DeclaredIndexRuntimeCoverageState state) const;
  // The state set for (index, side, kind), or none.
  std::optional<DeclaredIndexRuntimeCoverageState> index_runtime_state(std::uint64_t index_id, IndexTargetSide target,
                                                                       SecondaryIndexKind kind) const;

  // ---- Nodes (segment_reader_nodes.cpp) ----

  // Binary search of the `NodeRecords` id index; none below 8 bytes or for an absent id.
  Result<std::optional<NodeRecordHit>> find_node_record(NodeId id) const;
  // The full record with its vectors and the metadata row's seq; none for an absent id or one this segment
  // deleted.
  Result<std::optional<NodeRecord>> get_node(NodeId id) const;
  // Fills the node's vectors from vector metadata row `position` (nothing without vector metadata).
  Status node_vectors(std::uint64_t position, NodeRecord& node) const;
  // `count` values at `offset` of the dense / sparse blob; none for count 0.
  Result<std::optional<std::vector<float>>> node_dense_vector(std::uint64_t offset, std::uint32_t count) const;
  Result<std::optional<std::vector<SparseEntry>>> node_sparse_vector(std::uint64_t offset, std::uint32_t count) const;
  // Row `position` of `NodeMetadata`; "node metadata payload is missing" when there is no table.
  Result<NodeMetadataRow> node_metadata(std::uint64_t position) const;
  // For requests sorted by id: the slot of each id found gets Found with the row's updated_at, labels and
  // weight; ids this segment deleted are skipped. Walks the metadata once or binary-searches each id, as
  // table_key_range_search decides (unsorted requests are always searched). A request index at or beyond
  // the slot count is InvalidOperation "node metadata batch request index {} out of range for {} slots".
  Status node_metadata_rows_for_ids(std::span<const IdRequest> requests, std::span<NodeMetadataSlot> slots) const;
  // The projected node at metadata row `position` (`row` already read); the record is decoded only when the
  // projection asks for the key, created_at or properties.
  Result<ProjectedNode> node_at_row(std::uint64_t position, const NodeMetadataRow& row,
                                    const NodeReadProjection& projection) const;
  // The same row as a view: the record's key, created_at and property bytes are located, never decoded.
  Result<NodeRowView> node_view_at_row(const NodeMetadataRow& row, const NodeReadProjection& projection) const;
  // Only the properties named in `names` of the record at `record_offset` (index builds).
  Result<PropMap> node_record_props_decode(NodeId id, std::uint64_t record_offset,
                                           std::span<const std::string_view> names) const;
  // The id at position `index` of the `NodeRecords` id index; none at or beyond the node count.
  Result<std::optional<NodeId>> node_id_at(std::uint64_t index) const;
  // The first and last node id; none without nodes or when the id index cannot be read.
  std::optional<IdRange> node_id_range() const noexcept;

  // ---- Edges (segment_reader_edges.cpp) ----

  Result<std::optional<NodeRecordHit>> find_edge_row(EdgeId id) const;
  // Row `row` of `EdgeMetadata`; a row past the payload fails with its first missing field's read error.
  Result<EdgeMetadataRow> edge_metadata_row(std::uint64_t row) const;
  // The edge with the metadata row's seq; none for an absent id or one this segment deleted.
  Result<std::optional<EdgeRecord>> read_edge(EdgeId id) const;
  // For requests sorted by id (equal ids may repeat): stores each found edge in its slot, replacing what the
  // slot held; absent and deleted ids leave their slot alone. The first error ends the batch (earlier slots
  // keep their edges). A request index at or beyond the slot count is InvalidOperation
  // "edge batch request index {} out of range for {} slots".
  Status edges_by_ids(std::span<const IdRequest> requests, std::span<std::optional<EdgeRecord>> slots) const;
  // The projected edge at metadata row `row` whose record lies at `record_offset`.
  Result<ProjectedEdge> edge_at_row(std::uint64_t row, std::uint64_t record_offset,
                                    const EdgeReadProjection& projection) const;
  // One property of the edge record at `record_offset`, decoding only its value; none when absent.
  Result<std::optional<PropValue>> edge_record_props_decode(EdgeId id, std::uint64_t record_offset,
                                                            std::string_view key) const;
  std::optional<IdRange> edge_id_range() const noexcept;

  // EdgeMetadataRows: the edge id scan of the read path.
  std::optional<std::span<const std::uint8_t>> edge_metadata_payload() const override;
  Result<EdgeId> edge_metadata_row_edge_id(std::uint64_t row) const override;

  // ---- Label, key, adjacency, triple and time indexes (segment_reader_indexes.cpp) ----

  Result<std::optional<LabelPostingList>> node_label_postings(LabelId label) const;
  Result<std::optional<LabelPostingList>> edge_label_postings(LabelId label) const;
  Result<std::optional<EdgeId>> edge_label_posting_at(const LabelPostingList& list, std::uint64_t position) const;
  Result<std::uint64_t> edge_label_posting_lower_bound(const LabelPostingList& list, EdgeId id) const;
  Result<std::vector<std::uint64_t>> node_label_ids_excluding(LabelId label, const IdSet& excluded) const;
  Result<std::vector<std::uint64_t>> edge_label_ids_excluding(LabelId label, const IdSet& excluded) const;
  // Requests sorted by (label, key bytes); each request whose (label, key) the key index holds is answered.
  Result<std::vector<KeyAnswer>> node_by_key(std::span<const KeyRequest> requests) const;

  // Cursors over the posting lists of `nodes` (ascending, no repeats); for Both the out cursors come first.
  Result<std::vector<SegmentAdjacencyCursor>> adjacency_edges(std::span<const NodeId> nodes, Direction direction,
                                                              const EdgeLabelFilter& labels) const;
  // The cursor's next edge that neither this segment deleted nor leads to a node it deleted.
  Result<std::optional<EdgeId>> adjacency_cursor_next(SegmentAdjacencyCursor& cursor) const;
  // The node's neighbours here; Both reports a self-loop once.
  Result<std::vector<NeighborHit>> collect_neighbors(NodeId node, Direction direction,
                                                     const EdgeLabelFilter& labels) const;

  Result<EdgeTripleKey> edge_triple_index_row(std::uint64_t row) const;
  // Appends the ids of the edges stored under exactly this triple.
  Status edge_triple_edges(const EdgeTripleKey& key, std::vector<EdgeId>& out) const;

  // True when `name` is "edge_updated_at_index", "edge_valid_from_index" or "edge_valid_to_index", the open
  // recorded an entry count for it and the registry holds Available for it.
  bool segment_has_edge_time_index(std::string_view name) const;
  // The number of entries (of `label`, when given) of the named time index whose time lies within `bounds`;
  // none when the index is not usable here. A read failure marks the component CorruptIdentity and gives
  // none, so later calls stop using it.
  std::optional<std::uint64_t> edge_time_index_range(std::string_view name, std::optional<LabelId> label,
                                                     const RangeBoundFlags<std::int64_t>& bounds) const;
  // This segment's share of an edge weight range count; none when `EdgeWeightIndex` is not usable (the
  // caller then falls back to its estimate). A read failure marks the component as above.
  std::optional<std::uint64_t> edge_weight_range_count(std::optional<LabelId> label,
                                                       const RangeBoundFlags<float>& bounds) const;

 private:
  struct PrivateTag {};

 public:
  SegmentReader(PrivateTag, FileSystem& fs, std::string dir, const SegmentInfo& info);

 private:
  // The open's steps after the manifest is read and checked against the root entry.
  Status open_components(const SegmentOpenOptions& options);
  Status check_records(const SegmentOpenOptions& options);
  Status open_container();
  void check_packed_ranges();
  void check_vector_sidecars(const SegmentOpenOptions& options);

  // The held required components, in the order of the position table below.
  enum class Held : std::uint8_t {
    NodeRecords, EdgeRecords, NodeMetadata, EdgeMetadata, Tombstones, KeyIndex, NodeLabelIndex, EdgeLabelIndex,
    EdgeTripleIndex, AdjOutIndex, AdjOutPostings, AdjInIndex, AdjInPostings, TimestampIndex, NodeVectorMetadata,
    NodeDenseVectorBlob, NodeSparseVectorBlob,
  };
  static constexpr std::size_t kHeldCount = 17;
  // The optional components the reader holds from its open, each checked by its accessor on first use.
  enum class Optional : std::uint8_t {
    EdgeWeightIndex, EdgeUpdatedAtIndex, EdgeValidFromIndex, EdgeValidToIndex, HnswMetadata, HnswGraph,
    SparseIndex, SparsePostings,
  };
  static constexpr std::size_t kOptionalCount = 8;
  static constexpr std::uint32_t kNotListed = ~std::uint32_t{0};
  // A payload check's state, set inside its once (the flag lets later readers skip the once).
  enum CheckState : std::uint8_t { kUnchecked = 0, kSound = 1, kDamaged = 2 };

  bool held_sound(Held slot) const noexcept {
    const std::uint32_t position = held_position_[static_cast<std::size_t>(slot)];
    return position == kNotListed || payload_checks_[position].state.load(std::memory_order_acquire) == kSound;
  }
  PayloadBytes held_or_empty(Held slot, const ComponentPayload& payload) const noexcept {
    return held_sound(slot) ? payload.bytes() : held_or_empty_slow(slot, payload);
  }
  PayloadBytes held_or_empty_slow(Held slot, const ComponentPayload& payload) const noexcept;
  bool optional_sound(Optional slot) const noexcept {
    const std::uint32_t position = optional_position_[static_cast<std::size_t>(slot)];
    return position == kNotListed || payload_checks_[position].state.load(std::memory_order_acquire) == kSound;
  }
  // The first-use checks of the optional components: true when sound; damaged, the component is set aside
  // as verify_payloads would set it aside.
  bool check_hnsw_digests() const noexcept;
  bool check_sparse_digests() const noexcept;
  // The held component's bytes once its digest passed; a mismatch is recorded and returned.
  Result<PayloadBytes> served(Held slot, const ComponentPayload& payload) const;
  // The adjacency components a walk in `direction` reads, checked (the other side's stay empty).
  Result<AdjacencyPayloads> checked_adjacency_payloads(Direction direction) const;
  // Records the first damaged required component for known_damage, and its registry state.
  void record_damage(ComponentKind kind, const EngineError& error) const;

  Result<ComponentPayload> open_component(const SegmentComponentRecord& record) const;
  // The digest check of the record at `position` of the manifest over `payload`, run once per record.
  Status check_payload_digest(std::size_t position, PayloadBytes payload) const;
  // The check of every payload held from the open; without `hash`, only the page give-back (a segment
  // whose digests were taken as it was written).
  void verify_held_payloads(bool hash) const;
  // A held payload as the checks walk them: its manifest position, bytes and own map (none when the bytes
  // are not one payload's own map).
  struct HeldBytes {
    std::size_t position;
    PayloadBytes bytes;
    const MappedFile* map;
  };
  // Every listed component in use, largest first; the degree sidecar (with `hash`) through a map of its own
  // kept in `degree_check`.
  std::vector<HeldBytes> collect_held(bool hash, std::optional<ComponentPayload>& degree_check) const;
  // The held required components with their kinds (null where an optional vector component is absent).
  std::array<std::pair<ComponentVariant, const ComponentPayload*>, 17> required_payloads() const;
  Result<ComponentPayload> open_required_component(ComponentKind kind);
  Result<std::optional<ComponentPayload>> open_listed_component(ComponentKind kind);
  std::optional<std::uint64_t> check_fixed_table_component(ComponentKind kind,
                                                           const std::optional<ComponentPayload>& payload,
                                                           std::uint64_t entry_size, std::string_view name) const;
  void open_degree_sidecar();
  Status load_tombstones();
  void open_planner_stats(const SegmentOpenOptions& options);
  Result<EdgeRecord> decode_edge_at(std::uint64_t position, std::uint64_t record_offset) const;

  FileSystem* fs_;
  std::string dir_;
  SegmentInfo info_;
  SegmentComponentManifest manifest_;
  SegmentSourceDigests sources_;
  std::unordered_map<ComponentKind, std::size_t, ComponentKindHash> record_index_;  // key -> manifest_.records
  std::optional<PackedCoreState> packed_;

  ComponentPayload node_records_, edge_records_, node_metadata_, edge_metadata_, tombstones_;
  ComponentPayload key_index_, node_label_index_, edge_label_index_, edge_triple_index_;
  ComponentPayload adj_out_index_, adj_out_postings_, adj_in_index_, adj_in_postings_, timestamp_index_;
  std::optional<CountedTable> edge_weight_index_, edge_updated_at_index_, edge_valid_from_index_,
      edge_valid_to_index_;
  std::optional<ComponentPayload> node_vector_meta_, node_dense_blob_, node_sparse_blob_;
  std::optional<ComponentPayload> hnsw_meta_, hnsw_graph_, sparse_index_, sparse_postings_;
  NodeVectorCounts vector_counts_;
  mutable std::atomic<bool> hnsw_usable_{false};
  mutable std::atomic<bool> sparse_usable_{false};
  mutable std::atomic<bool> degree_usable_{true};
  // Per edge field index (weight, updated_at, valid_from, valid_to): cleared when its digest fails.
  mutable std::array<std::atomic<bool>, 4> field_index_usable_{true, true, true, true};
  mutable std::once_flag hnsw_point_cache_once_;
  mutable std::shared_ptr<const void> hnsw_point_cache_;
  std::optional<DegreeSidecar> degree_sidecar_;
  IdSet deleted_nodes_;
  IdSet deleted_edges_;
  std::uint64_t node_count_ = 0;
  std::uint64_t edge_count_ = 0;
  std::uint64_t node_metadata_rows_ = 0;
  PlannerStatsOutcome planner_stats_;
  std::optional<ComponentPayload> planner_stats_payload_;

  // One digest check per manifest record, and the reader-wide verification of verify_payloads().
  struct PayloadCheck {
    std::once_flag once;
    std::atomic<std::uint8_t> state{kUnchecked};  // stored last inside `once`
    std::optional<EngineError> failure;           // written inside `once`, read after it
  };
  bool verify_digests_ = true;
  std::unique_ptr<PayloadCheck[]> payload_checks_;
  std::array<std::uint32_t, kHeldCount> held_position_{};  // manifest position of each held slot, or kNotListed
  std::array<std::uint32_t, kOptionalCount> optional_position_{};
  std::uint64_t held_bytes_ = 0;
  mutable std::atomic<std::uint64_t> bytes_hashed_{0};
  // The first damaged required component found; `damage_` is written once, before the flag is raised.
  mutable std::atomic<bool> damaged_{false};
  mutable std::once_flag damage_once_;
  mutable std::optional<EngineError> damage_;
  enum class Verification : std::uint8_t { Pending, Verified, Failed };
  mutable std::atomic<Verification> verification_{Verification::Pending};
  mutable std::once_flag verification_once_;
  mutable std::optional<EngineError> verification_failure_;  // written inside verification_once_

  mutable std::mutex registry_mutex_;
  mutable std::unordered_map<ComponentKind, ComponentAvailability, segment_reader_keys::RegistryKeyHash> registry_;
  mutable std::mutex runtime_mutex_;
  mutable std::unordered_map<segment_reader_keys::RuntimeKey, DeclaredIndexRuntimeCoverageState,
                             segment_reader_keys::RuntimeKeyHash>
      runtime_states_;
};

// verify_payloads of each segment in turn; the first failure is returned.
Status verify_segment_payloads(std::span<const std::shared_ptr<const SegmentReader>> segments);

// The admission of a read that reaches segment bytes only through the reader's checked reads (each
// component is hashed when first touched): the first damage already known of any segment is returned, and
// a segment whose held payloads come to at most whole_check_max_bytes() not yet checked is verified whole
// (as verify_payloads), since hashing it costs less than a read's own work and a damaged small database then
// refuses every read from the first one on.
Status admit_checked_reads(std::span<const std::shared_ptr<const SegmentReader>> segments);
// The size below which admit_checked_reads verifies a segment whole: 1 MiB unless a test changed it.
std::uint64_t whole_check_max_bytes() noexcept;
void set_whole_check_max_bytes(std::uint64_t bytes) noexcept;

// ---- Free reads ------------------------------------------------------------------------------------

// The first row of a fixed-stride table (rows [0, n) at table_offset + stride * row, each starting with a
// u64 key in ascending order) whose key equals `key`; none when there is none.
Result<std::optional<std::uint64_t>> table_find_u64_key(PayloadBytes payload, std::uint64_t table_offset,
                                                        std::uint64_t n, std::uint64_t stride, std::uint64_t key);

// The record fields of a `NodeRecords` record that `projection` asks for (key, created_at, properties).
Result<NodeRecordFields> node_record_fields_decode(PayloadBytes payload, std::uint64_t record_offset, NodeId id,
                                                   const NodeReadProjection& projection);

// The property block [block_offset, block_offset + L) with L the u32 at `length_offset`, decoded as the
// selection asks: none for None or an empty Keys list; "{kind} {id} full props decode at offset {}: {}" or
// "{kind} {id} projected props decode at offset {}: {}" when the bytes are not a property map.
Result<std::optional<PropMap>> record_props_block_decode(PayloadBytes payload, std::uint64_t length_offset,
                                                         std::uint64_t block_offset, std::uint64_t id,
                                                         const char* kind_word, const PropertyProjection& selection);

// Advances `cursor` over `segments` to the next segment with a readable, non-empty id index and answers its
// first and last node (edge) id; none when the segments are exhausted.
std::optional<IdRange> segment_node_id_range(std::span<const SegmentReader* const> segments, std::size_t& cursor);
std::optional<IdRange> segment_edge_id_range(std::span<const SegmentReader* const> segments, std::size_t& cursor);

// An id source: an in-memory list of ids, or (when `segment` is set) a segment's node id index.
struct IdSource {
  std::span<const std::uint64_t> ids;
  const SegmentReader* segment = nullptr;
};
Result<std::optional<std::uint64_t>> id_source_at(const IdSource& source, std::uint64_t index);

}  // namespace velvaroot
