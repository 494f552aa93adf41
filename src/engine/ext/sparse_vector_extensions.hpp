// The vector layer's sparse posting hooks: the flush's job that writes "sparse_posting_index.dat" and
// "sparse_postings.dat", and the check of those files when a segment opens.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "engine/compaction/compaction_merge.hpp"
#include "engine/engine_extensions.hpp"

namespace velvaroot {

// Sets flush_sidecar_hooks.sparse_postings and sparse_postings_check; other hooks are left as they are.
void install_sparse_vector_extensions(EngineExtensions& extensions);

// The sparse posting files of a compaction output: each output node's sparse vector is read from its
// source segment's blob by its row, and both files are written into `segment_dir` exactly as a flush
// writes them. No records when no output node has a sparse vector.
Result<std::vector<SegmentComponentRecord>> compaction_write_sparse_postings(
    FileSystem& fs, const std::string& segment_dir, std::uint64_t segment_id, const SegmentSourceDigests& sources,
    CompactionSegments segments, const CompactionNodeStream& nodes);

}  // namespace velvaroot
