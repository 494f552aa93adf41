/*
 * Rebuilds one segment's planner statistics sidecar after one of its indexes was refreshed.
 * segment_planner_stats_view starts from the existing sidecar when planner_stats_sidecar_read
 * loads it cleanly, and otherwise from derive_from_metadata, which walks every node and edge
 * metadata row. It then removes the refreshed index's old entry and every entry that no Ready
 * declaration still matches (property_entry_current, compound_entry_current), appends the new
 * entry and sorts each list by index id. Finally it restamps the declared-index list and its hash,
 * and hands the record to the encoder only if planner_stats_validate accepts it.
 */
#include "stats/planner_stats_refresh.hpp"

#include <algorithm>

#include "common/byte_coding.hpp"
#include "index/index_identity.hpp"
#include "stats/planner_stats_codec.hpp"
#include "stats/planner_stats_collect.hpp"
#include "stats/planner_stats_sidecar.hpp"

namespace velvaroot {

namespace {

// Row count kept in the first 8 bytes of a metadata payload; a payload shorter than 8 bytes counts
// as zero rows, so the loops below read nothing.
std::uint64_t leading_count(std::span<const std::uint8_t> window) {
  if (window.size() < 8) return 0;
  return get_u64(window.data());
}

// What can be known without decoding a single property map.
Result<SegmentPlannerStatsV1> derive_from_metadata(const SegmentReader& segment) {
  // labels takes each node's id, label ids and update time, and fanout takes each edge's endpoints
  // and label; the section builders below read only these two.
  PlannerStatsLabelAccumulators labels;
  PlannerStatsFanout fanout;
  std::vector<NodeId> ids;
  const std::uint64_t nodes = leading_count(segment.node_metadata_payload());
  // The count is read from the segment; the list grows as rows are actually read.
  ids.reserve(std::min<std::uint64_t>(nodes, 1u << 16));
  // Any failing row read aborts the whole derivation with that row's error; no partial statistics
  // come back.
  for (std::uint64_t j = 0; j < nodes; ++j) {
    auto row = segment.node_metadata(j);
    if (!row) return fail(std::move(row.error()));
    planner_stats_add_node(labels, row->id, row->labels.ids(), row->updated_at);
    ids.push_back(row->id);
  }
  const std::uint64_t edges = leading_count(segment.edge_metadata_bytes());
  for (std::uint64_t r = 0; r < edges; ++r) {
    auto row = segment.edge_metadata_row(r);
    if (!row) return fail(std::move(row.error()));
    planner_stats_add_edge(fanout, row->from, row->to, row->label_id);
  }
  SegmentPlannerStatsV1 s;
  s.segment_id = segment.segment_id();
  s.timestamp_stats = planner_stats_timestamp_section(labels);
  s.node_label_stats = planner_stats_label_section(labels);
  s.adjacency_stats = planner_stats_adjacency_section(fanout);
  s.node_id_sample = planner_stats_node_id_sample(std::move(ids));
  s.node_count = segment.node_count();
  s.edge_count = segment.edge_count();
  // No property map is decoded here, so general property statistics are marked incomplete with
  // nothing sampled; the refresh then marks the record truncated because of this.
  s.general_property_stats_complete = false;
  s.general_property_budget_exhausted = s.node_count > 0;
  s.general_property_sampled_node_count = 0;
  s.general_property_sampled_raw_bytes = 0;
  return s;
}

// Linear scan. Only a declaration with the matching id in state Ready counts, and if several share
// the id the first one wins.
const SecondaryIndexManifestEntry* ready_declaration(std::span<const SecondaryIndexManifestEntry> declarations,
                                                     std::uint64_t index_id) {
  for (const SecondaryIndexManifestEntry& d : declarations) {
    if (d.index_id == index_id && d.state == SecondaryIndexState::Ready) return &d;
  }
  return nullptr;
}

// Only node- and edge-property targets carry a single prop_key; any other target yields nullptr,
// and property_entry_current then drops the entry.
const std::string* property_key(const SecondaryIndexManifestEntry& d) {
  if (const auto* n = std::get_if<SecondaryIndexTarget::NodeProperty>(&d.target.target)) return &n->prop_key;
  if (const auto* e = std::get_if<SecondaryIndexTarget::EdgeProperty>(&d.target.target)) return &e->prop_key;
  return nullptr;
}

// An entry of another index stays only while a Ready declaration still describes it exactly: an entry
// kept for a declaration the reader does not list would make the whole sidecar fail its checks.
template <class Entry>
bool property_entry_current(const Entry& e, SecondaryIndexKind kind,
                            std::span<const SecondaryIndexManifestEntry> declarations) {
  const SecondaryIndexManifestEntry* d = ready_declaration(declarations, e.index_id);
  // An entry is also dropped when its index's sidecar was absent at build time, or when the
  // declaration's kind differs, such as an equality entry under a range declaration.
  if (d == nullptr || d->kind != kind || !e.sidecar_present_at_build) return false;
  const std::string* key = property_key(*d);
  // For example, an equality entry for label 3 and key "age" is dropped once the Ready declaration
  // with its id targets label 4.
  return key != nullptr && d->target.label_id() == e.target_label_id && *key == e.prop_key;
}

bool compound_entry_current(const CompoundIndexPlannerStats& c,
                            std::span<const SecondaryIndexManifestEntry> declarations) {
  const SecondaryIndexManifestEntry* d = ready_declaration(declarations, c.index_id);
  // Compound entries survive only with Available coverage and a field-index declaration. After
  // that, kind is compared by numeric value, target by variant index against the enum value, and
  // then label, field count and declaration fingerprint.
  if (d == nullptr || c.coverage != DeclaredIndexRuntimeCoverageState::Available || !d->target.is_field_index()) {
    return false;
  }
  return static_cast<std::uint8_t>(d->kind) == static_cast<std::uint8_t>(c.kind) &&
         d->target.target.index() == static_cast<std::size_t>(c.target) && d->target.label_id() == c.target_label_id &&
         d->target.field_list().size() == c.field_count &&
         secondary_index_declaration_fingerprint(*d) == c.field_fingerprint;
}

}  // namespace

Result<std::optional<std::vector<std::uint8_t>>> segment_planner_stats_view(
    const SegmentReader& segment, std::span<const std::uint8_t> existing_sidecar,
    std::span<const SecondaryIndexManifestEntry> declarations, const SecondaryIndexManifestEntry& refreshed,
    PlannerStatsIndexEntry new_stats) {
  SegmentPlannerStatsV1 stats;
  // The sidecar is read against this segment's own id and counts. Any outcome other than Loaded,
  // whether there is no sidecar or it fails a check, falls back to deriving from metadata.
  PlannerStatsReadOutcome base =
      planner_stats_sidecar_read(existing_sidecar, segment.segment_id(), segment.node_count(), segment.edge_count());
  if (base.state == PlannerStatsReadOutcome::State::Loaded) {
    stats = *base.stats;
  } else {
    auto derived = derive_from_metadata(segment);
    if (!derived) return fail(std::move(derived.error()));
    stats = std::move(*derived);
  }

  const std::uint64_t refreshed_id = refreshed.index_id;
  // The refreshed index's old entry goes even when it is still current. The new one is appended
  // below, and if new_stats holds monostate the index ends up with no entry.
  std::erase_if(stats.equality_index_stats, [&](const EqualityIndexPlannerStats& e) {
    return e.index_id == refreshed_id || !property_entry_current(e, SecondaryIndexKind::Equality, declarations);
  });
  std::erase_if(stats.range_index_stats, [&](const RangeIndexPlannerStats& r) {
    return r.index_id == refreshed_id || !property_entry_current(r, SecondaryIndexKind::Range, declarations);
  });
  std::erase_if(stats.compound_index_stats, [&](const CompoundIndexPlannerStats& c) {
    return c.index_id == refreshed_id || !compound_entry_current(c, declarations);
  });
  if (auto* e = std::get_if<EqualityIndexPlannerStats>(&new_stats)) stats.equality_index_stats.push_back(std::move(*e));
  if (auto* r = std::get_if<RangeIndexPlannerStats>(&new_stats)) stats.range_index_stats.push_back(std::move(*r));
  if (auto* c = std::get_if<CompoundIndexPlannerStats>(&new_stats)) stats.compound_index_stats.push_back(std::move(*c));
  // The appends leave the new entry last, so sorting by id restores id order; stable_sort keeps
  // entries with equal ids in their existing order.
  const auto by_id = [](const auto& a, const auto& b) { return a.index_id < b.index_id; };
  std::stable_sort(stats.equality_index_stats.begin(), stats.equality_index_stats.end(), by_id);
  std::stable_sort(stats.range_index_stats.begin(), stats.range_index_stats.end(), by_id);
  std::stable_sort(stats.compound_index_stats.begin(), stats.compound_index_stats.end(),
                   [](const auto& a, const auto& b) {
                     // Compound entries are ordered by (index id, kind).
                     return a.index_id != b.index_id ? a.index_id < b.index_id : a.kind < b.kind;
                   });

  // The declared-index list is rebuilt from the current Ready declarations, not kept from the old
  // sidecar. It is sorted by id before hashing, so the hash sees the same order whatever order the
  // declarations came in.
  stats.declared_indexes = ready_declared_index_fingerprints(declarations);
  std::stable_sort(stats.declared_indexes.begin(), stats.declared_indexes.end(),
                   [](const auto& a, const auto& b) { return a.index_id < b.index_id; });
  stats.declaration_fingerprint = declared_index_fingerprints_hash(stats.declared_indexes);
  stats.build_kind = PlannerStatsBuildKind::SecondaryIndexRefresh;
  // A record derived from metadata always has incomplete general statistics and so always ends up
  // truncated. A loaded one keeps its flag unless its own general statistics were incomplete.
  stats.truncated = stats.truncated || !stats.general_property_stats_complete;

  // Never write what the reader would refuse (an index entry whose postings exceed its label's count,
  // say): the segment then keeps its current statistics.
  if (planner_stats_validate(stats, segment.segment_id(), segment.node_count(), segment.edge_count())) {
    // planner_stats_validate yields a message only on refusal. That message is dropped, and the
    // caller gets nullopt rather than an error.
    return std::optional<std::vector<std::uint8_t>>{};
  }
  // The encoder may trim the record, or return nullopt when even the fully trimmed bytes exceed
  // the hard cap.
  return planner_stats_sidecar_encode(std::move(stats));
}

}  // namespace velvaroot
