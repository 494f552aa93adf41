// Reading a segment's adjacency postings the way both walks over them do (the adjacency snapshot and the
// path expander): varints stepped over in place, and the edge label filter tested per index entry.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "common/engine_error.hpp"
#include "memtable/memtable_scans.hpp"
#include "segment/payload_reader.hpp"

namespace velvaroot {

// Reads a varint at `offset` and moves `offset` past it.
inline Result<std::uint64_t> adjacency_next_varint(PayloadBytes data, std::uint64_t& offset) {
  auto read = adjacency_read_varint(data, offset);
  if (!read) return fail(std::move(read.error()));
  offset += read->length;
  return read->value;
}

// Filters are short lists, searched in place.
inline bool edge_label_accepted(const EdgeLabelFilter& filter, LabelId label) noexcept {
  if (!filter.given()) return true;
  const auto labels = filter.labels();
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

}  // namespace velvaroot
