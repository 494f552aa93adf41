#include "segment/degree_sidecar.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <limits>

#include "common/byte_coding.hpp"
#include "common/interrupt.hpp"
#include "common/mapped_pages.hpp"
#include "segment/payload_reader.hpp"

namespace velvaroot {

namespace {

// Entry counts from 2^58 on would overflow 64 * N.
constexpr std::uint64_t kMaxEntryCount = std::uint64_t{1} << 58;
// Decoders reserve at most this many entries up front and grow past it as they go.
constexpr std::size_t kDecodeReserveCap = 4096;

// offset + 8 <= size, without overflow.
bool u64_fits(std::span<const std::uint8_t> payload, std::uint64_t offset) noexcept {
  return offset <= payload.size() && payload.size() - offset >= 8;
}

std::optional<std::uint64_t> try_u64(std::span<const std::uint8_t> payload, std::uint64_t offset) noexcept {
  if (!u64_fits(payload, offset)) return std::nullopt;
  return get_u64(payload.data() + offset);
}

Result<std::uint64_t> read_u64(std::span<const std::uint8_t> payload, std::uint64_t offset) {
  if (!u64_fits(payload, offset)) {
    return fail(EngineError::corrupt_record(
        fmt::format("degree sidecar u64 read at offset {} exceeds length {}", offset, payload.size())));
  }
  return get_u64(payload.data() + offset);
}

// Bytes of a sidecar read from its file at a time by the full passes over it (the check and the merge):
// read through the map, every page of it would be mapped in (and a large page-cache folio at a time),
// for every sidecar of a merge at once.
constexpr std::size_t kSidecarReadBytes = std::size_t{16} << 10;

// The u64 at `offset` of `payload` read through `reader` (over `payload`); the bounds-checked read's error
// when it does not fit.
Result<std::uint64_t> read_u64_via(MappedRangeReader& reader, std::span<const std::uint8_t> payload,
                                   std::uint64_t offset) {
  if (!u64_fits(payload, offset)) return read_u64(payload, offset);
  return get_u64(reader.bytes(offset, 8));
}

// Offset of entry `index` in a payload with `block_count` blocks, saturating instead of wrapping so that
// an absurd index turns into a failed bounds check rather than a read somewhere else.
std::uint64_t entry_offset(std::uint64_t block_count, std::uint64_t index) noexcept {
  return offset_add(offset_at(kDegreeSidecarHeaderBytes, block_count, kDegreeSidecarBlockEntryBytes),
                    offset_at(0, index, kDegreeSidecarEntryBytes));
}

NodeDegreeDelta delta_from_words(const std::uint64_t (&w)[7]) noexcept {
  return NodeDegreeDelta{
      .out_count = static_cast<std::int64_t>(w[0]),
      .in_count = static_cast<std::int64_t>(w[1]),
      .out_weight_sum = std::bit_cast<double>(w[2]),
      .in_weight_sum = std::bit_cast<double>(w[3]),
      .self_loop_count = static_cast<std::int64_t>(w[4]),
      .self_loop_weight_sum = std::bit_cast<double>(w[5]),
      .time_bounded_count = static_cast<std::int64_t>(w[6]),
  };
}

// The seven words of a delta in field order, as they are stored.
void delta_to_words(const NodeDegreeDelta& d, std::uint64_t (&w)[7]) noexcept {
  w[0] = static_cast<std::uint64_t>(d.out_count);
  w[1] = static_cast<std::uint64_t>(d.in_count);
  w[2] = std::bit_cast<std::uint64_t>(d.out_weight_sum);
  w[3] = std::bit_cast<std::uint64_t>(d.in_weight_sum);
  w[4] = static_cast<std::uint64_t>(d.self_loop_count);
  w[5] = std::bit_cast<std::uint64_t>(d.self_loop_weight_sum);
  w[6] = static_cast<std::uint64_t>(d.time_bounded_count);
}

// The seven fields starting at `offset` (entry offset + 8), without error text; none past the payload.
std::optional<NodeDegreeDelta> try_delta(std::span<const std::uint8_t> payload, std::uint64_t offset) noexcept {
  if (offset > payload.size() || payload.size() - offset < 56) return std::nullopt;
  std::uint64_t w[7];
  for (int i = 0; i < 7; ++i) w[i] = get_u64(payload.data() + offset + 8 * i);
  return delta_from_words(w);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Header check and views

Result<DegreeSidecarHeader> DegreeSidecar::parse_header(std::span<const std::uint8_t> payload) {
  const std::uint64_t length = payload.size();
  if (length < kDegreeSidecarMinBytes) {
    return fail(
        EngineError::corrupt_record(fmt::format("degree sidecar length {} is smaller than header", length)));
  }
  const std::uint8_t* p = payload.data();
  if (get_u64(p) != kDegreeSidecarMagic) return fail(EngineError::corrupt_record("degree sidecar magic mismatch"));
  const std::uint32_t version = get_u32(p + 8);
  if (version != kDegreeSidecarVersion) {
    return fail(EngineError::corrupt_record(fmt::format("unsupported degree sidecar version {}", version)));
  }
  const std::uint32_t block_size = get_u32(p + 12);
  if (block_size != kDegreeSidecarBlockSize) {
    return fail(EngineError::corrupt_record(fmt::format("unsupported degree sidecar block size {}", block_size)));
  }
  const std::uint64_t entries = get_u64(p + 16);
  const std::uint64_t blocks = get_u64(p + 24);
  // Rounded up without the overflow of (N + 255) / 256.
  const std::uint64_t expected_blocks = entries / kDegreeSidecarBlockSize + (entries % kDegreeSidecarBlockSize != 0);
  if (blocks != expected_blocks) {
    return fail(EngineError::corrupt_record(
        fmt::format("degree sidecar block count {} does not match entry count {}", blocks, entries)));
  }
  if (entries >= kMaxEntryCount) return fail(EngineError::corrupt_record("degree sidecar entries length overflow"));
  std::uint64_t body = 0;
  std::uint64_t expected = 0;
  if (__builtin_add_overflow(kDegreeSidecarHeaderBytes, blocks * kDegreeSidecarBlockEntryBytes, &body) ||
      __builtin_add_overflow(body, entries * kDegreeSidecarEntryBytes, &body) ||
      __builtin_add_overflow(body, kDegreeSidecarChecksumBytes, &expected)) {
    return fail(EngineError::corrupt_record("degree sidecar length overflow"));
  }
  if (length != expected) {
    return fail(EngineError::corrupt_record(
        fmt::format("degree sidecar length {} does not match expected {}", length, expected)));
  }
  return DegreeSidecarHeader{.entry_count = entries, .block_count = blocks};
}

Result<DegreeSidecarView> DegreeSidecarView::parse(std::span<const std::uint8_t> payload) {
  auto header = DegreeSidecar::parse_header(payload);
  if (!header) return fail(std::move(header.error()));
  return DegreeSidecarView{.payload = payload, .entry_count = header->entry_count, .block_count = header->block_count};
}

Result<NodeId> DegreeSidecarView::node_id_at(std::uint64_t entry) const {
  return read_u64(payload, entry_offset(block_count, entry));
}

Result<NodeDegreeDelta> DegreeSidecarView::delta_at(std::uint64_t entry) const {
  return DegreeSidecar::read_entry(payload, block_count, entry);
}

Result<NodeDegreeDelta> DegreeSidecar::read_entry(std::span<const std::uint8_t> payload, std::uint64_t block_count,
                                                  std::uint64_t index) {
  const std::uint64_t base = offset_add(entry_offset(block_count, index), 8);
  std::uint64_t w[7];
  for (int i = 0; i < 7; ++i) {
    auto word = read_u64(payload, offset_add(base, 8 * static_cast<std::uint64_t>(i)));
    if (!word) return fail(std::move(word.error()));
    w[i] = *word;
  }
  return delta_from_words(w);
}

std::optional<NodeDegreeDelta> DegreeSidecarView::find(NodeId node_id) const noexcept {
  if (entry_count == 0 || block_count == 0) return std::nullopt;
  // Upper bound: the number of blocks whose first node id is at most node_id.
  std::uint64_t lo = 0;
  std::uint64_t hi = block_count;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    const auto first = try_u64(payload, kDegreeSidecarHeaderBytes + kDegreeSidecarBlockEntryBytes * mid);
    if (!first) return std::nullopt;
    if (*first > node_id) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  if (lo == 0) return std::nullopt;
  const std::uint64_t block = lo - 1;
  // The header check bounds block_count by N / 256 + 1 < 2^51, so these products cannot overflow.
  lo = block * kDegreeSidecarBlockSize;
  hi = std::min(entry_count, (block + 1) * kDegreeSidecarBlockSize);
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    const std::uint64_t offset = entry_offset(block_count, mid);
    const auto id = try_u64(payload, offset);
    if (!id) return std::nullopt;
    if (*id == node_id) return try_delta(payload, offset_add(offset, 8));
    if (*id < node_id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

Result<DegreeSidecar> DegreeSidecar::open(std::shared_ptr<const MappedFile> file, std::uint64_t payload_offset,
                                          std::uint64_t payload_length) {
  if (!file) internal_fault("degree sidecar opened without a mapping");
  const std::span<const std::uint8_t> bytes = file->bytes();
  if (payload_offset > bytes.size() || payload_length > bytes.size() - payload_offset) {
    return fail(EngineError::corrupt_record(
        fmt::format("degree sidecar payload at offset {} length {} exceeds file length {}", payload_offset,
                    payload_length, bytes.size())));
  }
  auto view = DegreeSidecarView::parse(bytes.subspan(payload_offset, payload_length));
  if (!view) return fail(std::move(view.error()));
  return DegreeSidecar(std::move(file), *view);
}

// ---------------------------------------------------------------------------------------------------
// Full validation

Result<DegreeSidecarHeader> DegreeSidecar::validate(std::span<const std::uint8_t> payload) {
  auto view = DegreeSidecarView::parse(payload);
  if (!view) return fail(std::move(view.error()));

  if (payload.size() < kDegreeSidecarChecksumBytes) {
    return fail(EngineError::corrupt_record("degree sidecar u32 offset overflow"));
  }
  const std::uint64_t body = payload.size() - kDegreeSidecarChecksumBytes;
  // One pass front to back for the checksum, then one for the entries and a look-up per block, all
  // through a buffer rather than the map.
  MappedRangeReader reader(payload, kSidecarReadBytes);
  Crc32Hasher crc;
  for (std::uint64_t at = 0; at < body;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kSidecarReadBytes, body - at));
    crc.update(std::span<const std::uint8_t>(reader.bytes(at, n), n));
    at += n;
  }
  if (crc.crc() != get_u32(reader.bytes(body, kDegreeSidecarChecksumBytes))) {
    return fail(EngineError::corrupt_record("degree sidecar CRC mismatch"));
  }

  NodeId previous = 0;
  for (std::uint64_t i = 0; i < view->entry_count; ++i) {
    const std::uint64_t offset = entry_offset(view->block_count, i);
    auto id = read_u64_via(reader, payload, offset);
    if (!id) return fail(std::move(id.error()));
    if (i > 0 && *id <= previous) {
      return fail(EngineError::corrupt_record(
          fmt::format("degree sidecar node IDs are not strictly sorted at entry {}", i)));
    }
    std::uint64_t w[7];
    for (int k = 0; k < 7; ++k) {
      auto word = read_u64_via(reader, payload, offset_add(offset, 8 + 8 * static_cast<std::uint64_t>(k)));
      if (!word) return fail(std::move(word.error()));
      w[k] = *word;
    }
    if (delta_from_words(w).is_zero()) {
      return fail(EngineError::corrupt_record(fmt::format("degree sidecar contains zero delta at entry {}", i)));
    }
    previous = *id;
  }

  for (std::uint64_t k = 0; k < view->block_count; ++k) {
    auto first = read_u64_via(reader, payload, kDegreeSidecarHeaderBytes + kDegreeSidecarBlockEntryBytes * k);
    if (!first) return fail(std::move(first.error()));
    auto start = read_u64_via(reader, payload, kDegreeSidecarHeaderBytes + kDegreeSidecarBlockEntryBytes * k + 8);
    if (!start) return fail(std::move(start.error()));
    const std::uint64_t expected = k * kDegreeSidecarBlockSize;
    if (*start != expected) {
      return fail(EngineError::corrupt_record(
          fmt::format("degree sidecar block {} starts at {}, expected {}", k, *start, expected)));
    }
    if (*start >= view->entry_count) {
      return fail(EngineError::corrupt_record(
          fmt::format("degree sidecar block {} start {} exceeds entry count {}", k, *start, view->entry_count)));
    }
    auto entry_id = read_u64_via(reader, payload, entry_offset(view->block_count, *start));
    if (!entry_id) return fail(std::move(entry_id.error()));
    if (*entry_id != *first) {
      return fail(EngineError::corrupt_record(
          fmt::format("degree sidecar block {} first node {} does not match entry {}", k, *first, *entry_id)));
    }
  }
  return DegreeSidecarHeader{.entry_count = view->entry_count, .block_count = view->block_count};
}

Result<std::vector<DegreeEntry>> degree_sidecar_decode(std::span<const std::uint8_t> payload) {
  auto header = DegreeSidecar::validate(payload);
  if (!header) return fail(std::move(header.error()));
  const DegreeSidecarView view{.payload = payload, .entry_count = header->entry_count,
                               .block_count = header->block_count};
  std::vector<DegreeEntry> entries;
  entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(view.entry_count, kDecodeReserveCap)));
  for (std::uint64_t i = 0; i < view.entry_count; ++i) {
    auto id = view.node_id_at(i);
    if (!id) return fail(std::move(id.error()));
    auto delta = view.delta_at(i);
    if (!delta) return fail(std::move(delta.error()));
    entries.push_back(DegreeEntry{.node_id = *id, .delta = *delta});
  }
  return entries;
}

// ---------------------------------------------------------------------------------------------------
// Encoding (flush)

Result<std::vector<std::uint8_t>> degree_sidecar_encode(std::span<const DegreeEntry> entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].delta.is_zero()) {
      return fail(EngineError::invalid_operation("sorted degree sidecar entries must not include zero deltas"));
    }
    if (i > 0 && entries[i].node_id <= entries[i - 1].node_id) {
      return fail(EngineError::invalid_operation("sorted degree sidecar entries must be strictly ordered by node id"));
    }
  }
  const std::uint64_t n = entries.size();
  const std::uint64_t b = n / kDegreeSidecarBlockSize + (n % kDegreeSidecarBlockSize != 0);
  const std::uint64_t body =
      kDegreeSidecarHeaderBytes + kDegreeSidecarBlockEntryBytes * b + kDegreeSidecarEntryBytes * n;
  std::vector<std::uint8_t> out(body + kDegreeSidecarChecksumBytes);
  std::uint8_t* p = out.data();
  put_u64(p, kDegreeSidecarMagic);
  put_u32(p + 8, kDegreeSidecarVersion);
  put_u32(p + 12, kDegreeSidecarBlockSize);
  put_u64(p + 16, n);
  put_u64(p + 24, b);
  p += kDegreeSidecarHeaderBytes;
  for (std::uint64_t k = 0; k < b; ++k, p += kDegreeSidecarBlockEntryBytes) {
    put_u64(p, entries[k * kDegreeSidecarBlockSize].node_id);
    put_u64(p + 8, k * kDegreeSidecarBlockSize);
  }
  for (const DegreeEntry& e : entries) {
    std::uint64_t w[7];
    delta_to_words(e.delta, w);
    put_u64(p, e.node_id);
    for (int i = 0; i < 7; ++i) put_u64(p + 8 + 8 * i, w[i]);
    p += kDegreeSidecarEntryBytes;
  }
  Crc32Hasher crc;
  crc.update(std::span<const std::uint8_t>(out.data(), body));
  put_u32(p, crc.crc());
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Merge (compaction)

Status write_u64_with_crc(DegreeSidecarSink& writer, Crc32Hasher& crc, std::uint64_t value) {
  std::uint8_t bytes[8];
  put_u64(bytes, value);
  if (auto st = writer.write(bytes); !st) return st;
  crc.update(bytes);
  return {};
}

namespace {

Status write_u32_with_crc(DegreeSidecarSink& writer, Crc32Hasher& crc, std::uint32_t value) {
  std::uint8_t bytes[4];
  put_u32(bytes, value);
  if (auto st = writer.write(bytes); !st) return st;
  crc.update(bytes);
  return {};
}

// Entries of one source a merge passes (64 KiB of them) before it gives their pages back. Every source
// holds up to this much at once, and a compaction of a whole database merges hundreds of sources.
constexpr std::uint64_t kDegreeMergeEntriesPerRelease = 1024;

// Min-heap order on (node id, source index): std heap algorithms keep the greatest on top.
struct HeapAfter {
  template <class T>
  bool operator()(const T& a, const T& b) const noexcept {
    return a.node_id != b.node_id ? a.node_id > b.node_id : a.source > b.source;
  }
};

}  // namespace

Result<DegreeSidecarMerge> DegreeSidecarMerge::start(std::span<const DegreeSidecarView> sources) {
  DegreeSidecarMerge merge(sources);
  merge.cursors_.assign(sources.size(), 0);
  merge.released_.assign(sources.size(), 0);
  merge.heap_.reserve(sources.size());
  for (std::size_t s = 0; s < sources.size(); ++s) {
    if (sources[s].entry_count == 0) continue;
    if (auto st = merge.push_current(s); !st) return fail(std::move(st.error()));
  }
  return merge;
}

Status DegreeSidecarMerge::push_current(std::size_t source) {
  auto id = sources_[source].node_id_at(cursors_[source]);
  if (!id) return fail(std::move(id.error()));
  heap_.push_back(HeapItem{.node_id = *id, .source = source});
  std::push_heap(heap_.begin(), heap_.end(), HeapAfter{});
  return {};
}

DegreeSidecarMerge::HeapItem DegreeSidecarMerge::pop() {
  std::pop_heap(heap_.begin(), heap_.end(), HeapAfter{});
  const HeapItem top = heap_.back();
  heap_.pop_back();
  return top;
}

Status DegreeSidecarMerge::take(std::size_t source, NodeDegreeDelta& accumulator) {
  if (source >= sources_.size()) internal_fault("degree sidecar merge source out of range");
  auto delta = sources_[source].delta_at(cursors_[source]);
  if (!delta) return fail(std::move(delta.error()));
  accumulator.add(*delta);
  ++cursors_[source];
  const bool more = cursors_[source] < sources_[source].entry_count;
  if (!more || cursors_[source] - released_[source] >= kDegreeMergeEntriesPerRelease) release_passed(source);
  if (more) return push_current(source);
  return {};
}

void DegreeSidecarMerge::release_passed(std::size_t source) noexcept {
  const DegreeSidecarView& view = sources_[source];
  const std::uint64_t from = view.entries_offset() + released_[source] * kDegreeSidecarEntryBytes;
  const std::uint64_t to = view.entries_offset() + cursors_[source] * kDegreeSidecarEntryBytes;
  if (to <= from || to > view.payload.size()) return;
  // A sidecar built in memory (not a file map) is left as it is.
  drop_resident_file_pages_at(view.payload.subspan(from, to - from));
  released_[source] = cursors_[source];
}

Result<std::optional<DegreeEntry>> DegreeSidecarMerge::next() {
  while (!heap_.empty()) {
    const HeapItem top = pop();
    NodeDegreeDelta sum;
    if (auto st = take(top.source, sum); !st) return fail(std::move(st.error()));
    while (!heap_.empty() && heap_.front().node_id == top.node_id) {
      const HeapItem same = pop();
      if (auto st = take(same.source, sum); !st) return fail(std::move(st.error()));
    }
    if (!sum.is_zero()) return std::optional<DegreeEntry>(DegreeEntry{.node_id = top.node_id, .delta = sum});
  }
  return std::optional<DegreeEntry>();
}

namespace {

// Node ids one window of the summing merge covers. The slots of a window are summed in place, so what
// the merge holds is fixed (about 1 MiB) whatever the number of nodes or sources.
constexpr std::uint64_t kMergeWindowIds = std::uint64_t{1} << 14;
constexpr std::uint64_t kMergeWindowWords = kMergeWindowIds / 64;

// The merged entries of validated sources in ascending node id order, summed per node in source order and
// without the sums that are zero: what DegreeSidecarMerge yields, but without a heap step and a checked
// read per entry. Each window of kMergeWindowIds ids, starting at the least id not yet merged, takes every
// source's entries inside it in turn (sources in index order, each read front to back), adds them into
// per-slot sums and hands the touched slots out in id order. A sparse window is ordered by sorting the
// slots it touched, a dense one by a scan of its bitmap, so neither dense nor scattered ids cost more than
// a sort of the entries.
class DegreeWindowMerge {
 public:
  explicit DegreeWindowMerge(std::span<const DegreeSidecarView> sources)
      : sources_(sources), cursors_(sources.size(), 0), released_(sources.size(), 0) {
    readers_.reserve(sources.size());
    for (const DegreeSidecarView& view : sources) readers_.emplace_back(view.payload, kSidecarReadBytes);
  }

  template <class Emit>
  Status run(Emit&& emit) {
    for (;;) {
      bool any = false;
      NodeId start = 0;
      for (std::size_t s = 0; s < sources_.size(); ++s) {
        if (cursors_[s] >= sources_[s].entry_count) continue;
        const NodeId id = id_at(s, cursors_[s]);
        if (!any || id < start) start = id;
        any = true;
      }
      if (!any) return {};
      const NodeId last = start > std::numeric_limits<NodeId>::max() - (kMergeWindowIds - 1)
                              ? std::numeric_limits<NodeId>::max()
                              : start + (kMergeWindowIds - 1);
      for (std::size_t s = 0; s < sources_.size(); ++s) {
        const DegreeSidecarView& view = sources_[s];
        std::uint64_t& at = cursors_[s];
        for (; at < view.entry_count; ++at) {
          const NodeId id = id_at(s, at);
          if (id > last) break;
          // Only a source that skipped its full validation can go backwards; its slot would lie outside
          // the window.
          if (id < start) {
            return fail(EngineError::corrupt_record(
                fmt::format("degree sidecar merge source {} node ids are not ascending at entry {}", s, at)));
          }
          const auto slot = static_cast<std::uint32_t>(id - start);
          std::uint64_t& word = touched_bits_[slot / 64];
          const std::uint64_t bit = std::uint64_t{1} << (slot % 64);
          if ((word & bit) == 0) {
            word |= bit;
            touched_.push_back(slot);
            sums_[slot] = NodeDegreeDelta{};
          }
          sums_[slot].add(delta_at(s, at));
        }
        if (at == view.entry_count || unreleased(s) >= kDegreeMergeEntriesPerRelease * kDegreeSidecarEntryBytes) {
          release_passed(s);
        }
      }
      // A scan of the bitmap costs a fixed 256 words; below one touched slot in 64 a sort is cheaper.
      if (touched_.size() * 64 < kMergeWindowIds) {
        std::sort(touched_.begin(), touched_.end());
      } else {
        touched_.clear();
        for (std::uint64_t w = 0; w < kMergeWindowWords; ++w) {
          for (std::uint64_t bits = touched_bits_[w]; bits != 0; bits &= bits - 1) {
            touched_.push_back(static_cast<std::uint32_t>(64 * w + std::countr_zero(bits)));
          }
        }
      }
      for (const std::uint32_t slot : touched_) {
        touched_bits_[slot / 64] = 0;
        if (sums_[slot].is_zero()) continue;
        if (auto st = emit(DegreeEntry{.node_id = start + slot, .delta = sums_[slot]}); !st) return st;
      }
      touched_.clear();
    }
  }

 private:
  // Validated sources: every entry below entry_count lies inside the payload (the header check). Read
  // through the source's reader: valid until the next read of that source.
  const std::uint8_t* entry(std::size_t s, std::uint64_t i) {
    return readers_[s].bytes(sources_[s].entries_offset() + kDegreeSidecarEntryBytes * i, kDegreeSidecarEntryBytes);
  }
  NodeId id_at(std::size_t s, std::uint64_t i) { return get_u64(entry(s, i)); }
  NodeDegreeDelta delta_at(std::size_t s, std::uint64_t i) {
    const std::uint8_t* at = entry(s, i) + 8;
    std::uint64_t w[7];
    for (int k = 0; k < 7; ++k) w[k] = get_u64(at + 8 * k);
    return delta_from_words(w);
  }
  // Bytes of source s passed since its last release.
  std::uint64_t unreleased(std::size_t s) const noexcept {
    return sources_[s].entries_offset() + cursors_[s] * kDegreeSidecarEntryBytes - released_[s];
  }
  void release_passed(std::size_t s) noexcept {
    static const std::uintptr_t page = [] {
      const long size = ::sysconf(_SC_PAGESIZE);
      return size > 0 ? static_cast<std::uintptr_t>(size) : std::uintptr_t{4096};
    }();
    const DegreeSidecarView& view = sources_[s];
    std::uint64_t to = view.entries_offset() + cursors_[s] * kDegreeSidecarEntryBytes;
    if (to > view.payload.size()) return;
    // Whole pages only, up to a page boundary where the next release starts: a page split between two
    // releases would otherwise stay resident, one for every window of every source.
    if (cursors_[s] < view.entry_count) to -= reinterpret_cast<std::uintptr_t>(view.payload.data() + to) % page;
    if (to <= released_[s]) return;
    // A sidecar built in memory (not a file map) is left as it is.
    drop_resident_file_pages_at(view.payload.subspan(released_[s], to - released_[s]));
    released_[s] = to;
  }

  std::span<const DegreeSidecarView> sources_;
  std::vector<MappedRangeReader> readers_;
  std::vector<std::uint64_t> cursors_;
  std::vector<std::uint64_t> released_;  // payload bytes whose pages were given back
  std::vector<NodeDegreeDelta> sums_ = std::vector<NodeDegreeDelta>(kMergeWindowIds);
  std::vector<std::uint64_t> touched_bits_ = std::vector<std::uint64_t>(kMergeWindowWords, 0);
  std::vector<std::uint32_t> touched_;
};

}  // namespace

Status DegreeSidecar::write_merged_entries(std::span<const DegreeSidecarView> sources, const MergeOutput& output) {
  DegreeWindowMerge merge(sources);
  // A compaction's merge of large sidecars gives way to its caller's stop as its record copy does.
  StopPoll stop_poll;
  return merge.run([&](const DegreeEntry& entry) -> Status {
    if (Status go_on = stop_poll.tick(); !go_on) return go_on;
    std::uint64_t w[7];
    delta_to_words(entry.delta, w);
    if (auto st = write_u64_with_crc(output.writer, output.crc, entry.node_id); !st) return st;
    for (std::uint64_t word : w) {
      if (auto st = write_u64_with_crc(output.writer, output.crc, word); !st) return st;
    }
    ++output.entries_written;
    return {};
  });
}

Result<DegreeSidecarBlockIndex> degree_sidecar_merged_block_index(std::span<const DegreeSidecarView> sources) {
  DegreeWindowMerge merge(sources);
  DegreeSidecarBlockIndex index;
  StopPoll stop_poll;
  if (auto st = merge.run([&](const DegreeEntry& entry) -> Status {
        if (Status go_on = stop_poll.tick(); !go_on) return go_on;
        if (index.entry_count % kDegreeSidecarBlockSize == 0)
          index.blocks.emplace_back(entry.node_id, index.entry_count);
        ++index.entry_count;
        return {};
      });
      !st) {
    return fail(std::move(st.error()));
  }
  return index;
}

Result<std::uint64_t> degree_sidecar_write_merged(std::span<const DegreeSidecarView> sources,
                                                  DegreeSidecarSink& writer) {
  auto index = degree_sidecar_merged_block_index(sources);
  if (!index) return fail(std::move(index.error()));
  Crc32Hasher crc;
  if (auto st = write_u64_with_crc(writer, crc, kDegreeSidecarMagic); !st) return fail(std::move(st.error()));
  if (auto st = write_u32_with_crc(writer, crc, kDegreeSidecarVersion); !st) return fail(std::move(st.error()));
  if (auto st = write_u32_with_crc(writer, crc, kDegreeSidecarBlockSize); !st) return fail(std::move(st.error()));
  if (auto st = write_u64_with_crc(writer, crc, index->entry_count); !st) return fail(std::move(st.error()));
  if (auto st = write_u64_with_crc(writer, crc, index->blocks.size()); !st) return fail(std::move(st.error()));
  for (const auto& [first, start] : index->blocks) {
    if (auto st = write_u64_with_crc(writer, crc, first); !st) return fail(std::move(st.error()));
    if (auto st = write_u64_with_crc(writer, crc, start); !st) return fail(std::move(st.error()));
  }
  std::uint64_t written = 0;
  const DegreeSidecar::MergeOutput output{.writer = writer, .crc = crc, .entries_written = written};
  if (auto st = DegreeSidecar::write_merged_entries(sources, output); !st) return fail(std::move(st.error()));
  // Both passes make the same decisions over the same bytes; a difference means the inputs changed under us.
  if (written != index->entry_count) internal_fault("degree sidecar merge passes disagree");
  std::uint8_t checksum[4];
  put_u32(checksum, crc.crc());
  if (auto st = writer.write(checksum); !st) return fail(std::move(st.error()));
  return written;
}

}  // namespace velvaroot
