// Chunked scans: every live node (or edge) of one label, read in bounded chunks in ascending id order, for
// checks that must see stored data whole without holding it all (schema checks before a schema is set or
// published).
//
// Ids are walked across all sources in ascending order, each id once; each chunk's newest records are read
// in one merged lookup, and records that are deleted, absent or no longer carry the label are left out.
// Memory stays bounded by the chunk size (which sizes no allocation beyond a fixed cap up front) whatever
// the size of the label. The caller's chunk handler decides what to check and when to stop.
#pragma once

#include <cstdint>
#include <vector>

#include "common/engine_error.hpp"
#include "common/function_ref.hpp"
#include "common/records.hpp"
#include "engine/read/read_view.hpp"

namespace velvaroot {

// Hands the live records of the label to `on_chunk`, at most `chunk_size` (at least 1) ids' worth at a time,
// in ascending id order; `on_chunk` answers true to stop the scan. Read errors and the handler's error end
// the scan with that error.
Status scan_nodes_chunked(const ReadView& view, SeqNo read_seq, LabelId label, std::uint64_t chunk_size,
                          FunctionRef<Result<bool>(std::vector<NodeRecord>&)> on_chunk);
Status scan_edges_chunked(const ReadView& view, SeqNo read_seq, LabelId label, std::uint64_t chunk_size,
                          FunctionRef<Result<bool>(std::vector<EdgeRecord>&)> on_chunk);

}  // namespace velvaroot
