// The node index components of a segment: `KeyIndex` ((label, key) -> node id), `NodeLabelIndex` (node ids
// per label; `EdgeLabelIndex` shares its layout) and `TimestampIndex` (nodes of a label by update time; the
// three edge time indexes share its layout). The in-memory lists the node-side jobs hand to the writer, the
// payload writers and `write_node_index_sidecars`, which packs the three into "segment.core". Byte tables
// at the top of node_index_components.cpp; the lookups are in index_component_readers.hpp.
//
// The writers refuse lists that break the order their readers binary-search by (InvalidOperation): an
// unordered list would otherwise be written without complaint and make lookups miss silently.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "segment/component_kind.hpp"
#include "segment/record_components.hpp"

namespace velvaroot {

class PackedCoreContainer;
struct SegmentSourceDigests;

// ---- Shared layout constants -------------------------------------------------------------------------

// Every index payload starts with its u64 entry count.
inline constexpr std::uint64_t kIndexCountBytes = 8;

// `KeyIndex`: the offset table, then variable-length entries of 14 + K bytes.
inline constexpr std::uint64_t kKeyIndexOffsetBytes = 8;
inline constexpr std::uint64_t kKeyIndexEntryFixedBytes = 14;
inline constexpr std::uint64_t kKeyIndexEntryNodeIdOffset = 4;
inline constexpr std::uint64_t kKeyIndexEntryKeyLengthOffset = 12;
inline constexpr std::uint64_t kKeyIndexMaxKeyBytes = 65535;

// Label index (`NodeLabelIndex`, `EdgeLabelIndex`): 16-byte entries, then the u64 posting lists.
inline constexpr std::uint64_t kLabelIndexEntryBytes = 16;
inline constexpr std::uint64_t kLabelIndexEntryOffsetField = 4;
inline constexpr std::uint64_t kLabelIndexEntryCountField = 12;
inline constexpr std::uint64_t kLabelPostingBytes = 8;

// Time index (`TimestampIndex` and the three edge time indexes): 20-byte entries (label, time, id).
inline constexpr std::uint64_t kTimeIndexEntryBytes = 20;
inline constexpr std::uint64_t kTimeIndexEntryTimeField = 4;
inline constexpr std::uint64_t kTimeIndexEntryIdField = 12;

// ---- In-memory lists ---------------------------------------------------------------------------------

// One (label, node) pair of a live node with a key entry. `key` holds the key's bytes (UTF-8).
struct NodeKeyMembership {
  LabelId label = 0;
  std::string key;
  NodeId node_id = 0;

  // Size of the entry in the key index.
  std::uint64_t encoded_len() const noexcept { return kKeyIndexEntryFixedBytes + key.size(); }
  friend bool operator==(const NodeKeyMembership&, const NodeKeyMembership&) = default;
};

// A label and the ids that carry it (node ids in `NodeLabelIndex`, edge ids in `EdgeLabelIndex`).
struct LabelGroup {
  LabelId label = 0;
  std::vector<std::uint64_t> ids;
  friend bool operator==(const LabelGroup&, const LabelGroup&) = default;
};

// One (label, node) pair of a live node in `TimestampIndex`.
struct NodeTimeEntry {
  std::int64_t timestamp = 0;  // updated_at, ms
  LabelId label = 0;
  NodeId node_id = 0;
  friend bool operator==(const NodeTimeEntry&, const NodeTimeEntry&) = default;
};

// What the node-side job of a flush or compaction prepares for the writer.
struct NodeIndexLists {
  // Ascending by label, then key bytes (unsigned, a prefix first); one node per (label, key).
  std::vector<NodeKeyMembership> key_memberships;
  // Ascending by label; each list ascending without repeats.
  std::vector<LabelGroup> label_groups;
  // Ascending by (label, timestamp signed, node id).
  std::vector<NodeTimeEntry> time_entries;
};

// ---- Payload writers ---------------------------------------------------------------------------------
// Each checks its whole input first, then streams one payload into `sink` and returns the sink's error as it
// is. Order violations are InvalidOperation, values that do not fit their field SerializationError; nothing
// is written then.

// "key index entries are not in ascending (label, key) order at label {} node {}";
// "duplicate live node key membership for label {} and key '{}'" (two nodes under one (label, key); the key
// shown as "<invalid utf8>" when it is not UTF-8); "node {} key exceeds maximum length of 65535 bytes"
// (SerializationError: K is a u16). An exact repeat of a membership is written twice; lookups find either.
Status write_key_index_payload(std::span<const NodeKeyMembership> entries, PayloadSink& sink);

// The layout shared by `NodeLabelIndex` and `EdgeLabelIndex`.
// "label index groups are not in strictly ascending label order at label {}";
// "label index postings of label {} are not strictly ascending at id {}";
// "label {} has {} postings, more than the maximum of 4294967295" (SerializationError).
Status write_label_index_payload(std::span<const LabelGroup> groups, PayloadSink& sink);

// "timestamp index entries are not in strictly ascending (label, updated_at, node id) order at label {} node {}".
Status write_timestamp_index_payload(std::span<const NodeTimeEntry> entries, PayloadSink& sink);

// ---- Packed components -------------------------------------------------------------------------------

// Writes `KeyIndex`, `NodeLabelIndex` and `TimestampIndex`, in that order, as packed components of
// `container`, each with its build fingerprint and one dependency: source group 0 with its digest from
// `sources`. The container keeps the records. The first error ends the call; components not finished get
// no record. Called by the thread that owns the container, after the parallel jobs.
Status write_node_index_sidecars(PackedCoreContainer& container, const SegmentSourceDigests& sources,
                                 const NodeIndexLists& lists);

// One packed index component: begins `kind` with its build fingerprint, lets `write_payload` stream the
// payload, and finishes it with the single dependency (source group `group`, its digest from `sources`).
// Shared by the node and edge index writers.
Status write_packed_index_component(PackedCoreContainer& container, const SegmentSourceDigests& sources,
                                    ComponentKind kind, std::uint8_t group,
                                    const std::function<Status(PayloadSink&)>& write_payload);

// ---- Index components encoded ahead of the container ------------------------------------------------
// A segment's index payloads do not depend on the source digests; only their dependency lists do. So they
// can be encoded on pool workers while the record components are still being written, and added to the
// container afterwards, in the container's order, with the bytes and records the writers above give.

// One packed index component, encoded: its kind, the source group it depends on and its sealed payload.
struct EncodedIndexComponent {
  ComponentKind kind = ComponentVariant::KeyIndex;
  std::uint8_t group = 0;
  EncodedPayload payload;
};

// Runs `write_payload` into a sealed payload; its error as it returns it.
Result<EncodedIndexComponent> encode_index_component(ComponentKind kind, std::uint8_t group,
                                                     const std::function<Status(PayloadSink&)>& write_payload);

// `KeyIndex`, `NodeLabelIndex` and `TimestampIndex` of `lists`, as write_node_index_sidecars writes them,
// in that order. The first error ends the call.
Result<std::vector<EncodedIndexComponent>> encode_node_index_components(const NodeIndexLists& lists);

// Adds `components` to `container` in the order given, each with its build fingerprint and one dependency
// (its source group, the digest from `sources`), as write_packed_index_component does. Each payload's
// memory is given back as soon as its bytes are in the container (the payload is left empty). Called by
// the thread that owns the container; the first error ends the call.
Status install_index_components(PackedCoreContainer& container, const SegmentSourceDigests& sources,
                                std::span<EncodedIndexComponent> components);

}  // namespace velvaroot
