// Test support for the scrub: a small closed database with one flushed segment and two Ready node-property
// indexes, and byte patches of one component's payload (wherever the segment stores it).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/database_testing.hpp"
#include "client/indexes.hpp"
#include "engine/manifest/manifest.hpp"
#include "engine/engine_testing.hpp"
#include "segment/segment_manifest.hpp"

namespace velvaroot::testing {

// Result of build_scrub_fixture_db. When a step fails, the builder returns early, so the fields
// not yet filled stay 0 or empty.
struct ScrubFixtureDb {
  std::string dir;
  // Label ids are taken from the reply to the first commit, in op order: Person first, then Other.
  LabelId person = 0;
  LabelId other = 0;
  // Index ids come from ensure_node_property_index. Both indexes are on Person's property v: this
  // one with the default kind, range_index with SecondaryIndexKind::Range.
  std::uint64_t equality_index = 0;
  std::uint64_t range_index = 0;
  // Person nodes: v = 1, v = 1.0, v = "x", v = NaN; then one Other node with v = 1.
  std::vector<NodeId> ids;
};

// Returns the state of the listed index whose id matches. Returns nullopt when the listing fails
// or no index has that id.
inline std::optional<SecondaryIndexState> scrub_index_state(EngineHandle& engine, std::uint64_t index_id) {
  auto listed = list_node_property_indexes(as_database(engine));
  if (!listed) return std::nullopt;
  for (const auto& info : *listed) {
    if (info.index_id == index_id) return info.state;
  }
  return std::nullopt;
}

// Polls every 5 ms while the index reports Building, for up to 30 seconds. An unlisted index
// (nullopt) ends the loop at once and then fails the assertion. ASSERT_EQ only returns from this
// function, so the caller carries on.
inline void wait_until_ready(EngineHandle& engine, std::uint64_t index_id) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (scrub_index_state(engine, index_id) == SecondaryIndexState::Building &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(scrub_index_state(engine, index_id), SecondaryIndexState::Ready);
}

// Builds the database in `dir` and closes it gracefully (every write is in the one segment).
inline ScrubFixtureDb build_scrub_fixture_db(const std::string& dir) {
  ScrubFixtureDb db;
  db.dir = dir;
  // immediate_options is used for every open here, so the commits below are durable before the
  // flush.
  EngineHandle engine = open_or_die(dir, immediate_options());
  // The commit reply lists one id per op, which is why (*labels)[0] is Person and [1] is Other.
  auto labels = commit(engine, {WalOp::EnsureNodeLabel{"Person", 0}, WalOp::EnsureNodeLabel{"Other", 0}});
  EXPECT_TRUE(labels);
  if (!labels) return db;
  db.person = static_cast<LabelId>((*labels)[0]);
  db.other = static_cast<LabelId>((*labels)[1]);
  using Field = SecondaryIndexFieldManifest;
  auto eq = ensure_node_property_index(as_database(engine), "Person", PropertyIndexSpec{{Field::property("v")}});
  auto range = ensure_node_property_index(as_database(engine), "Person",
                                          PropertyIndexSpec{{Field::property("v")}, SecondaryIndexKind::Range});
  EXPECT_TRUE(eq && range);
  if (!eq || !range) return db;
  db.equality_index = eq->index_id;
  db.range_index = range->index_id;
  // Both waits happen before the nodes are written, so every write below lands after both indexes
  // report Ready.
  wait_until_ready(engine, db.equality_index);
  wait_until_ready(engine, db.range_index);

  std::vector<WalOp> ops;
  // The values include integer 1 and floating 1.0 (equal numbers of different types), a string and
  // a NaN. They go to alice, bob, carol and dave in that order.
  const std::vector<PropValue> values{PropValue::integer(1), PropValue::floating(1.0), PropValue::string("x"),
                                      PropValue::floating(std::nan(""))};
  const char* keys[] = {"alice", "bob", "carol", "dave"};
  for (std::size_t i = 0; i < values.size(); ++i) {
    WalOp op = node_op(db.person, keys[i]);
    auto& record = std::get<WalOp::Node>(op.op).record;
    record.props.set("v", values[i]);
    // updated_at runs 1000, 1001, 1002, 1003 in the same order as keys.
    record.updated_at = 1000 + static_cast<std::int64_t>(i);
    ops.push_back(std::move(op));
  }
  // erin carries v = 1 like alice but under the Other label, which neither Person index covers.
  WalOp other = node_op(db.other, "erin");
  std::get<WalOp::Node>(other.op).record.props.set("v", PropValue::integer(1));
  ops.push_back(std::move(other));
  auto ids = commit(engine, std::move(ops));
  EXPECT_TRUE(ids);
  // All five nodes go in one commit, so ids follow the op order described on ScrubFixtureDb::ids.
  if (ids) db.ids = *ids;
  // The flush writes the committed nodes into the segment before close.
  auto flushed = expect_reply<core_reply::Segment>(engine->submit_core_write_request(core_op::Flush{}));
  EXPECT_TRUE(flushed);
  EXPECT_TRUE(engine->close(false));
  return db;
}

// On a failed or empty load it records a test failure and returns a default ManifestState instead
// of stopping.
inline ManifestState load_manifest_or_die(const std::string& dir) {
  auto loaded = load_manifest(posix_file_system(), dir);
  EXPECT_TRUE(loaded && *loaded);
  if (!loaded || !*loaded) return {};
  return (*loaded)->manifest;
}

// The file holding `kind`'s payload inside `segment_dir` and the file offset of the payload's first byte.
inline std::optional<std::pair<std::string, std::uint64_t>> component_payload_location(const std::string& segment_dir,
                                                                                       ComponentKind kind) {
  // Scans every record of the segment's manifest. If a kind appears more than once, the last match
  // wins, for both the container and the wanted component.
  auto manifest = segment_manifest_read(posix_file_system(), segment_dir);
  EXPECT_TRUE(manifest);
  if (!manifest) return std::nullopt;
  const SegmentComponentRecord* container = nullptr;
  const SegmentComponentRecord* wanted = nullptr;
  for (const auto& record : manifest->records) {
    if (record.kind.variant() == ComponentVariant::PackedSegmentContainer) container = &record;
    if (record.kind == kind) wanted = &record;
  }
  if (wanted == nullptr) return std::nullopt;
  // An external component has its own file, and its payload offset is used directly.
  if (const auto* external = wanted->handle.external()) {
    return std::pair{segment_dir + "/" + external->relative_path, external->payload_offset};
  }
  // Otherwise the component is packed, and its bytes sit inside the container's external file.
  if (container == nullptr || container->handle.external() == nullptr) return std::nullopt;
  const auto* packed = wanted->handle.packed();
  // Packed offsets are relative to the container's payload. For example, container payload_offset
  // 64 and packed offset 100 give file offset 164.
  return std::pair{segment_dir + "/" + container->handle.external()->relative_path,
                   container->handle.external()->payload_offset + packed->offset};
}

// offset counts from the payload's first byte, not the file's. If the component is not found, the
// returned vector is still length bytes long and all zero; bytes past a short read also stay zero.
inline std::vector<std::uint8_t> read_component_bytes(const std::string& segment_dir, ComponentKind kind,
                                                      std::uint64_t offset, std::size_t length) {
  auto where = component_payload_location(segment_dir, kind);
  EXPECT_TRUE(where) << "component not found";
  std::vector<std::uint8_t> bytes(length);
  if (!where) return bytes;
  std::ifstream file(where->first, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(where->second + offset));
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
  return bytes;
}

inline void patch_component(const std::string& segment_dir, ComponentKind kind, std::uint64_t offset,
                            const std::vector<std::uint8_t>& bytes) {
  // Patches bytes at payload-relative offset. It opens with in|out so the file is not truncated
  // and only the given bytes are overwritten in place.
  auto where = component_payload_location(segment_dir, kind);
  ASSERT_TRUE(where) << "component not found";
  std::fstream file(where->first, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(where->second + offset));
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(file.good());
}

// Copies value's sizeof(T) bytes in memory order. For example, le_bytes<std::uint32_t>(1) on a
// little-endian host gives 01 00 00 00.
template <class T>
std::vector<std::uint8_t> le_bytes(T value) {
  std::vector<std::uint8_t> out(sizeof(T));
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}

// Reads sizeof(T) payload bytes at offset and copies them back into a T. It is the inverse of
// le_bytes; a missing component yields a zero T.
template <class T>
T read_component_le(const std::string& segment_dir, ComponentKind kind, std::uint64_t offset) {
  const auto bytes = read_component_bytes(segment_dir, kind, offset, sizeof(T));
  T value{};
  std::memcpy(&value, bytes.data(), sizeof(T));
  return value;
}

}  // namespace velvaroot::testing
