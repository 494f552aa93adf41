/*
 * Answers range lookups over a segment's edge time and weight indexes by walking label runs. Each
 * payload-level function plugs its index's range, run-end and entry readers into one shared walk,
 * which appends edge ids to the caller's vector until the limit is reached. The segment-level
 * functions pick the component and run the payload-level walk over its entries. On a read error
 * they mark the component corrupt with the error text and return false.
 */
#include "segment/edge_field_index_lookups.hpp"

#include <algorithm>

#include "segment/index_component_readers.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

namespace {

// Walks the label's run, or every run in turn, appending the ids of the in-bounds positions. `run(label)`
// gives a label's in-bounds positions, `label_end(label)` the end of its run, `entry(i)` the (label, id) of
// position i. The walk advances at least one position a run, so damaged ordering cannot loop.
template <class Run, class LabelEnd, class Entry>
Status ids_over_runs(std::uint64_t n, std::optional<LabelId> label, std::uint64_t limit,
                     std::vector<std::uint64_t>& out, Run run, LabelEnd label_end, Entry entry) {
  // Appends the ids of label l's in-bounds positions. False means out reached limit partway
  // through the run and the walk must stop; true means the run was used up. With limit 5, out
  // holding 3 and a run of positions 10 to 20, it appends the ids at 10 and 11, then returns false
  // at 12.
  auto take = [&](LabelId l) -> Result<bool> {
    auto in = run(l);
    if (!in) return fail(std::move(in.error()));
    for (std::uint64_t i = in->first; i < in->last; ++i) {
      if (out.size() >= limit) return false;
      auto e = entry(i);
      if (!e) return fail(std::move(e.error()));
      out.push_back(e->second);
    }
    return true;
  };
  if (n == 0 || out.size() >= limit) return {};
  // A given label reads only its own run, so whether the limit cut that run short does not matter
  // here.
  if (label) {
    auto more = take(*label);
    if (!more) return fail(std::move(more.error()));
    return {};
  }
  // Without a label, each run's label is read from its first position, and the walk then jumps to
  // that run's end.
  std::uint64_t pos = 0;
  while (pos < n) {
    auto first = entry(pos);
    if (!first) return fail(std::move(first.error()));
    auto end = label_end(first->first);
    if (!end) return fail(std::move(end.error()));
    auto more = take(first->first);
    if (!more) return fail(std::move(more.error()));
    if (!*more) return {};
    // If the reported end is not past pos, as damaged data could give, pos + 1 still moves the
    // walk forward; for example, end 7 at pos 9 gives 10.
    pos = std::max(*end, pos + 1);
  }
  return {};
}

}  // namespace

Status edge_time_index_ids(PayloadBytes payload, std::uint64_t n, std::optional<LabelId> label,
                           const RangeBoundFlags<std::int64_t>& bounds, std::uint64_t limit,
                           std::vector<std::uint64_t>& out) {
  return ids_over_runs(
      n, label, limit, out, [&](LabelId l) { return time_index_label_range(payload, n, l, bounds); },
      [&](LabelId l) { return edge_time_index_label_end(payload, n, l); },
      [&](std::uint64_t i) -> Result<std::pair<LabelId, std::uint64_t>> {
        auto e = time_index_entry_at(payload, i);
        if (!e) return fail(std::move(e.error()));
        return std::pair{e->label_id, e->id};
      });
}

Status edge_weight_index_ids(PayloadBytes payload, std::uint64_t n, std::optional<LabelId> label,
                             const RangeBoundFlags<float>& bounds, std::uint64_t limit,
                             std::vector<std::uint64_t>& out) {
  return ids_over_runs(
      n, label, limit, out, [&](LabelId l) { return weight_index_label_range(payload, n, l, bounds); },
      [&](LabelId l) { return edge_weight_index_label_end(payload, n, l); },
      [&](std::uint64_t i) -> Result<std::pair<LabelId, std::uint64_t>> {
        auto e = edge_weight_index_entry_at(payload, i);
        if (!e) return fail(std::move(e.error()));
        return std::pair{e->label_id, e->edge_id};
      });
}

bool segment_edge_time_index_ids(const SegmentReader& segment, std::string_view name, std::optional<LabelId> label,
                                 const RangeBoundFlags<std::int64_t>& bounds, std::uint64_t limit,
                                 std::vector<EdgeId>& out) {
  if (!segment.segment_has_edge_time_index(name)) return false;
  // This is dereferenced only after segment_has_edge_time_index has accepted the name.
  const ComponentKind kind = *edge_time_index_kind(name);
  const SegmentReader::CountedTable& table = *segment.edge_field_index(kind);
  if (Status read = edge_time_index_ids(table.payload.bytes(), table.entry_count, label, bounds, limit, out); !read) {
    segment.mark_component_corrupt(kind, read.error().display());
    return false;
  }
  return true;
}

bool segment_edge_weight_index_ids(const SegmentReader& segment, std::optional<LabelId> label,
                                   const RangeBoundFlags<float>& bounds, std::uint64_t limit,
                                   std::vector<EdgeId>& out) {
  const ComponentKind kind = ComponentVariant::EdgeWeightIndex;
  const std::optional<SegmentReader::CountedTable>& table = segment.edge_field_index(kind);
  // Here usability is checked directly: the table must be present and its cached state available.
  if (!table || !segment.cached_component_state(kind).is_available()) return false;
  if (Status read = edge_weight_index_ids(table->payload.bytes(), table->entry_count, label, bounds, limit, out);
      !read) {
    segment.mark_component_corrupt(kind, read.error().display());
    return false;
  }
  return true;
}

}  // namespace velvaroot
