/*
 * Connects sparse-vector postings to the engine. Installation registers two lambdas that forward
 * to the flush-time posting builder and the open-time file check. Compaction rebuilds the postings
 * from each output node's winning source row: it gathers (node id, weight) pairs per dimension,
 * sorts each list and writes the same component files a flush writes.
 */
#include "engine/ext/sparse_vector_extensions.hpp"

#include <fmt/core.h>

#include "segment/node_vector_components.hpp"
#include "segment/segment_reader.hpp"
#include "vector/sparse_postings.hpp"

namespace velvaroot {

void install_sparse_vector_extensions(EngineExtensions& extensions) {
  extensions.flush_sidecar_hooks.sparse_postings = [](const FlushSidecarContext& context) {
    return flush_build_sparse_postings(context);
  };
  extensions.sparse_postings_check = [](PayloadBytes index, std::uint64_t postings_length,
                                        std::uint64_t sparse_vector_count) {
    return check_sparse_posting_files(index, postings_length, sparse_vector_count);
  };
}

Result<std::vector<SegmentComponentRecord>> compaction_write_sparse_postings(
    FileSystem& fs, const std::string& segment_dir, std::uint64_t segment_id, const SegmentSourceDigests& sources,
    CompactionSegments segments, const CompactionNodeStream& nodes) {
  SparsePostingMap map;
  // Only a node with a nonzero sparse_length adds postings, one per dimension. When no node has a
  // sparse vector, the map stays empty.
  auto walked = nodes.for_each([&](const CompactionNodeEntry& entry) -> Status {
    const NodeWinner& w = entry.winner;
    if (w.sparse_length == 0) return {};
    // source_position indexes into `segments`. A value past the end is reported as a corrupt
    // record and is never read.
    if (w.source_position >= segments.size()) {
      return fail(EngineError::corrupt_record(fmt::format("node {} vector source index {} out of range for {} source segments",
                                                          w.node_id, w.source_position, segments.size())));
    }
    auto pairs = sparse_vector_decode(segments[w.source_position]->node_sparse_vector_blob(), w.sparse_offset,
                                      w.sparse_length);
    if (!pairs) return fail(std::move(pairs.error()));
    for (const SparseEntry& e : *pairs) map[e.dim].push_back({w.node_id, e.value});
    return {};
  });
  if (!walked) return fail(std::move(walked.error()));
  // The posting lists must be sorted before they are written, and a sort failure stops the write.
  if (auto s = sort_sparse_postings(map); !s) return fail(std::move(s.error()));
  return write_sparse_posting_components(fs, segment_dir, segment_id, map, sources);
}

}  // namespace velvaroot
