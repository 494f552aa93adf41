// Helpers shared by the node and edge reads of segment_reader_*.cpp. Not for use outside those files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/engine_error.hpp"
#include "memtable/memtable_reads.hpp"
#include "segment/payload_reader.hpp"

namespace velvaroot::segment_reader_detail {

// The first row of a fixed-stride table of ascending u64 keys whose key is not below `key` (n when none).
Result<std::uint64_t> table_lower_bound_u64(PayloadBytes payload, std::uint64_t table_offset, std::uint64_t n,
                                            std::uint64_t stride, std::uint64_t key);

// What a batch of id requests looks like: the number of distinct ids, whether the ids ascend (only then may
// a batch walk a table in step with them), and the smallest and largest id.
struct BatchShape {
  std::uint64_t distinct = 0;
  bool ascending = true;
  std::uint64_t low = 0;
  std::uint64_t high = 0;
};

// The shape of `requests` (not empty), after checking that every request index addresses a slot:
// InvalidOperation "{what} request index {} out of range for {} slots" otherwise, before any slot is touched.
Result<BatchShape> batch_shape(std::span<const IdRequest> requests, std::size_t slot_count, const char* what);

}  // namespace velvaroot::segment_reader_detail
