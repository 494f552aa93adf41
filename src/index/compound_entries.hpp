// Gathering the (compound key, record id) entries of compound declarations from a segment's records, for
// the sidecar writer: by the background build over a published segment and by compaction over its merged
// rows (whose records may lie in several source segments).
//
// Declarations are handled by label: each record carrying the label is decoded at most once, and only for
// the parts (key, created_at, named properties) that some declaration of the label uses. Declarations that
// use only a row's own fields (ids, weight, updated_at, edge endpoints and validity) never decode a record.
// Every declaration gets its own outcome: a record that cannot be decoded fails only the declarations of its
// label that need decoded parts, and a value or encoding failure only its own declaration.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/engine_error.hpp"
#include "common/index_declaration.hpp"
#include "common/secondary_index_key.hpp"
#include "index/compound_sidecar_format.hpp"
#include "segment/edge_record_components.hpp"
#include "segment/node_record_components.hpp"
#include "segment/payload_reader.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

// A metadata row and the position, in the record source list, of the payload its record offset points into.
struct CompoundNodeRow {
  NodeMetadataRow meta;
  std::uint32_t source = 0;
};
struct CompoundEdgeRow {
  EdgeMetadataRow meta;
  std::uint32_t source = 0;
};

// One outcome per declaration, in input order: the entries sorted by (key bytes, id) without repeated
// pairs, or the error that makes the declaration unusable for these rows. A declaration of the wrong target
// gets InvalidOperation "compound secondary index unavailable: index {} is not a node compound declaration"
// ("... an edge compound declaration").
using CompoundEntriesOutcome = Result<std::vector<CompoundSidecarEntry>>;
std::vector<CompoundEntriesOutcome> collect_node_compound_entries(
    std::span<const PayloadBytes> sources, std::span<const CompoundNodeRow> rows,
    std::span<const SecondaryIndexManifestEntry> declarations);
std::vector<CompoundEntriesOutcome> collect_edge_compound_entries(
    std::span<const PayloadBytes> sources, std::span<const CompoundEdgeRow> rows,
    std::span<const SecondaryIndexManifestEntry> declarations);

// The decoded record parts of one edge (edges have no key).
struct DecodedEdgeFields {
  std::optional<std::int64_t> created_at;
  std::optional<PropMap> props;
};

// The value of each field, in field order, borrowing from `row` and `decoded`; the first error ends it.
Result<std::vector<CompoundFieldValue>> node_compound_field_values(std::span<const SecondaryIndexFieldManifest> fields,
                                                                   const NodeMetadataRow& row,
                                                                   const NodeRecordFields* decoded);
Result<std::vector<CompoundFieldValue>> edge_compound_field_values(std::span<const SecondaryIndexFieldManifest> fields,
                                                                   const EdgeMetadataRow& row,
                                                                   const DecodedEdgeFields* decoded);

// The metadata rows of one opened segment whose record carries `label_id`, in row order, each pointing at
// source 0 (the segment's own records). A row read error is returned.
Result<std::vector<CompoundNodeRow>> segment_node_rows_with_label(const SegmentReader& segment, LabelId label_id);
Result<std::vector<CompoundEdgeRow>> segment_edge_rows_with_label(const SegmentReader& segment, LabelId label_id);

}  // namespace velvaroot
