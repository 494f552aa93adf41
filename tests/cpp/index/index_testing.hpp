// Shared helpers of the index tests: little-endian byte builders, range keys of small numbers and a stand-in
// declaration fingerprint.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/index_declaration.hpp"
#include "common/numeric_range_key.hpp"
#include "common/property_value.hpp"
#include "memtable/memtable_versions.hpp"

namespace velvaroot::indextest {

using Bytes = std::vector<std::uint8_t>;

// Appends the low width bytes of v, least significant first: le(out, 0x0102, 2) appends 02 then
// 01. Bits above width are dropped.
inline void le(Bytes& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void le64(Bytes& out, std::uint64_t v) {
  le(out, v, 8);
}
inline void le32(Bytes& out, std::uint32_t v) {
  le(out, v, 4);
}
inline void le16(Bytes& out, std::uint16_t v) {
  le(out, v, 2);
}
// Overwrites eight bytes in place at at, in the same byte order as le64. Nothing is resized, so
// the caller must keep at + 8 within out.
inline void put_le64(Bytes& out, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Dereferences encode's result without checking it, so it relies on every integer having a range
// key.
inline NumericRangeSortKey key_of(std::int64_t v) {
  return *NumericRangeSortKey::encode(PropValue::integer(v));
}
inline RangeEntryKey range_entry(std::int64_t v, std::uint64_t id) {
  return RangeEntryKey{key_of(v), id};
}

// Stand-in for the declaration fingerprint (the real one lives with the declarations): distinct per index id
// and kind, never 0.
inline std::uint64_t test_fingerprint(const SecondaryIndexManifestEntry& d) {
  // The value depends only on the index id, the kind and which target alternative is held. Label,
  // keys, fields and state never change it.
  return 0x5151000000000000ull + d.index_id * 4 + static_cast<std::uint64_t>(d.kind) * 2 + d.target.target.index() + 1;
}

inline SecondaryIndexFieldManifest prop_field(std::string key) {
  return SecondaryIndexFieldManifest::property(std::move(key));
}
inline SecondaryIndexFieldManifest node_meta(NodeMetadataField f) {
  return SecondaryIndexFieldManifest::node_metadata(f);
}
inline SecondaryIndexFieldManifest edge_meta(EdgeMetadataField f) {
  return SecondaryIndexFieldManifest::edge_metadata(f);
}

inline SecondaryIndexManifestEntry declaration(std::uint64_t index_id, SecondaryIndexTarget::Variant target,
                                               SecondaryIndexKind kind,
                                               SecondaryIndexState state = SecondaryIndexState::Ready) {
  // Starts from a default entry, so fields not set here, such as the last error, keep their
  // defaults.
  SecondaryIndexManifestEntry e;
  e.index_id = index_id;
  e.target.target = std::move(target);
  e.kind = kind;
  e.state = state;
  return e;
}

}  // namespace velvaroot::indextest
