// The root manifest's entry of one live segment, as far as the segment layer reads or produces it.
//
// The database core owns the root manifest and may hold more per segment; it hands this entry to the
// segment open (whose identity checks all use `id`) and builds new entries from what a compaction
// publication returns.
#pragma once

#include <cstdint>

#include "common/checksum.hpp"

namespace velvaroot {

struct SegmentInfo {
  std::uint64_t id = 0;
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;
  // 10 for every segment this system writes; any other value is refused when the segment is opened.
  std::uint32_t segment_format_version = 0;
  // All zero when the entry has none (such an entry is refused: the database must be rebuilt).
  Sha256Digest segment_data_id{};

  friend bool operator==(const SegmentInfo&, const SegmentInfo&) = default;
};

}  // namespace velvaroot
