// The degree sidecar "degree_delta.dat": a segment's per-node degree deltas, sorted by node id, with a
// sparse block index so that one node is found by two binary searches directly in the memory map.
//
// The file is always external to the packed core container. Behind the component identity header lies the
// payload; all integers little-endian, floats IEEE-754 binary64 bit patterns. With N entries and
// B = ceil(N / 256) blocks (0 when N is 0):
//
//   offset            width   meaning
//   0                 8       magic "VRDDLT01" (compared as one little-endian u64)
//   8                 4       u32 format version, 1
//   12                4       u32 block size, 256
//   16                8       u64 entry count N
//   24                8       u64 block count B
//   32                16 x B  block index: u64 node id of entry 256*k, u64 start entry index 256*k
//   32+16B            64 x N  entries: u64 node id, then out_count i64, in_count i64, out_weight_sum f64,
//                             in_weight_sum f64, self_loop_count i64, self_loop_weight_sum f64,
//                             time_bounded_count i64
//   32+16B+64N        4       u32 CRC-32 (zlib) of payload bytes [0, 32+16B+64N)
//
// The payload is exactly 36 + 16B + 64N bytes. A valid sidecar has strictly ascending node ids, no zero
// delta, and block k starting at entry 256*k with that entry's node id.
//
// Checking is split by cost: opening a segment runs only the header check (parse_header), which already
// guarantees that every fixed-offset read below stays inside the payload; point lookups trust the order;
// compaction, which reads whole sidecars anyway, runs the full validation (checksum, order, zero entries,
// blocks) before merging. Every error is CorruptRecord and nothing is repaired.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/checksum.hpp"
#include "common/engine_error.hpp"
#include "common/file_io.hpp"
#include "segment/node_degree_delta.hpp"

namespace velvaroot {

inline constexpr std::string_view kDegreeSidecarFileName = "degree_delta.dat";
// "VRDDLT01" read as a little-endian u64.
inline constexpr std::uint64_t kDegreeSidecarMagic = 0x3130544c44445256ULL;
inline constexpr std::uint32_t kDegreeSidecarVersion = 1;
inline constexpr std::uint32_t kDegreeSidecarBlockSize = 256;
inline constexpr std::uint64_t kDegreeSidecarHeaderBytes = 32;
inline constexpr std::uint64_t kDegreeSidecarBlockEntryBytes = 16;
inline constexpr std::uint64_t kDegreeSidecarEntryBytes = 64;
inline constexpr std::uint64_t kDegreeSidecarChecksumBytes = 4;
// Header plus checksum: the size of an empty sidecar.
inline constexpr std::uint64_t kDegreeSidecarMinBytes = kDegreeSidecarHeaderBytes + kDegreeSidecarChecksumBytes;

struct DegreeSidecarHeader {
  std::uint64_t entry_count = 0;
  std::uint64_t block_count = 0;
  friend bool operator==(const DegreeSidecarHeader&, const DegreeSidecarHeader&) = default;
};

// A payload that passed the header check, borrowed. Reads at entry indexes below entry_count and block
// indexes below block_count cannot fail; the view does not own the bytes.
struct DegreeSidecarView {
  std::span<const std::uint8_t> payload;
  std::uint64_t entry_count = 0;
  std::uint64_t block_count = 0;

  // Runs the header check over `payload` (see DegreeSidecar::parse_header).
  static Result<DegreeSidecarView> parse(std::span<const std::uint8_t> payload);

  std::uint64_t entries_offset() const noexcept { return kDegreeSidecarHeaderBytes + 16 * block_count; }
  // Bounds-checked reads: "degree sidecar u64 read at offset {} exceeds length {}" past the payload.
  Result<NodeId> node_id_at(std::uint64_t entry) const;
  Result<NodeDegreeDelta> delta_at(std::uint64_t entry) const;
  // The node's delta, or none when the sidecar has no entry for it. Touches the block index and one
  // block; allocates nothing. Answers from an unvalidated order are wrong but always in bounds.
  std::optional<NodeDegreeDelta> find(NodeId node_id) const noexcept;
};

// One opened sidecar of one segment: the shared read-only mapping and the checked view into it. Shared by
// all readers of the segment; never modified.
class DegreeSidecar {
 public:
  // Header check of a payload, in this order: length at least 36, magic, version 1, block size 256, block
  // count matching the entry count, entry and total length overflow, exact length. Returns (N, B).
  static Result<DegreeSidecarHeader> parse_header(std::span<const std::uint8_t> payload);

  // The seven fields of entry `index` (its node id is read by the caller), each 8-byte read bounds-checked.
  static Result<NodeDegreeDelta> read_entry(std::span<const std::uint8_t> payload, std::uint64_t block_count,
                                            std::uint64_t index);

  // Full validation: header check, checksum, entries (ascending ids, no zero delta), blocks, in that order;
  // the first violation is returned.
  static Result<DegreeSidecarHeader> validate(std::span<const std::uint8_t> payload);

  // Binds the payload [payload_offset, payload_offset + payload_length) of a mapped file and runs the
  // header check. A range outside the mapping is CorruptRecord.
  static Result<DegreeSidecar> open(std::shared_ptr<const MappedFile> file, std::uint64_t payload_offset,
                                    std::uint64_t payload_length);

  const DegreeSidecarView& view() const noexcept { return view_; }
  std::uint64_t entry_count() const noexcept { return view_.entry_count; }
  std::uint64_t block_count() const noexcept { return view_.block_count; }
  std::optional<NodeDegreeDelta> find(NodeId node_id) const noexcept { return view_.find(node_id); }

  // Merges the entries of several validated sidecars into `output` (see DegreeSidecarMerge); the caller
  // writes the header and block index before and the checksum after. The first write error is returned.
  struct MergeOutput;
  static Status write_merged_entries(std::span<const DegreeSidecarView> sources, const MergeOutput& output);

 private:
  DegreeSidecar(std::shared_ptr<const MappedFile> file, DegreeSidecarView view)
      : file_(std::move(file)), view_(view) {}

  std::shared_ptr<const MappedFile> file_;
  DegreeSidecarView view_;
};

// Builds the whole payload of a sidecar from sorted entries (what a flush writes). Refuses, as
// InvalidOperation, a zero delta ("sorted degree sidecar entries must not include zero deltas") and a node
// id not above its predecessor ("sorted degree sidecar entries must be strictly ordered by node id"),
// checking each entry's delta before its order.
Result<std::vector<std::uint8_t>> degree_sidecar_encode(std::span<const DegreeEntry> entries);

// Full validation, then every entry in order.
Result<std::vector<DegreeEntry>> degree_sidecar_decode(std::span<const std::uint8_t> payload);

// Where merged bytes go: the component file writer of the segment being built, or a buffer in tests.
class DegreeSidecarSink {
 public:
  virtual ~DegreeSidecarSink() = default;
  virtual Status write(std::span<const std::uint8_t> bytes) = 0;
};

// Writes `value` as 8 little-endian bytes and feeds the same bytes to `crc`; a write error is returned as
// it is (and the checksum then no longer matters).
Status write_u64_with_crc(DegreeSidecarSink& writer, Crc32Hasher& crc, std::uint64_t value);

struct DegreeSidecar::MergeOutput {
  DegreeSidecarSink& writer;
  Crc32Hasher& crc;
  std::uint64_t& entries_written;
};

// Streaming k-way merge of sidecars: pops node ids in ascending order, sums the entries of equal ids field
// by field (sources in index order) and drops sums that are zero, so nodes whose changes cancel vanish.
// Holds one heap slot and one cursor per source, never the merged entries. Sources must have passed full
// validation; over unvalidated ones the output is merely unordered, never out of bounds.
class DegreeSidecarMerge {
 public:
  // Places the first entry of every non-empty source on the heap.
  static Result<DegreeSidecarMerge> start(std::span<const DegreeSidecarView> sources);

  // The next surviving merged entry, or none at the end.
  Result<std::optional<DegreeEntry>> next();

  // Adds source `source`'s current entry to `accumulator`, advances its cursor and, when the source has a
  // further entry, pushes (its node id, source) onto the heap. A merge passes over each source once and
  // does not come back: the pages of a mapped sidecar's passed entries are given back as it goes, so that a
  // merge of many sidecars does not end with all of them resident.
  Status take(std::size_t source, NodeDegreeDelta& accumulator);

 private:
  struct HeapItem {
    NodeId node_id;
    std::size_t source;
  };
  explicit DegreeSidecarMerge(std::span<const DegreeSidecarView> sources) : sources_(sources) {}
  Status push_current(std::size_t source);
  HeapItem pop();

  // Gives back the resident pages of `source`'s entries up to its cursor.
  void release_passed(std::size_t source) noexcept;

  std::span<const DegreeSidecarView> sources_;
  std::vector<std::uint64_t> cursors_;
  std::vector<std::uint64_t> released_;  // per source: entries whose pages were given back
  std::vector<HeapItem> heap_;
};

// The block index of the merged output, computed by a first merge pass that writes nothing.
struct DegreeSidecarBlockIndex {
  std::uint64_t entry_count = 0;
  std::vector<std::pair<NodeId, std::uint64_t>> blocks;  // (first node id, start entry index)
};
Result<DegreeSidecarBlockIndex> degree_sidecar_merged_block_index(std::span<const DegreeSidecarView> sources);

// The whole merged payload in two passes (block index, then header, index, entries and checksum), streamed
// into `writer`. Returns the number of entries written. The sources must have passed full validation.
Result<std::uint64_t> degree_sidecar_write_merged(std::span<const DegreeSidecarView> sources,
                                                  DegreeSidecarSink& writer);

}  // namespace velvaroot
