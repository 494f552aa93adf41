// Fixtures for the flush tests: a frozen memtable holding every shape a flush must carry, its degree cache,
// and helpers that read a written segment back out of a file system.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/file_io.hpp"
#include "memtable/memtable.hpp"
#include "memtable/memtable_testing.hpp"
#include "segment/component_identity.hpp"
#include "segment/degree_cache.hpp"
#include "segment/segment_manifest.hpp"

namespace velvaroot::testing {

// Nodes with one and several labels, keys, properties, dense and sparse vectors, an empty key; edges with
// parallel ids, a self-loop, an open end and valid_to -1; a node and an edge that are deleted, one of them
// after an update, and a node deleted without ever being written here.
inline std::shared_ptr<Memtable> sample_flush_memtable() {
  auto m = Memtable::create();
  SeqNo s = 1;
  NodeRecord a = node(1, {3, 7}, "alice", props({{"age", PropValue::integer(30)}}), 100);
  a.dense_vector = std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f};
  NodeRecord b = node(2, {3}, "bob", props({{"name", PropValue::string("Bob")}}), -20);
  b.sparse_vector = std::vector<SparseEntry>{{2, 0.5f}, {9, 1.5f}, {40, -2.0f}};
  NodeRecord c = node(4, {7}, "", {}, 100);
  c.dense_vector = std::vector<float>{0.5f, 0.25f};
  c.sparse_vector = std::vector<SparseEntry>{{1, 1.0f}};
  NodeRecord d = node(9, {1}, "doomed", {}, 5);
  put(*m, s++, a);
  put(*m, s++, b);
  put(*m, s++, c);
  put(*m, s++, d);
  put(*m, s++, node(2, {3}, "bob", props({{"name", PropValue::string("Robert")}}), 40));  // newer version wins
  del_node(*m, s++, 9, 777);
  del_node(*m, s++, 12, 778);  // unknown here: its deletion still hides older sources

  EdgeRecord e9 = edge(9, 1, 2, 5);
  EdgeRecord e4 = edge(4, 1, 2, 5);
  e4.weight = -1.25f;
  EdgeRecord loop = edge(7, 4, 4, 6, props({{"w", PropValue::floating(0.5)}}));
  loop.valid_to = std::numeric_limits<std::int64_t>::max();  // open end
  EdgeRecord minus_one = edge(11, 2, 1, 5);
  minus_one.valid_to = -1;
  minus_one.valid_from = -10;
  EdgeRecord gone = edge(13, 1, 4, 6);
  put(*m, s++, e9);
  put(*m, s++, e4);
  put(*m, s++, loop);
  put(*m, s++, minus_one);
  put(*m, s++, gone);
  del_edge(*m, s++, 13, 888);
  return m;
}

// Degree deltas of the sample's live edges.
inline std::shared_ptr<const DegreeCache> sample_degree_cache() {
  DegreeDeltaMap deltas;
  degree_delta_map_add(deltas, 1, NodeDegreeDelta{.out_count = 3, .out_weight_sum = 1.5});
  degree_delta_map_add(deltas, 2, NodeDegreeDelta{.out_count = 1, .in_count = 2});
  degree_delta_map_add(deltas, 4, NodeDegreeDelta{.out_count = 1, .in_count = 1, .self_loop_count = 1});
  return degree_delta_accumulate(DegreeCache::new_empty(), std::move(deltas));
}

// A file's payload (behind the identity header) as it stands in the file system.
inline std::vector<std::uint8_t> read_component_file(FileSystem& fs, const std::string& path) {
  auto map = fs.map_read_only(path);
  if (!map) throw std::runtime_error("cannot map " + path + ": " + map.error().display());
  auto bytes = (*map)->bytes();
  if (bytes.size() < kComponentIdentityHeaderLen) throw std::runtime_error("short component file " + path);
  return {bytes.begin() + kComponentIdentityHeaderLen, bytes.end()};
}

// The payload of one component of a written segment, packed or external.
inline std::vector<std::uint8_t> component_payload(FileSystem& fs, const std::string& segment_dir,
                                                   const SegmentComponentRecord& record) {
  if (const auto* e = record.handle.external()) {
    return read_component_file(fs, join_path(segment_dir, e->relative_path));
  }
  const auto core = read_component_file(fs, join_path(segment_dir, kPackedCoreFileName));
  const auto* p = record.handle.packed();
  return {core.begin() + static_cast<std::ptrdiff_t>(p->offset),
          core.begin() + static_cast<std::ptrdiff_t>(p->offset + p->len)};
}

}  // namespace velvaroot::testing
