/*
 * Builds, writes and checks the two sparse posting files of a segment: an index and a data file of
 * postings grouped by dimension. At flush, postings are gathered per dimension from the snapshot's
 * nodes, sorted by node with duplicates refused, then streamed through small buffers into two
 * component writers whose records carry the same dependencies. The index is an 8-byte dimension
 * count followed by 16-byte entries (dimension, byte offset into the data, posting count), and
 * each posting is 12 bytes (node id, raw weight bits). The light check looks only at sizes, while
 * the full validation walks every entry and requires contiguous ranges with strictly increasing
 * dimensions that cover the data exactly.
 */
#include "vector/sparse_postings.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/core.h>

#include "common/byte_coding.hpp"
#include "common/file_io.hpp"
#include "segment/component_digest.hpp"
#include "segment/component_writer.hpp"

namespace velvaroot {

namespace {

// Small fixed buffer in front of a sink, so that a large map is written in a few calls without holding
// the whole payload in memory.
class SinkBuffer {
 public:
  explicit SinkBuffer(PayloadSink& sink) noexcept : sink_(sink) {}
  // Flushes first when the bytes would not fit, so bytes reach the sink in append order; callers
  // here only append 8, 12 or 16 bytes at a time.
  Status append(const std::uint8_t* bytes, std::size_t n) {
    if (used_ + n > buffer_.size()) {
      if (auto s = flush(); !s) return s;
    }
    std::memcpy(buffer_.data() + used_, bytes, n);
    used_ += n;
    return {};
  }
  Status flush() {
    if (used_ == 0) return {};
    auto s = sink_.write(std::span<const std::uint8_t>(buffer_.data(), used_));
    // The count is reset even when the write fails, so a failed flush drops the buffered bytes;
    // every caller stops on that error.
    used_ = 0;
    return s;
  }

 private:
  PayloadSink& sink_;
  std::array<std::uint8_t, 4096> buffer_{};
  std::size_t used_ = 0;
};

// Adapts a component file writer to the PayloadSink interface, so the same streaming code can
// write to any sink.
class ComponentSink final : public PayloadSink {
 public:
  explicit ComponentSink(ComponentFileWriter& writer) noexcept : writer_(writer) {}
  Status write(std::span<const std::uint8_t> bytes) override { return writer_.write(bytes); }

 private:
  ComponentFileWriter& writer_;
};

// Lists of up to 20 postings are sorted by insertion, longer ones with the general sort; both give the
// same order since a list with two postings of one node is refused anyway.
void sort_list(std::vector<SparsePosting>& list) {
  auto by_node = [](const SparsePosting& a, const SparsePosting& b) { return a.node_id < b.node_id; };
  if (list.size() <= 20) {
    for (std::size_t i = 1; i < list.size(); ++i) {
      const SparsePosting p = list[i];
      std::size_t j = i;
      // The strict comparison stops at an equal node, so equal postings keep their insertion
      // order.
      while (j > 0 && by_node(p, list[j - 1])) {
        list[j] = list[j - 1];
        --j;
      }
      list[j] = p;
    }
    return;
  }
  std::sort(list.begin(), list.end(), by_node);
}

// Both component records built below depend on this source group's digest.
constexpr std::uint8_t kSparseSourceGroup = 7;

}  // namespace

// Sorts each list in place and then refuses any node that appears twice in one dimension; after
// sorting, duplicates sit next to each other, so comparing neighbours is enough. On failure, lists
// already visited stay sorted.
Status sort_sparse_postings(SparsePostingMap& map) {
  for (auto& [dimension, list] : map) {
    if (list.size() > 1) sort_list(list);
    for (std::size_t i = 1; i < list.size(); ++i) {
      if (list[i].node_id == list[i - 1].node_id) {
        return fail(EngineError::corrupt_record(
            fmt::format("sparse posting dimension {} has duplicate node {}", dimension, list[i].node_id)));
      }
    }
  }
  return {};
}

// Expects lists already sorted and free of duplicates. An empty map writes nothing to either sink,
// which the checks below accept as the valid no-files case. Bytes already appended before a
// refused posting may have reached the sinks.
Status write_sparse_posting_files(PayloadSink& index, PayloadSink& postings, const SparsePostingMap& map) {
  if (map.empty()) return {};
  SinkBuffer index_out(index);
  SinkBuffer postings_out(postings);
  std::uint8_t header[8];
  put_u64(header, map.size());
  if (auto s = index_out.append(header, 8); !s) return s;
  // Running byte offset of the current dimension's first posting, e.g. a first dimension with 3
  // postings gets offset 0 and the next gets 3 times kSparsePostingBytes.
  std::uint64_t offset = 0;
  for (const auto& [dimension, list] : map) {
    // Refused here because the validation below rejects any entry with a zero count.
    if (list.empty())
      return fail(EngineError::corrupt_record(fmt::format("sparse posting dimension {} has no postings", dimension)));
    // The index stores the count in 32 bits, so a longer list could not be recorded.
    if (list.size() > std::numeric_limits<std::uint32_t>::max()) {
      return fail(EngineError::corrupt_record(fmt::format("sparse posting dimension {} has more than {} postings",
                                                          dimension, std::numeric_limits<std::uint32_t>::max())));
    }
    std::uint8_t entry[16];
    put_u32(entry, dimension);
    put_u64(entry + 4, offset);
    put_u32(entry + 12, static_cast<std::uint32_t>(list.size()));
    if (auto s = index_out.append(entry, 16); !s) return s;
    for (const SparsePosting& p : list) {
      if (!std::isfinite(p.weight)) {
        return fail(EngineError::corrupt_record(
            fmt::format("sparse posting dimension {} for node {} has non-finite weight", dimension, p.node_id)));
      }
      // Negative zero passes, since -0.0f < 0.0f is false.
      if (p.weight < 0.0f) {
        return fail(EngineError::corrupt_record(
            fmt::format("sparse posting dimension {} for node {} has negative weight", dimension, p.node_id)));
      }
      std::uint8_t posting[12];
      put_u64(posting, p.node_id);
      // The weight is stored as its bit pattern, so it reads back bit for bit.
      put_u32(posting + 8, std::bit_cast<std::uint32_t>(p.weight));
      if (auto s = postings_out.append(posting, 12); !s) return s;
    }
    std::uint64_t bytes = 0;
    // Advances the offset only after the list is written; either overflow is reported rather than
    // wrapping into a wrong offset.
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(list.size()), kSparsePostingBytes, &bytes) ||
        __builtin_add_overflow(offset, bytes, &offset)) {
      return fail(EngineError::corrupt_record("sparse posting data offset overflow"));
    }
  }
  // The index is flushed before the postings; if that fails, the postings buffer is never flushed.
  if (auto s = index_out.flush(); !s) return s;
  return postings_out.flush();
}

// Returns no records for an empty map. Both writers are created before any bytes are written, and
// the records come back in the order index, then postings.
Result<std::vector<SegmentComponentRecord>> write_sparse_posting_components(FileSystem& fs,
                                                                            const std::string& segment_dir,
                                                                            std::uint64_t segment_id,
                                                                            const SparsePostingMap& map,
                                                                            const SegmentSourceDigests& sources) {
  std::vector<SegmentComponentRecord> records;
  if (map.empty()) return records;
  const ComponentKind index_kind = ComponentVariant::SparsePostingIndex;
  const ComponentKind postings_kind = ComponentVariant::SparsePostings;
  auto index_writer = ComponentFileWriter::create_in_dir(
      fs, segment_dir, std::string(component_fixed_file_name(index_kind)),
      ComponentFileSpec::for_kind(segment_id, index_kind, *component_kind_fingerprint(index_kind)));
  if (!index_writer) return fail(std::move(index_writer.error()));
  auto postings_writer = ComponentFileWriter::create_in_dir(
      fs, segment_dir, std::string(component_fixed_file_name(postings_kind)),
      ComponentFileSpec::for_kind(segment_id, postings_kind, *component_kind_fingerprint(postings_kind)));
  if (!postings_writer) return fail(std::move(postings_writer.error()));
  ComponentSink index_sink(*index_writer);
  ComponentSink postings_sink(*postings_writer);
  if (auto s = write_sparse_posting_files(index_sink, postings_sink, map); !s) return fail(std::move(s.error()));
  // Built anew for each finish call, so each record gets its own dependency vector.
  auto dependencies = [&] {
    return std::vector<ComponentDependency>{
        ComponentDependency::source_group(kSparseSourceGroup, sources.group(kSparseSourceGroup)),
        ComponentDependency{ComponentDependency::SparseVectorConfigFingerprint{sparse_vector_config_fingerprint()}}};
  };
  // finish consumes the writer, hence the move.
  auto index_record = std::move(*index_writer).finish(dependencies());
  if (!index_record) return fail(std::move(index_record.error()));
  auto postings_record = std::move(*postings_writer).finish(dependencies());
  if (!postings_record) return fail(std::move(postings_record.error()));
  records.push_back(std::move(*index_record));
  records.push_back(std::move(*postings_record));
  return records;
}

// Nodes without a sparse vector add nothing; if none has one, the map stays empty and no
// components are written.
Result<std::vector<SegmentComponentRecord>> flush_build_sparse_postings(const FlushSidecarContext& context) {
  SparsePostingMap map;
  for (const NodeRecord* node : context.snapshot->nodes) {
    if (!node->sparse_vector) continue;
    for (const SparseEntry& e : *node->sparse_vector) map[e.dim].push_back({node->id, e.value});
  }
  if (auto s = sort_sparse_postings(map); !s) return fail(std::move(s.error()));
  return write_sparse_posting_components(*context.fs, context.segment_dir, context.segment_id, map,
                                         *context.sources);
}

// ---- Checks --------------------------------------------------------------------------------------

namespace {

// The checks both the open and the full check make of the two sizes; the dimension count on success.
Result<std::uint64_t> check_sizes(PayloadBytes index, std::uint64_t postings_length) {
  if (index.size() < kSparsePostingIndexHeaderBytes) {
    return fail(EngineError::corrupt_record(fmt::format("sparse posting index too short: {} bytes", index.size())));
  }
  const std::uint64_t d = load_le<std::uint64_t>(index.data());
  // Capping the count keeps the expected size within 64 bits: with an 8-byte header and 16-byte
  // entries, the largest allowed count gives 2^64 minus 8.
  if (d >= (std::uint64_t{1} << 60)) return fail(EngineError::corrupt_record("sparse posting index size overflow"));
  const std::uint64_t expected = kSparsePostingIndexHeaderBytes + kSparsePostingIndexEntryBytes * d;
  if (index.size() != expected) {
    return fail(EngineError::corrupt_record(
        fmt::format("sparse posting index size {} does not match expected {}", index.size(), expected)));
  }
  (void)postings_length;
  return d;
}

}  // namespace

// Checks made from sizes alone, without reading any entry: both files absent is valid, one without
// the other is refused, present files need at least one sparse vector in the segment, and the data
// must be a whole number of postings.
Status check_sparse_posting_files(PayloadBytes index, std::uint64_t postings_length,
                                  std::uint64_t sparse_vector_count) {
  if (index.empty()) {
    if (postings_length == 0) return {};
    return fail(EngineError::corrupt_record("sparse postings data exists without sparse posting index"));
  }
  if (postings_length == 0)
    return fail(EngineError::corrupt_record("sparse posting index exists without sparse postings data"));
  if (sparse_vector_count == 0)
    return fail(EngineError::corrupt_record("segment has sparse posting files but no sparse vectors"));
  auto d = check_sizes(index, postings_length);
  if (!d) return fail(std::move(d.error()));
  // A written index never has zero dimensions, since an empty map writes no files.
  if (*d == 0) return fail(EngineError::corrupt_record("sparse posting index has zero dimensions"));
  if (postings_length % kSparsePostingBytes != 0) {
    return fail(EngineError::corrupt_record(
        fmt::format("sparse postings data length {} is not aligned to posting entry size {}", postings_length,
                    kSparsePostingBytes)));
  }
  return {};
}

// Full check of both files' contents. Both empty is valid, and a zero-dimension index is refused
// later because the data would be left unreferenced.
Status validate_sparse_posting_files(PayloadBytes index, PayloadBytes postings) {
  if (index.empty() && postings.empty()) return {};
  if (index.empty())
    return fail(EngineError::corrupt_record("sparse postings data exists without sparse posting index"));
  if (postings.empty())
    return fail(EngineError::corrupt_record("sparse posting index exists without sparse postings data"));
  auto d = check_sizes(index, postings.size());
  if (!d) return fail(std::move(d.error()));
  const std::uint64_t length = postings.size();
  std::uint64_t previous_end = 0;
  std::uint32_t previous_dimension = 0;
  for (std::uint64_t k = 0; k < *d; ++k) {
    const std::uint8_t* entry = index.data() + kSparsePostingIndexHeaderBytes + kSparsePostingIndexEntryBytes * k;
    const std::uint32_t dimension = load_le<std::uint32_t>(entry);
    const std::uint64_t offset = load_le<std::uint64_t>(entry + 4);
    const std::uint32_t count = load_le<std::uint32_t>(entry + 12);
    if (count == 0)
      return fail(
          EngineError::corrupt_record(fmt::format("sparse posting dimension {} has zero posting count", dimension)));
    // The first entry is exempt, so any dimension value may start the index.
    if (k > 0 && dimension <= previous_dimension) {
      return fail(EngineError::corrupt_record(
          fmt::format("sparse posting dimensions are not strictly increasing at {}", dimension)));
    }
    // Ranges must be contiguous: the first starts at 0 and each later one where the previous
    // ended, so no bytes are shared or skipped.
    if (offset != previous_end) {
      return fail(EngineError::corrupt_record(fmt::format(
          "sparse posting dimension {} offset {} does not match expected {}", dimension, offset, previous_end)));
    }
    std::uint64_t end = 0;
    if (__builtin_add_overflow(offset, kSparsePostingBytes * count, &end)) {
      return fail(EngineError::corrupt_record("sparse posting end overflow"));
    }
    // Each range must fit inside the data, which makes every count readable without going out of
    // bounds.
    if (end > length) {
      return fail(EngineError::corrupt_record(fmt::format(
          "sparse posting dimension {} range [{}, {}) exceeds data length {}", dimension, offset, end, length)));
    }
    previous_end = end;
    previous_dimension = dimension;
  }
  // Counts of 2 and then 1 give offsets 0 and 24, so the data must be exactly 36 bytes; any extra
  // bytes are refused.
  if (length != previous_end) {
    return fail(EngineError::corrupt_record(fmt::format(
        "sparse postings data has trailing or unreferenced bytes: expected {}, got {}", previous_end, length)));
  }
  return {};
}

}  // namespace velvaroot
