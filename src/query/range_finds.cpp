/*
 * Runs numeric range finds over the nodes of one label. find_nodes_range first validates the
 * bounds and any cursor value through normalize_numeric_range, and a range that is empty by its
 * bounds returns at once. Otherwise it asks range_index_road, and falls back to
 * scan_nodes_in_range when the index does not answer. The scan streams the label's node ids in
 * batches, projects only the requested property, and offers each record to a RangePageCollector.
 * The collector's bounded max-heap keeps limit + 1 matches, and take_page uses the extra match to
 * decide whether a next cursor exists.
 */
#include "query/range_finds.hpp"

#include <algorithm>
#include <cmath>
#include <queue>
#include <utility>

#include "common/numeric_range_key.hpp"
#include "engine/read/label_scans.hpp"
#include "engine/read/source_list.hpp"

namespace velvaroot {

namespace {

// Floats are tested on their own so that a NaN or an infinity gets its own message. Every other
// kind must pass prop_value_is_finite_number.
Status check_range_value(const PropValue& value) {
  if (value.kind() == PropKind::Float) {
    if (!std::isfinite(value.as_float())) {
      return fail(EngineError::invalid_operation("non-finite float is not valid for numeric range bounds"));
    }
    return {};
  }
  if (!prop_value_is_finite_number(value)) {
    return fail(EngineError::invalid_operation("range bound must be a finite numeric scalar"));
  }
  return {};
}

// True when (value, id) sorts strictly after the cursor: values are compared numerically across
// kinds, and node id breaks ties. For cursor (5, 12), (5, 13) passes, while (5, 12) and (4, 99) do
// not. With no cursor, every pair passes.
bool after_cursor(const PropValue& value, NodeId id, const std::optional<PropertyRangeCursor>& cursor) {
  if (!cursor) return true;
  const auto order = prop_value_numeric_cmp(value, cursor->value);
  // A value with no numeric order against the cursor counts as not after, so the match is dropped.
  if (!order) return false;
  if (*order != std::strong_ordering::equal) return *order == std::strong_ordering::greater;
  return id > cursor->node_id;
}

}  // namespace

// keep_ is limit + 1 so take_page can tell whether another match follows. The saturating add stops
// a limit of UINT64_MAX from wrapping to 0, and a missing or zero limit keeps everything.
RangePageCollector::RangePageCollector(const ReadView& view, const RangeFindRequest& request)
    : request_(request),
      policies_(compile_view_prune_policies(view)),
      limit_(request.page.limit.value_or(0)),
      keep_(limit_ != 0 ? saturating_add_u64(limit_, 1) : UINT64_MAX) {}

void RangePageCollector::offer(NodeId id, const NodeLabelSet& labels, std::int64_t updated_at, float weight,
                               const PropMap& props) {
  if (!labels.contains(request_.label)) return;
  // A node matched by a prune policy of the view is excluded, like a node outside the label.
  if (!policies_.empty() && prune_policies_match_node(policies_, labels, updated_at, weight)) return;
  const PropValue* value = props.find(request_.prop_key);
  if (value == nullptr) return;
  const std::optional<bool> inside = prop_value_numeric_in_range(*value, request_.lower, request_.upper);
  // An absent answer (not comparable) counts as outside the range.
  if (!inside || !*inside) return;
  if (!after_cursor(*value, id, request_.page.after)) return;
  const auto key = NumericRangeSortKey::encode(*value);
  if (!key) return;
  // Pushing and then popping the top removes the largest (key, id), so the heap holds the keep_
  // smallest seen so far. With limit 2 (keep 3), offering keys 9, 4, 7, 1 leaves 1, 4, 7.
  best_.push(Match{*key, id, *value});
  if (best_.size() > keep_) best_.pop();
}

RangePage RangePageCollector::take_page() {
  std::vector<Match> matches;
  matches.reserve(best_.size());
  while (!best_.empty()) {
    // top() returns a const reference; the cast allows a move because the element is popped right
    // after.
    matches.push_back(std::move(const_cast<Match&>(best_.top())));
    best_.pop();
  }
  // The max-heap yields the largest first, so reversing gives ascending (key, id) order.
  std::reverse(matches.begin(), matches.end());

  RangePage page;
  std::size_t count = matches.size();
  // Holding more than limit matches proves at least one follows. With limit 2 and matches 1, 4, 7,
  // the page holds the ids of 1 and 4, and the cursor is the (value, id) of 4.
  if (limit_ != 0 && matches.size() > limit_) {
    count = static_cast<std::size_t>(limit_);
    page.next_cursor = PropertyRangeCursor{matches[count - 1].value, matches[count - 1].id};
  }
  page.ids.reserve(count);
  for (std::size_t i = 0; i < count; ++i) page.ids.push_back(matches[i].id);
  return page;
}

// Returns true when the range is empty by its bounds. It also checks the cursor value, so a bad
// cursor fails like a bad bound.
Result<bool> normalize_numeric_range(const std::optional<RangeBound>& lower, const std::optional<RangeBound>& upper,
                                     const PropValue* cursor_value) {
  if (!lower && !upper) {
    return fail(EngineError::invalid_operation("range query requires at least one finite numeric bound"));
  }
  for (const auto* bound : {&lower, &upper}) {
    if (*bound) {
      if (auto checked = check_range_value((*bound)->value); !checked) return fail(std::move(checked.error()));
    }
  }
  if (cursor_value != nullptr) {
    if (auto checked = check_range_value(*cursor_value); !checked) return fail(std::move(checked.error()));
  }
  if (lower && upper) {
    const auto order = prop_value_numeric_cmp(lower->value, upper->value);
    // Lower above upper is empty. When the bounds cannot be compared, the range is not reported
    // empty here.
    if (order && *order == std::strong_ordering::greater) return true;
    // Equal bounds with either side excluded are empty, e.g. lower 3 included and upper 3
    // excluded.
    if (order && *order == std::strong_ordering::equal && (!lower->is_included() || !upper->is_included())) {
      return true;
    }
  }
  return false;
}

Result<RangePage> scan_nodes_in_range(const ReadView& view, SeqNo read_seq, const RangeFindRequest& request) {
  // The whole label is read, but memory stays bounded by the page, never by the label.
  RangePageCollector collector(view, request);

  const LabelId labels[] = {request.label};
  auto scan = MergedLabelScan::open(view, read_seq, labels);
  if (!scan) return fail(std::move(scan.error()));
  const SourceList list = SourceList::of_view(view, read_seq);
  NodeRecordProjection projection;
  // Only the requested property is loaded; offer reads nothing else from props.
  projection.props = PropertyProjection::keys({std::string(request.prop_key)});
  std::vector<NodeId> batch;
  batch.reserve(kVerifyBatch);
  for (;;) {
    auto id = scan->next();
    if (!id) return fail(std::move(id.error()));
    // next() yields an empty optional at the end of the scan; only real ids join the batch.
    if (*id) batch.push_back(**id);
    // The batch is flushed when it is full, or at the end when ids are left over. The records line
    // up with the batch by position, and a missing record is skipped.
    if (batch.size() >= kVerifyBatch || (!*id && !batch.empty())) {
      auto records = list.project_nodes_by_ids(batch, projection);
      if (!records) return fail(std::move(records.error()));
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const auto& record = (*records)[i];
        if (record) collector.offer(batch[i], record->labels, record->updated_at, record->weight, record->props);
      }
      batch.clear();
    }
    // The loop stops only after the final flush above.
    if (!*id) break;
  }

  return collector.take_page();
}

Result<RangeFindResult> find_nodes_range(const ReadView& view, SeqNo read_seq, const RangeFindRequest& request) {
  const PropValue* cursor_value = request.page.after ? &request.page.after->value : nullptr;
  auto empty = normalize_numeric_range(request.lower, request.upper, cursor_value);
  if (!empty) return fail(std::move(empty.error()));
  RangeFindResult result;
  // An empty range returns an empty page without touching the index or the scan.
  if (*empty) return result;
  auto indexed = range_index_road(view, read_seq, request);
  if (!indexed) return fail(std::move(indexed.error()));
  if (indexed->kind == RangeIndexAnswer::Kind::Answered) {
    result.page = std::move(indexed->page);
    result.notice = std::move(indexed->notice);
    return result;
  }
  auto scanned = scan_nodes_in_range(view, read_seq, request);
  if (!scanned) return fail(std::move(scanned.error()));
  result.page = std::move(*scanned);
  // A notice is kept only when the index was Unusable; NotCovered falls back to the scan without
  // one.
  if (indexed->kind == RangeIndexAnswer::Kind::Unusable) result.notice = std::move(indexed->notice);
  return result;
}

}  // namespace velvaroot
