// Edges by label: the edge ids filed under one edge label in every source, without the ids any source marks
// deleted, and without ids whose newest visible version carries another label (an older source's label
// index still lists an edge that a newer source rewrote under a different label).
//
// The unpaged list keeps source order (the active memtable's ids ascending, then each older source's further
// ids, ascending within the source); the paged read is ascending throughout and sets `has_more` only when
// another verified edge exists. An edge with an endpoint that is deleted or hidden now by a prune policy is
// left out (edge_endpoints.hpp).
#pragma once

#include <cstdint>
#include <vector>

#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "engine/read/read_view.hpp"
#include "engine/read/sorted_id_merge.hpp"

namespace velvaroot {

Result<std::vector<EdgeId>> edge_ids_by_label(const ReadView& view, SeqNo read_seq, LabelId label);
Result<IdPage> edge_ids_by_label_paged(const ReadView& view, SeqNo read_seq, LabelId label,
                                       const IdPageRequest& page);

// The found records of `ids`, in list order (ids without a record are skipped); the ids come from the
// scans above, which already judged their endpoints.
Result<std::vector<EdgeRecord>> found_edge_records(const ReadView& view, SeqNo read_seq,
                                                   std::span<const EdgeId> ids);

}  // namespace velvaroot
