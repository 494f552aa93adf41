#include "engine/read/edge_label_scans.hpp"

#include <algorithm>
#include <utility>

#include "engine/read/edge_endpoints.hpp"
#include "engine/read/label_scans.hpp"
#include "engine/read/paged_reads.hpp"
#include "engine/read/source_list.hpp"
#include "memtable/memtable.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

namespace {

// The active memtable's ids (exact: it is the newest source) and one ascending list per older source.
struct EdgeLabelLists {
  std::vector<EdgeId> active;
  std::vector<std::vector<EdgeId>> older;
};

Result<EdgeLabelLists> edge_label_lists(const ReadView& view, SeqNo read_seq, LabelId label) {
  const PublishedReadSources& sources = view.sources();
  EdgeLabelLists lists;
  lists.active = sources.active_memtable->edge_ids_with_label_at(label, read_seq);
  lists.older.reserve(sources.frozen.size() + sources.segments.size());
  for (const FlushEpoch& epoch : sources.frozen) {
    lists.older.push_back(epoch.memtable->edge_ids_with_label_at(label, read_seq));
  }
  for (const auto& segment : sources.segments) {
    auto ids = segment->edge_label_ids_excluding(label, segment->deleted_edge_ids());
    if (!ids) return fail(std::move(ids.error()));
    lists.older.push_back(std::move(*ids));
  }
  return lists;
}

// Keeps, in order, the ids whose newest visible version carries `label` (the active memtable's listing is
// exact on that, so its ids skip the label test) and whose endpoints readers see.
Status keep_shown(const ReadView& view, SeqNo read_seq, LabelId label, const IdSet& active,
                  const EdgeEndpointFilter& endpoints, std::vector<EdgeId>& ids) {
  // Without a possible hidden endpoint the active memtable's ids need no lookup at all.
  std::vector<EdgeId> to_check;
  for (EdgeId id : ids) {
    if (endpoints.may_hide() || !active.contains(id)) to_check.push_back(id);
  }
  if (to_check.empty()) return {};
  IdSet wrong;
  const SourceList list = SourceList::of_view(view, read_seq);
  std::vector<NodeId> ends;
  for (std::size_t at = 0; at < to_check.size(); at += kVerifyBatch) {
    const std::size_t n = std::min<std::size_t>(kVerifyBatch, to_check.size() - at);
    const std::span<const EdgeId> batch(to_check.data() + at, n);
    auto metadata = list.edge_metadata_by_ids(batch);
    if (!metadata) return fail(std::move(metadata.error()));
    ends.clear();
    for (std::size_t i = 0; i < n; ++i) {
      const auto& slot = (*metadata)[i];
      if (!slot || (slot->label_id != label && !active.contains(batch[i]))) {
        wrong.insert(batch[i]);
        continue;
      }
      ends.push_back(slot->from);
      ends.push_back(slot->to);
    }
    auto hidden = endpoints.hidden_endpoints(ends);
    if (!hidden) return fail(std::move(hidden.error()));
    if (hidden->empty()) continue;
    for (std::size_t i = 0; i < n; ++i) {
      const auto& slot = (*metadata)[i];
      if (slot && (hidden->contains(slot->from) || hidden->contains(slot->to))) wrong.insert(batch[i]);
    }
  }
  if (!wrong.empty()) std::erase_if(ids, [&](EdgeId id) { return wrong.contains(id); });
  return {};
}

// The active memtable's deletions: ids no older listing may bring back. Deletions in older sources need no
// set of their own: every id an older source lists is checked against its newest version, which settles
// them exactly (a union of every source's tombstones would also drop an edge deleted in an old source and
// written again in a newer one).
IdSet deleted_in_active(const ReadView& view, SeqNo read_seq) {
  return view.sources().active_memtable->deleted_edge_ids_at(read_seq);
}

}  // namespace

Result<std::vector<EdgeId>> edge_ids_by_label(const ReadView& view, SeqNo read_seq, LabelId label) {
  auto lists = edge_label_lists(view, read_seq, label);
  if (!lists) return fail(std::move(lists.error()));
  const IdSet excluded = deleted_in_active(view, read_seq);
  std::vector<EdgeId> out;
  IdSet taken;
  for (EdgeId id : lists->active) {
    if (!excluded.contains(id) && taken.insert(id).second) out.push_back(id);
  }
  const IdSet active(lists->active.begin(), lists->active.end());
  for (const auto& older : lists->older) {
    for (EdgeId id : older) {
      if (!excluded.contains(id) && taken.insert(id).second) out.push_back(id);
    }
  }
  if (auto kept = keep_shown(view, read_seq, label, active, EdgeEndpointFilter(view, read_seq), out); !kept) {
    return fail(std::move(kept.error()));
  }
  return out;
}

Result<IdPage> edge_ids_by_label_paged(const ReadView& view, SeqNo read_seq, LabelId label,
                                       const IdPageRequest& page) {
  auto lists = edge_label_lists(view, read_seq, label);
  if (!lists) return fail(std::move(lists.error()));
  const IdSet excluded = deleted_in_active(view, read_seq);
  const IdSet active(lists->active.begin(), lists->active.end());
  const EdgeEndpointFilter endpoints(view, read_seq);
  const std::optional<std::uint64_t> limit = page.bound();
  if (!limit) {
    IdPage merged = merge_sorted_id_lists(lists->active, lists->older, excluded, page);
    if (auto kept = keep_shown(view, read_seq, label, active, endpoints, merged.ids); !kept) {
      return fail(std::move(kept.error()));
    }
    return merged;
  }
  // Passes over-fetch so that edges failing the label check rarely cost another pass; one verified edge
  // beyond the page proves that another page exists.
  const PageScanSizing sizing = page_scan_sizing(page);
  std::vector<EdgeId> out;
  out.reserve(bounded_reserve(*limit));
  IdPageRequest pass{sizing.batch, page.after};
  for (;;) {
    IdPage merged = merge_sorted_id_lists(lists->active, lists->older, excluded, pass);
    if (merged.ids.empty()) break;
    const EdgeId last_merged = merged.ids.back();
    if (auto kept = keep_shown(view, read_seq, label, active, endpoints, merged.ids); !kept) {
      return fail(std::move(kept.error()));
    }
    for (EdgeId id : merged.ids) {
      out.push_back(id);
      if (out.size() >= sizing.target) return cut_page(std::move(out), page);
    }
    if (!merged.has_more) break;
    pass.after = last_merged;
  }
  return cut_page(std::move(out), page);
}

Result<std::vector<EdgeRecord>> found_edge_records(const ReadView& view, SeqNo read_seq,
                                                   std::span<const EdgeId> ids) {
  auto records = SourceList::of_view(view, read_seq).edges_by_ids(ids);
  if (!records) return fail(std::move(records.error()));
  std::vector<EdgeRecord> out;
  out.reserve(records->size());
  for (auto& record : *records) {
    if (record) out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace velvaroot
