/*
 * Builds the contents of one segment's secondary-index sidecar from the segment's own rows, and
 * writes them out. Single-property declarations walk the node or edge metadata rows of the label
 * and decode only the indexed property. The values become either equality groups (ids under each
 * value hash) or range entries (a numeric sort key with an id). Compound declarations hand the
 * label's rows to the compound entry collectors. collect_declared_sidecar picks one of the three
 * contents by target and kind, and write_declared_sidecar_payload writes whichever one it is
 * given.
 */
#include "index/sidecar_collectors.hpp"

#include <algorithm>

#include "common/interrupt.hpp"
#include "index/compound_entries.hpp"
#include "index/sidecar_paths.hpp"
#include "memtable/memtable.hpp"
#include "segment/component_writer.hpp"

namespace velvaroot {

namespace {

// Each hash's ids end ascending with duplicates removed, so {7, 3, 7} becomes {3, 7}.
void finish_groups(EqualityGroups& groups) {
  for (auto& [hash, ids] : groups) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
}

// Sorted by RangeEntryKey's own ordering, so entries with the same key stay in id order; exact
// duplicates are removed.
void finish_entries(std::vector<RangeEntryKey>& entries) {
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
}

// Calls `visit(id, value)` for every node of the label carrying the property, in row order.
template <class Visit>
Status walk_node_values(const SegmentReader& segment, LabelId label_id, std::string_view prop_key, Visit&& visit) {
  // An empty node metadata payload means the segment has no node rows, so nothing is visited and
  // the walk succeeds.
  if (segment.node_metadata_payload().empty()) return {};
  // Only the indexed property is named, so decoding each record skips the row's other properties.
  const std::string_view names[] = {prop_key};
  // An index build over a large segment stops part way when its thread is asked to (a close).
  StopPoll stop_poll;
  for (std::uint64_t i = 0; i < segment.node_metadata_row_count(); ++i) {
    // A stop request ends the walk with the poll's failing status, so the collection fails instead
    // of returning part of the rows.
    if (Status go_on = stop_poll.tick(); !go_on) return go_on;
    auto row = segment.node_metadata(i);
    if (!row) return fail(std::move(row.error()));
    // The binary search relies on each row's labels being stored in ascending order.
    if (!std::binary_search(row->labels.begin(), row->labels.end(), label_id)) continue;
    auto props = segment.node_record_props_decode(row->id, row->record_offset, names);
    if (!props) return fail(std::move(props.error()));
    // Rows of the label without the property add nothing to the sidecar.
    if (const PropValue* value = props->find(prop_key)) visit(row->id, *value);
  }
  return {};
}

template <class Visit>
Status walk_edge_values(const SegmentReader& segment, LabelId label_id, std::string_view prop_key, Visit&& visit) {
  const PayloadBytes meta = segment.edge_metadata_bytes();
  // The edge count is the first 8 bytes of the metadata, little-endian; a shorter payload is read
  // as no edges.
  if (meta.size() < 8) return {};
  const std::uint64_t count = load_le<std::uint64_t>(meta.data());
  StopPoll stop_poll;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (Status go_on = stop_poll.tick(); !go_on) return go_on;
    auto row = segment.edge_metadata_row(i);
    if (!row) return fail(std::move(row.error()));
    // Edges carry one label id, so a direct comparison selects them.
    if (row->label_id != label_id) continue;
    auto value = segment.edge_record_props_decode(row->id, row->record_offset, prop_key);
    if (!value) return fail(std::move(value.error()));
    // The decode yields an empty optional when the edge lacks the property; such edges are
    // skipped.
    if (*value) visit(row->id, **value);
  }
  return {};
}

// Each visited id goes into the group of its value's equality hash, so equal values share one
// group. On a walk failure the partly built groups are dropped.
template <class Walk>
Result<EqualityGroups> equality_groups(Walk&& walk) {
  EqualityGroups groups;
  if (auto ok = walk([&](std::uint64_t id, const PropValue& v) { groups[equality_value_hash(v)].push_back(id); });
      !ok) {
    return fail(std::move(ok.error()));
  }
  finish_groups(groups);
  return groups;
}

template <class Walk>
Result<std::vector<RangeEntryKey>> range_entries(Walk&& walk) {
  std::vector<RangeEntryKey> entries;
  if (auto ok = walk([&](std::uint64_t id, const PropValue& v) {
        // Values that NumericRangeSortKey cannot encode are left out of the range sidecar, so only
        // encodable values reach range lookups.
        if (auto key = NumericRangeSortKey::encode(v)) entries.push_back(RangeEntryKey{*key, id});
      });
      !ok) {
    return fail(std::move(ok.error()));
  }
  finish_entries(entries);
  return entries;
}

}  // namespace

Result<EqualityGroups> collect_node_equality_groups(const SegmentReader& segment, LabelId label_id,
                                                    std::string_view prop_key) {
  return equality_groups([&](auto&& visit) { return walk_node_values(segment, label_id, prop_key, visit); });
}

Result<EqualityGroups> collect_edge_equality_groups(const SegmentReader& segment, LabelId label_id,
                                                    std::string_view prop_key) {
  return equality_groups([&](auto&& visit) { return walk_edge_values(segment, label_id, prop_key, visit); });
}

Result<std::vector<RangeEntryKey>> collect_node_range_entries(const SegmentReader& segment, LabelId label_id,
                                                              std::string_view prop_key) {
  return range_entries([&](auto&& visit) { return walk_node_values(segment, label_id, prop_key, visit); });
}

Result<std::vector<RangeEntryKey>> collect_edge_range_entries(const SegmentReader& segment, LabelId label_id,
                                                              std::string_view prop_key) {
  return range_entries([&](auto&& visit) { return walk_edge_values(segment, label_id, prop_key, visit); });
}

// Property targets dispatch on the kind: Equality gives groups, any other kind gives range
// entries. Field-index targets give compound entries.
Result<CollectedSidecar> collect_declared_sidecar(const SegmentReader& segment,
                                                  const SecondaryIndexManifestEntry& declaration) {
  const bool equality = declaration.kind == SecondaryIndexKind::Equality;
  const auto& target = declaration.target.target;
  if (const auto* n = std::get_if<SecondaryIndexTarget::NodeProperty>(&target)) {
    if (equality) {
      auto groups = collect_node_equality_groups(segment, n->label_id, n->prop_key);
      if (!groups) return fail(std::move(groups.error()));
      return CollectedSidecar(std::move(*groups));
    }
    auto entries = collect_node_range_entries(segment, n->label_id, n->prop_key);
    if (!entries) return fail(std::move(entries.error()));
    return CollectedSidecar(std::move(*entries));
  }
  if (const auto* e = std::get_if<SecondaryIndexTarget::EdgeProperty>(&target)) {
    if (equality) {
      auto groups = collect_edge_equality_groups(segment, e->label_id, e->prop_key);
      if (!groups) return fail(std::move(groups.error()));
      return CollectedSidecar(std::move(*groups));
    }
    auto entries = collect_edge_range_entries(segment, e->label_id, e->prop_key);
    if (!entries) return fail(std::move(entries.error()));
    return CollectedSidecar(std::move(*entries));
  }
  // The compound collectors take a list of declarations and give one outcome per declaration, so
  // this one-element span yields exactly one outcome.
  const std::span<const SecondaryIndexManifestEntry> one(&declaration, 1);
  std::vector<CompoundEntriesOutcome> outcomes;
  if (const auto* nf = std::get_if<SecondaryIndexTarget::NodeFieldIndex>(&target)) {
    auto rows = segment_node_rows_with_label(segment, nf->label_id);
    if (!rows) return fail(std::move(rows.error()));
    const PayloadBytes sources[] = {segment.node_records_payload()};
    outcomes = collect_node_compound_entries(sources, *rows, one);
  } else {
    const auto& ef = std::get<SecondaryIndexTarget::EdgeFieldIndex>(target);
    auto rows = segment_edge_rows_with_label(segment, ef.label_id);
    if (!rows) return fail(std::move(rows.error()));
    const PayloadBytes sources[] = {segment.edge_records_payload()};
    outcomes = collect_edge_compound_entries(sources, *rows, one);
  }
  // The single outcome's error becomes the collection's error.
  if (!outcomes.front()) return fail(std::move(outcomes.front().error()));
  return CollectedSidecar(std::move(*outcomes.front()));
}

// The written format follows the contents' alternative. Only compound contents need the
// declaration, for the expectation that goes into the header.
Status write_declared_sidecar_payload(ComponentFileWriter& writer, const SecondaryIndexManifestEntry& declaration,
                                      DeclarationFingerprintFn declaration_fingerprint,
                                      const CollectedSidecar& contents) {
  if (const auto* groups = std::get_if<EqualityGroups>(&contents))
    return write_equality_sidecar_payload(*groups, writer);
  if (const auto* entries = std::get_if<std::vector<RangeEntryKey>>(&contents)) {
    return write_range_sidecar_payload(*entries, writer);
  }
  auto expectation = compound_sidecar_expectation(declaration, declaration_fingerprint);
  // Without an expectation from the declaration, compound entries are refused with an
  // invalid-operation error instead of being written.
  if (!expectation) {
    return fail(EngineError::invalid_operation(
        "compound secondary index unavailable: single-property declarations use legacy sidecars"));
  }
  return compound_sidecar_write(writer, *expectation, std::get<std::vector<CompoundSidecarEntry>>(contents));
}

std::uint64_t declared_sidecar_build_fingerprint(const SecondaryIndexManifestEntry& declaration,
                                                 DeclarationFingerprintFn declaration_fingerprint) {
  // Field-index declarations get a semantic fingerprint of the kind over this one declaration.
  // Others use the kind's fingerprint, or 0 when the kind has none.
  const ComponentKind kind = declared_index_component_kind(declaration);
  if (declaration.target.is_field_index()) {
    return compound_sidecar_semantic_fingerprint(kind, std::span(&declaration, 1), declaration_fingerprint);
  }
  return component_kind_fingerprint(kind).value_or(0);
}

}  // namespace velvaroot
