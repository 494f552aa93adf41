// Test helpers for the index components: run a payload writer into bytes, and build the writer inputs of a
// small edge set the way the edge-side jobs do.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "segment/edge_index_components.hpp"
#include "segment/node_index_components.hpp"
#include "segment/record_testing.hpp"

namespace velvaroot::segtest {

// The payload a writer produces; fails the test when the writer refuses.
template <class Writer>
Bytes encode_payload(Writer&& write) {
  Bytes out;
  VectorPayloadSink sink(out);
  auto status = write(sink);
  EXPECT_TRUE(status) << status.error().display();
  return out;
}

// The refusal of a writer, as "kind: text"; "ok" when it wrote.
template <class Writer>
std::string refusal(Writer&& write) {
  Bytes out;
  VectorPayloadSink sink(out);
  auto status = write(sink);
  if (status) return "ok";
  EXPECT_TRUE(out.empty()) << "a refused payload must not be partly written";
  return status.error().display();
}

// One edge of a test graph.
struct TestEdge {
  EdgeId id = 0;
  NodeId from = 0;
  NodeId to = 0;
  LabelId label = 0;
  float weight = 1.0f;
  std::int64_t updated_at = 0;
  std::int64_t valid_from = 0;
  std::int64_t valid_to = std::numeric_limits<std::int64_t>::max();
};

// Adjacency groups of one direction, grouped by (node, label), postings by edge id, offsets assigned.
inline std::vector<AdjacencyGroup> build_adjacency(const std::vector<TestEdge>& edges, bool outgoing) {
  std::map<std::pair<NodeId, LabelId>, std::vector<AdjacencyPosting>> groups;
  for (const TestEdge& e : edges) {
    const NodeId node = outgoing ? e.from : e.to;
    const NodeId neighbor = outgoing ? e.to : e.from;
    groups[{node, e.label}].push_back({e.id, neighbor, e.valid_from, f32_bits(e.weight), e.valid_to});
  }
  std::vector<AdjacencyGroup> out;
  for (auto& [key, postings] : groups) {
    std::sort(postings.begin(), postings.end(),
              [](const AdjacencyPosting& a, const AdjacencyPosting& b) { return a.edge_id < b.edge_id; });
    out.push_back({key.first, key.second, std::move(postings), 0});
  }
  assign_adjacency_postings_offsets(out);
  return out;
}

// Every input of the edge index writer for `edges` (ids unique).
inline EdgeIndexInput build_edge_index_input(const std::vector<TestEdge>& edges) {
  EdgeIndexInput input;
  input.adjacency_out = build_adjacency(edges, true);
  input.adjacency_in = build_adjacency(edges, false);
  std::map<LabelId, std::vector<std::uint64_t>> labels;
  for (const TestEdge& e : edges) {
    labels[e.label].push_back(e.id);
    input.triple_rows.push_back({e.from, e.to, e.label, e.id});
  }
  for (auto& [label, ids] : labels) {
    std::sort(ids.begin(), ids.end());
    input.label_groups.push_back({label, std::move(ids)});
  }
  std::sort(input.triple_rows.begin(), input.triple_rows.end(), [](const EdgeTripleRow& a, const EdgeTripleRow& b) {
    return std::tie(a.from, a.to, a.label_id, a.edge_id) < std::tie(b.from, b.to, b.label_id, b.edge_id);
  });
  input.sidecar_entries = EdgeSidecarEntries::with_capacity(edges.size());
  for (const TestEdge& e : edges) {
    input.sidecar_entries.push_edge(e.label, e.updated_at, e.valid_from, e.valid_to, e.id, e.weight);
  }
  input.sidecar_entries.sort();
  return input;
}

// The ten payloads of an edge set, encoded standalone.
struct EdgeIndexPayloads {
  Bytes label;
  Bytes triple;
  Bytes out_index;
  Bytes out_postings;
  Bytes in_index;
  Bytes in_postings;
  Bytes weight;
  Bytes updated_at;
  Bytes valid_from;
  Bytes valid_to;
};

inline EdgeIndexPayloads encode_edge_indexes(const EdgeIndexInput& in) {
  EdgeIndexPayloads p;
  p.label = encode_payload([&](PayloadSink& s) { return write_label_index_payload(in.label_groups, s); });
  p.triple = encode_payload([&](PayloadSink& s) { return write_edge_triple_index_payload(in.triple_rows, s); });
  p.out_index = encode_payload([&](PayloadSink& s) { return write_adjacency_index_payload(in.adjacency_out, s); });
  p.out_postings =
      encode_payload([&](PayloadSink& s) { return write_adjacency_postings_payload(in.adjacency_out, s); });
  p.in_index = encode_payload([&](PayloadSink& s) { return write_adjacency_index_payload(in.adjacency_in, s); });
  p.in_postings = encode_payload([&](PayloadSink& s) { return write_adjacency_postings_payload(in.adjacency_in, s); });
  const EdgeSidecarEntries& side = in.sidecar_entries;
  p.weight = encode_payload([&](PayloadSink& s) { return write_edge_weight_index_payload(side.weight, s); });
  p.updated_at = encode_payload([&](PayloadSink& s) { return write_edge_time_index_payload(side.updated_at, s); });
  p.valid_from = encode_payload([&](PayloadSink& s) { return write_edge_time_index_payload(side.valid_from, s); });
  p.valid_to = encode_payload([&](PayloadSink& s) { return write_edge_time_index_payload(side.valid_to, s); });
  return p;
}

}  // namespace velvaroot::segtest
