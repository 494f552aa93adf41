/*
 * Serves a label's node ids, or their records, one page at a time after page.after.
 * page_scan_sizing asks the verified label scan for one id past the limit, and cut_page trims to
 * the limit, using that extra id to set has_more. node_ids_by_labels_paged adds prune filtering
 * through repeated inner pages. get_nodes_by_labels_paged loads the page's records.
 */
#include "engine/read/paged_reads.hpp"

#include <utility>

#include "engine/read/label_scans.hpp"
#include "engine/read/read_pruning.hpp"
#include "engine/read/source_list.hpp"

namespace velvaroot {

PageScanSizing page_scan_sizing(const IdPageRequest& page) noexcept {
  PageScanSizing sizing;
  if (auto limit = page.bound()) {
    // Limit 10 gives target 11 and batch 44; saturation keeps a limit of UINT64_MAX from wrapping.
    sizing.target = saturating_add_u64(*limit, 1);
    sizing.batch = saturating_mul_u64(4, sizing.target);
  }
  return sizing;
}

IdPage cut_page(std::vector<std::uint64_t>&& ids, const IdPageRequest& page) {
  IdPage out;
  out.ids = std::move(ids);
  // With 11 ids and limit 10, ten are kept, has_more is set and last_id is the tenth id, the next
  // resume point.
  if (auto limit = page.bound(); limit && out.ids.size() > *limit) {
    out.ids.resize(static_cast<std::size_t>(*limit));
    out.has_more = true;
    out.last_id = out.ids.back();
  }
  return out;
}

Result<IdPage> node_ids_with_label_page(const ReadView& view, SeqNo read_seq, LabelId label,
                                        const IdPageRequest& page) {
  auto labels = NodeLabelSet::from_ids(std::span<const LabelId>(&label, 1));
  if (!labels) return fail(std::move(labels.error()));
  const PageScanSizing sizing = page_scan_sizing(page);
  std::vector<NodeId> ids;
  ids.reserve(bounded_reserve(page.bound().value_or(0)));
  const LabelId scan_labels[] = {label};
  if (auto scanned = scan_verified_node_ids(view, read_seq, scan_labels,
                                            ResolvedNodeLabelFilter::of_labels(LabelFilterMode::All, *labels), {},
                                            page.after, sizing.target, sizing.batch, ids);
      !scanned) {
    return fail(std::move(scanned.error()));
  }
  return cut_page(std::move(ids), page);
}

Result<IdPage> node_ids_by_labels_paged(const ReadView& view, SeqNo read_seq, LabelId label,
                                        const IdPageRequest& page) {
  const bool pruning = !view.sources().prune_policies.empty();
  const std::optional<std::uint64_t> limit = page.bound();
  // Without pruning, or without a limit, one plain page is read and then filtered once.
  if (!pruning || !limit) {
    auto inner = node_ids_with_label_page(view, read_seq, label, page);
    if (!inner || !pruning) return inner;
    auto hidden = prune_hidden_node_ids(view, read_seq, inner->ids);
    if (!hidden) return fail(std::move(hidden.error()));
    std::erase_if(inner->ids, [&](NodeId id) { return hidden->contains(id); });
    return inner;
  }
  IdPage out;
  out.ids.reserve(bounded_reserve(*limit));
  // Inner pages of four times the limit leave room for hidden ids, so one round usually fills the
  // page.
  IdPageRequest inner_page{saturating_mul_u64(4, *limit), page.after};
  for (;;) {
    auto inner = node_ids_with_label_page(view, read_seq, label, inner_page);
    if (!inner) return fail(std::move(inner.error()));
    auto hidden = prune_hidden_node_ids(view, read_seq, inner->ids);
    if (!hidden) return fail(std::move(hidden.error()));
    for (NodeId id : inner->ids) {
      if (hidden->contains(id)) continue;
      out.ids.push_back(id);
      // has_more is set whenever the page fills, even if no visible id follows.
      if (out.ids.size() >= *limit) {
        out.has_more = true;
        out.last_id = id;
        return out;
      }
    }
    if (!inner->has_more) return out;
    // The next inner page resumes strictly after the last id of this one.
    inner_page.after = inner->last_id;
  }
}

Result<NodeRecordPage> get_nodes_by_labels_paged(const ReadView& view, SeqNo read_seq, LabelId label,
                                                 const IdPageRequest& page) {
  auto ids = node_ids_by_labels_paged(view, read_seq, label, page);
  if (!ids) return fail(std::move(ids.error()));
  auto records = SourceList::of_view(view, read_seq).nodes_by_ids(ids->ids);
  if (!records) return fail(std::move(records.error()));
  NodeRecordPage out;
  out.has_more = ids->has_more;
  out.last_id = ids->last_id;
  out.records.reserve(records->size());
  for (auto& record : *records) {
    // Ids with no record are dropped, so records may be fewer than ids. has_more and last_id still
    // come from the id page.
    if (record) out.records.push_back(std::move(*record));
  }
  return out;
}

}  // namespace velvaroot
