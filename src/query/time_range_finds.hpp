// Time-range finds: the live nodes of a label whose updated_at lies in [from_ms, to_ms] (both inclusive,
// signed milliseconds), ascending by id and paged by id.
//
// Each segment gives candidates from its timestamp index (entries sorted by label, time, node id), each
// memtable from its label and time indexes, stepped a chunk at a time; every candidate is verified against
// the node's newest visible metadata, so a node updated since its segment was written is judged by its new
// time. A segment without a readable timestamp index fails the find: there is no other road. Prune
// policies apply before the page is cut, so `has_more` is set only when another match exists in the same
// view.
#pragma once

#include <cstdint>
#include <vector>

#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "engine/read/read_view.hpp"
#include "engine/read/sorted_id_merge.hpp"
#include "segment/payload_reader.hpp"

namespace velvaroot {

Result<IdPage> find_nodes_by_time_range(const ReadView& view, SeqNo read_seq, LabelId label, std::int64_t from_ms,
                                        std::int64_t to_ms, const IdPageRequest& page);

// The ascending node ids a segment's timestamp index lists for `label` within the range, without the ids in
// `deleted`. A payload under 8 bytes is CorruptRecord "timestamp index missing or truncated (< 8 bytes)";
// every field read is bounds-checked.
Result<std::vector<NodeId>> segment_nodes_by_time_range(PayloadBytes timestamp_index, LabelId label,
                                                        std::int64_t from_ms, std::int64_t to_ms,
                                                        const IdSet& deleted);

}  // namespace velvaroot
