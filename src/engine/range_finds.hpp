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
#include <string_view>
#include <vector>

#include "common/engine_error.hpp"
#include "common/property_value.hpp"
#include "common/property_value_semantics.hpp"
#include "common/records.hpp"
#include "engine/property_finds.hpp"
#include "engine/read_view.hpp"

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
