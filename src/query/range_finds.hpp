// Property range finds: the live nodes of a label whose property holds a number (Int, UInt or finite Float,
// compared by exact value across kinds) within a range, ordered by value and then node id, paged by a
// (value, node id) cursor.
//
// The index road (range_index_road, supplied by the secondary-index layer) answers when a Ready range
// declaration covers (label, prop_key); otherwise, or when it reports the index unusable, the find scans the
// label. The scan reads every candidate of the label but keeps at most limit + 1 matches in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <queue>
#include <string_view>
#include <vector>

#include "common/engine_error.hpp"
#include "common/numeric_range_key.hpp"
#include "common/property_value.hpp"
#include "common/property_value_semantics.hpp"
#include "common/records.hpp"
#include "query/property_finds.hpp"
#include "engine/read/read_pruning.hpp"
#include "engine/read/read_view.hpp"

namespace velvaroot {

// The last (value, node id) pair a page returned; the next page holds only pairs strictly after it.
struct PropertyRangeCursor {
  PropValue value;
  NodeId node_id = 0;
  friend bool operator==(const PropertyRangeCursor&, const PropertyRangeCursor&) = default;
};

// `limit` absent or 0 means no limit.
struct RangePageRequest {
  std::optional<std::uint64_t> limit;
  std::optional<PropertyRangeCursor> after;
};

struct RangePage {
  std::vector<NodeId> ids;
  // Present exactly when another match follows the page: the pair of its last id.
  std::optional<PropertyRangeCursor> next_cursor;
};

struct RangeFindRequest {
  LabelId label = 0;
  std::string_view prop_key;
  std::optional<RangeBound> lower;
  std::optional<RangeBound> upper;
  RangePageRequest page;
};

// The matches a range find's page needs, from candidate records offered one by one. A record matches when it
// is under the request's label, not matched by a prune policy of the view, and holds a number inside the
// bounds strictly after the cursor. At most limit + 1 matches are held (the smallest by sort key, then
// id), so memory is bounded by the page however many candidates there are. The scan road and the index
// road both cut their pages here, so for the same matches they return the same page.
class RangePageCollector {
 public:
  RangePageCollector(const ReadView& view, const RangeFindRequest& request);

  void offer(NodeId id, const NodeLabelSet& labels, std::int64_t updated_at, float weight, const PropMap& props);
  // The page, in (value, id) order; the collector is empty afterwards.
  RangePage take_page();

 private:
  struct Match {
    NumericRangeSortKey key;
    NodeId id = 0;
    PropValue value;
  };
  struct MatchLess {
    bool operator()(const Match& a, const Match& b) const noexcept {
      return a.key != b.key ? a.key < b.key : a.id < b.id;
    }
  };

  const RangeFindRequest& request_;
  std::vector<CompiledPrunePolicy> policies_;
  // 0: no limit.
  std::uint64_t limit_ = 0;
  std::uint64_t keep_ = 0;
  // A max-heap of the smallest `keep_` matches.
  std::priority_queue<Match, std::vector<Match>, MatchLess> best_;
};

struct RangeIndexAnswer {
  enum class Kind : std::uint8_t { NotCovered, Answered, Unusable };
  Kind kind = Kind::NotCovered;
  RangePage page;
  std::optional<IndexRoadNotice> notice;
};

// The index road's entry: NotCovered unless a Ready range declaration covers the request, and then exactly
// the scan road's page. Called only with checked, non-empty bounds.
Result<RangeIndexAnswer> range_index_road(const ReadView& view, SeqNo read_seq, const RangeFindRequest& request);

// Checks the bounds and the cursor value: at least one bound ("range query requires at least one finite
// numeric bound"), each a finite number ("range bound must be a finite numeric scalar", "non-finite float is
// not valid for numeric range bounds"); all InvalidOperation. Answers whether the range is empty by its
// bounds (lower above upper, or equal with either side excluded).
Result<bool> normalize_numeric_range(const std::optional<RangeBound>& lower, const std::optional<RangeBound>& upper,
                                     const PropValue* cursor_value);

struct RangeFindResult {
  RangePage page;
  std::optional<IndexRoadNotice> notice;
};

Result<RangeFindResult> find_nodes_range(const ReadView& view, SeqNo read_seq, const RangeFindRequest& request);

// The scan road (bounds already checked).
Result<RangePage> scan_nodes_in_range(const ReadView& view, SeqNo read_seq, const RangeFindRequest& request);

}  // namespace velvaroot
