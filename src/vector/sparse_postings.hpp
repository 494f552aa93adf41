// The sparse posting files of a segment: an inverted index over its nodes' sparse vectors.
//
// "sparse_postings.dat" holds, per dimension in ascending dimension id, the (node id u64, weight f32)
// postings of the nodes that use it, in strictly increasing node id (12 bytes each). The directory
// "sparse_posting_index.dat" is a u64 dimension count D (at least 1) followed by D 16-byte entries
// (dimension id u32, first posting's byte offset u64, posting count u32), sorted by dimension id, laid out
// back to back so that entry k+1 starts where entry k ends. Both are component files (identity header,
// then payload), little-endian, present together exactly when some node of the segment has a sparse
// vector.
//
// Opening a segment reads only the directory's count and the two lengths (check_sparse_posting_files);
// the walk over every entry is put off until the first search that reads the segment's postings
// (validate_sparse_posting_files), and the postings themselves are checked by the reader of each list.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "segment/flush_sidecars.hpp"
#include "segment/payload_reader.hpp"
#include "segment/record_components.hpp"
#include "segment/segment_manifest.hpp"

namespace velvaroot {

inline constexpr std::uint64_t kSparsePostingBytes = 12;
inline constexpr std::uint64_t kSparsePostingIndexHeaderBytes = 8;
inline constexpr std::uint64_t kSparsePostingIndexEntryBytes = 16;

struct SparsePosting {
  NodeId node_id = 0;
  float weight = 0.0f;
  friend bool operator==(const SparsePosting&, const SparsePosting&) = default;
};

// Dimension id -> its postings, iterated in ascending dimension id.
using SparsePostingMap = std::map<std::uint32_t, std::vector<SparsePosting>>;

// Sorts every list by node id; two postings of one node in one list are
// "sparse posting dimension {} has duplicate node {}" (CorruptRecord).
Status sort_sparse_postings(SparsePostingMap& map);

// Writes both payloads of a sorted map (nothing for an empty map). CorruptRecord for a dimension without
// postings, a non-finite or negative weight, or an offset past 64 bits.
Status write_sparse_posting_files(PayloadSink& index, PayloadSink& postings, const SparsePostingMap& map);

// The flush's sparse job: builds the map from the snapshot's nodes and writes both files into the segment
// directory (depending on source group 7 and the "sparse_vector_config" fingerprint). No records when no
// node has a sparse vector.
Result<std::vector<SegmentComponentRecord>> flush_build_sparse_postings(const FlushSidecarContext& context);

// Writes both component files of a built map into `segment_dir` (none for an empty map). Shared by flushes
// and compaction outputs.
Result<std::vector<SegmentComponentRecord>> write_sparse_posting_components(FileSystem& fs,
                                                                            const std::string& segment_dir,
                                                                            std::uint64_t segment_id,
                                                                            const SparsePostingMap& map,
                                                                            const SegmentSourceDigests& sources);

// The open-time check: presence rules, the directory's size against its count, postings alignment. The
// entries themselves are not read. CorruptRecord.
Status check_sparse_posting_files(PayloadBytes index, std::uint64_t postings_length,
                                  std::uint64_t sparse_vector_count);

// The full check of every directory entry against its neighbours and the postings length. CorruptRecord.
Status validate_sparse_posting_files(PayloadBytes index, PayloadBytes postings);

}  // namespace velvaroot
