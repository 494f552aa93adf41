// The values behind the page results of the paged reads and the records in their pages: IdPageResult,
// NodePageResult, EdgePageResult, NeighborPageResult with NeighborEntry, TraversalPageResult with
// TraversalHit, and PropertyRangePageResult.
//
// A page holds its items and the position the next page continues from; no next position means the page
// is the last one. Reading `items` or `next_cursor` never consumes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/id_array.hpp"
#include "results/range_cursors.hpp"
#include "results/record_views.hpp"

namespace velvaroot::py {

struct NeighborEntryValue {
  std::uint64_t node_id = 0;
  std::uint64_t edge_id = 0;
  std::string label;
  double weight = 0.0;
  std::int64_t valid_from = 0;
  std::int64_t valid_to = 0;
};

struct TraversalHitValue {
  std::uint64_t node_id = 0;
  std::uint32_t depth = 0;
  // None for a start node, which no edge led to.
  std::optional<std::uint64_t> via_edge_id;
  // None when the traversal computed no scores.
  std::optional<double> score;
};

// The items of an id page are shared with every IdArray its `items` hands out.
struct IdPageResultValue {
  IdBuffer items = make_id_buffer({});
  std::optional<std::uint64_t> next_cursor;
};

struct NodePageResultValue {
  std::vector<NodeViewValue> items;
  std::optional<std::uint64_t> next_cursor;
};

struct EdgePageResultValue {
  std::vector<EdgeViewValue> items;
  std::optional<std::uint64_t> next_cursor;
};

struct NeighborPageResultValue {
  std::vector<NeighborEntryValue> items;
  std::optional<std::uint64_t> next_cursor;
};

struct TraversalPageResultValue {
  std::vector<TraversalHitValue> items;
  std::optional<TraversalCursorValue> next_cursor;
};

struct PropertyRangePageResultValue {
  IdBuffer items = make_id_buffer({});
  std::optional<PropertyRangeCursorValue> next_cursor;
};

}  // namespace velvaroot::py
