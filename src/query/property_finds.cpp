/*
 * Answers property equality finds by trying the index road first and falling back to a batched
 * label scan. The scan opens a merged label scan after the page cursor and gathers candidate ids
 * into batches. Each batch goes to the filter, which projects only the searched property from the
 * newest records. The filter keeps ids that still carry the label, are not hidden by the view's
 * prune policies and hold a semantically equal value, and it stops once the target count is
 * reached. The unpaged scan collects every match; the paged one takes its target and batch size
 * from the page request and cuts the page from the gathered ids.
 */
#include "query/property_finds.hpp"

#include <algorithm>
#include <utility>

#include "common/property_value_semantics.hpp"
#include "engine/read/label_scans.hpp"
#include "engine/read/paged_reads.hpp"
#include "engine/read/source_list.hpp"

namespace velvaroot {

Result<bool> filter_node_batch_by_property(const ReadView& view, SeqNo read_seq, LabelId label,
                                           std::span<const NodeId> batch,
                                           std::span<const CompiledPrunePolicy> policies, std::string_view prop_key,
                                           const PropValue& value, std::vector<NodeId>& out, std::uint64_t target) {
  // A full `out` needs no read; this is checked before the empty batch, so a full `out` answers
  // true even when the batch is empty.
  if (out.size() >= target) return true;
  // An empty batch cannot add an id, so it cannot reach the target and no projection is read.
  if (batch.empty()) return false;
  // Only the searched property is decoded: labels, weight and updated_at come with every projected node.
  NodeRecordProjection projection;
  projection.props = PropertyProjection::keys({std::string(prop_key)});
  // The loop below reads record i as the record of batch[i], so it relies on the projection
  // answering in batch order.
  auto records = SourceList::of_view(view, read_seq).project_nodes_by_ids(batch, projection);
  if (!records) return fail(std::move(records.error()));
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto& record = (*records)[i];
    // The newest record decides, not the scan's membership: a missing record, or one that no
    // longer carries the label, is skipped.
    if (!record || !record->labels.contains(label)) continue;
    // Policies are consulted only when any exist; a match means the node is hidden, so it is
    // dropped before it can count towards the target.
    if (!policies.empty() && prune_policies_match_node(policies, record->labels, record->updated_at, record->weight)) {
      continue;
    }
    const PropValue* stored = record->props.find(prop_key);
    // Semantic equality means a stored UInt 1 matches a searched Int 1 or Float 1.0.
    if (stored == nullptr || !prop_value_semantic_eq(*stored, value)) continue;
    out.push_back(batch[i]);
    // Stopping here leaves the rest of the batch unchecked; the caller ends the scan on true.
    if (out.size() >= target) return true;
  }
  // False means the whole batch was checked without reaching the target.
  return false;
}

namespace {

// The label's candidates after `after`, filtered in batches of `batch_size` until `out` holds `target`.
Status scan_property_matches(const ReadView& view, SeqNo read_seq, LabelId label, std::string_view prop_key,
                             const PropValue& value, std::optional<NodeId> after, std::uint64_t target,
                             std::uint64_t batch_size, std::vector<NodeId>& out) {
  // Compiled once per scan and shared by every batch.
  const std::vector<CompiledPrunePolicy> policies = compile_view_prune_policies(view);
  const LabelId labels[] = {label};
  // With a page cursor the scan resumes after `after`; with nullopt it starts at the label's first
  // id.
  auto scan = MergedLabelScan::open(view, read_seq, labels, after);
  if (!scan) return fail(std::move(scan.error()));
  std::vector<NodeId> batch;
  // The reservation is capped, so a large batch size reserves at most 4096 ids up front.
  batch.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(batch_size, 4096)));
  for (;;) {
    auto id = scan->next();
    if (!id) return fail(std::move(id.error()));
    // An empty optional marks the end of the scan; only a present id joins the batch.
    if (*id) batch.push_back(**id);
    // A batch is filtered when full, or at the end if it holds leftovers. For example, with
    // batch_size 3 and 7 ids, batches of 3, 3 and 1 are filtered, the last one on the end marker.
    if (batch.size() >= batch_size || (!*id && !batch.empty())) {
      auto reached =
          filter_node_batch_by_property(view, read_seq, label, batch, policies, prop_key, value, out, target);
      if (!reached) return fail(std::move(reached.error()));
      // Target reached: no further ids are read from the scan.
      if (*reached) return {};
      batch.clear();
    }
    // End of the scan, after the final partial batch was filtered.
    if (!*id) return {};
  }
}

}  // namespace

Result<std::vector<NodeId>> scan_nodes_by_property(const ReadView& view, SeqNo read_seq, LabelId label,
                                                   std::string_view prop_key, const PropValue& value) {
  std::vector<NodeId> out;
  // UINT64_MAX as the target never stops early, so every match of the label is collected.
  if (auto scanned =
          scan_property_matches(view, read_seq, label, prop_key, value, std::nullopt, UINT64_MAX, kVerifyBatch, out);
      !scanned) {
    return fail(std::move(scanned.error()));
  }
  return out;
}

Result<IdPage> scan_nodes_by_property_paged(const ReadView& view, SeqNo read_seq, LabelId label,
                                            std::string_view prop_key, const PropValue& value,
                                            const IdPageRequest& page) {
  // The sizing supplies how many matches to gather and how many candidates to filter at a time.
  const PageScanSizing sizing = page_scan_sizing(page);
  std::vector<NodeId> out;
  // A page without a bound reserves from 0, leaving growth to push_back.
  out.reserve(bounded_reserve(page.bound().value_or(0)));
  if (auto scanned =
          scan_property_matches(view, read_seq, label, prop_key, value, page.after, sizing.target, sizing.batch, out);
      !scanned) {
    return fail(std::move(scanned.error()));
  }
  // The gathered ids are cut to the requested page here.
  return cut_page(std::move(out), page);
}

Result<PropertyFindResult> find_nodes_by_property(const ReadView& view, SeqNo read_seq,
                                                  const EqualityFindRequest& request) {
  PropertyFindResult result;
  // The index road comes first; a read error there fails the find without a scan.
  auto indexed = equality_index_road(view, read_seq, request);
  if (!indexed) return fail(std::move(indexed.error()));
  // An answered page is returned as it is, with any notice the road gave.
  if (indexed->kind == EqualityIndexAnswer::Kind::Answered) {
    result.page = std::move(indexed->page);
    result.notice = std::move(indexed->notice);
    return result;
  }
  // Both NotCovered and Unusable fall back to the scan road.
  auto scanned = scan_nodes_by_property_paged(view, read_seq, request.label, request.prop_key, *request.value,
                                              request.page);
  // A notice of an unusable index is reported only after the scan that replaced it succeeded.
  if (!scanned) return fail(std::move(scanned.error()));
  result.page = std::move(*scanned);
  // Only an Unusable answer carries its notice on; NotCovered gives none.
  if (indexed->kind == EqualityIndexAnswer::Kind::Unusable) result.notice = std::move(indexed->notice);
  return result;
}

}  // namespace velvaroot
