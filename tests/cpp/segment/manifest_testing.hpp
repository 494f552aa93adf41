// Test helpers for segment manifests: records with consistent digests and a publishable record set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "segment/component_digest.hpp"
#include "segment/segment_manifest.hpp"

namespace velvaroot::manifesttest {

using Bytes = std::vector<std::uint8_t>;

// Byte i is seed*31+i mod 256. Since 31 is odd, distinct seeds give distinct first bytes, so the
// digests never collide.
inline Sha256Digest digest_of(std::uint8_t seed) {
  Sha256Digest d;
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return d;
}

// A record of `kind` with the kind's contract and a dependency digest that matches its (empty) list.
inline SegmentComponentRecord record_of(ComponentKind kind, ComponentHandle handle, std::uint8_t id_seed,
                                        std::vector<ComponentDependency> deps = {}) {
  // Trust class and requirement come from the kind's contract, so the record agrees with its kind.
  const ComponentManifestContract contract = component_manifest_contract(kind);
  SegmentComponentRecord r;
  // The length is read before the handle is moved.
  r.payload_len = handle.length();
  r.handle = std::move(handle);
  r.kind = kind;
  // The dependency digest is computed from deps before deps is moved into the record.
  r.dependency_digest = component_dependency_list_digest(deps);
  r.dependencies = std::move(deps);
  r.component_id = digest_of(id_seed);
  r.created_generation = 1;
  r.build_fingerprint = 77;
  r.logical_format_version = 1;
  // Offsetting the seed by 100 keeps the payload digest apart from the component id.
  r.payload_digest = digest_of(static_cast<std::uint8_t>(id_seed + 100));
  r.trust_class = contract.trust_class;
  r.requirement = contract.requirement;
  return r;
}

// The default container digest equals the container record's id in publishable_records.
inline SegmentComponentRecord packed(ComponentKind kind, std::uint64_t offset, std::uint64_t len,
                                     std::uint8_t id_seed, const Sha256Digest& container = digest_of(200)) {
  return record_of(kind, {ComponentHandle::PackedRange{offset, len, container}}, id_seed);
}

inline SegmentComponentRecord external(ComponentKind kind, std::string path, std::uint64_t len,
                                       std::uint8_t id_seed) {
  return record_of(kind, {ComponentHandle::External{192, len, std::move(path)}}, id_seed);
}

// The container (id digest_of(200), payload 1000 bytes) and the fourteen core kinds packed in 16-byte slots.
inline std::vector<SegmentComponentRecord> publishable_records() {
  std::vector<SegmentComponentRecord> out;
  // Id seed 200 gives the container the same digest the packed records name by default.
  out.push_back(external(ComponentVariant::PackedSegmentContainer, "segment.core", 1000, 200));
  for (std::uint8_t v = 0; v < 14; ++v) {
    // Kinds 0..13 sit at offsets 0, 16, ..., 208, eight bytes each. The last ends at 216, inside
    // the 1000-byte container.
    out.push_back(packed(static_cast<ComponentVariant>(v), v * 16u, 8, v));
  }
  return out;
}

inline SegmentComponentManifest manifest_of(std::vector<SegmentComponentRecord> records,
                                            std::uint64_t segment_id = 7, std::uint64_t nodes = 3,
                                            std::uint64_t edges = 2) {
  SegmentComponentManifest m;
  m.segment_id = segment_id;
  m.node_count = nodes;
  m.edge_count = edges;
  m.generation = 1;
  m.built_at_ms = 1700000000000;
  m.build_kind = SegmentBuildKind::Flush;
  // segment_data_id is set only when the digest computation succeeds; otherwise it keeps its
  // default.
  if (auto digests = segment_data_digest(segment_id, nodes, edges, records)) {
    m.segment_data_id = digests->segment_data_id();
  }
  m.records = std::move(records);
  return m;
}

}  // namespace velvaroot::manifesttest
