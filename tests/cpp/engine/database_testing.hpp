// Test support for whole databases: small commits through the coordinator and reads that merge the view's
// memtables and segments the way a point read does.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/coordinator/coordinator.hpp"
#include "engine/database.hpp"
#include "engine/database_open.hpp"
#include "engine/engine_state.hpp"
#include "memtable/memtable.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot::testing {

inline DbOptions immediate_options() {
  DbOptions options;
  options.wal_sync_mode = WalSyncMode::immediate();
  return options;
}

inline EngineHandle open_or_die(const std::string& dir, const DbOptions& options,
                                FileSystem& fs = posix_file_system()) {
  auto opened = open_database(dir, options, fs);
  if (!opened) ADD_FAILURE() << "open failed: " << opened.error().display();
  return opened ? std::move(*opened) : EngineHandle();
}

// A Database reference to an engine the test opened directly, for the request facades (which take a
// Database&): it converts to one and lives to the end of the full expression that made it, so
// `upsert_node(as_database(engine), input)` reaches the engine without closing it afterwards.
struct DatabaseOfEngine {
  Database database;
  operator Database&() { return database; }
};

inline DatabaseOfEngine as_database(const EngineHandle& engine) {
  return {Database::share(engine)};
}

inline Result<std::vector<std::uint64_t>> commit(EngineHandle& engine, std::vector<WalOp> ops) {
  auto reply = expect_reply<core_reply::Ids>(engine->submit_core_write_request(core_op::CommitOps{std::move(ops)}));
  if (!reply) return fail(std::move(reply.error()));
  return std::move(reply->ids);
}

inline WalOp node_op(LabelId label, std::string key, NodeId id = 0) {
  NodeRecord record;
  record.id = id;
  record.labels = *NodeLabelSet::from_ids(std::vector<LabelId>{label});
  record.key = std::move(key);
  record.created_at = 1000;
  record.updated_at = 1000;
  record.weight = 1.0f;
  return WalOp::Node{std::move(record)};
}

inline WalOp edge_op(NodeId from, NodeId to, LabelId label, EdgeId id = 0) {
  EdgeRecord record;
  record.id = id;
  record.from = from;
  record.to = to;
  record.label_id = label;
  record.created_at = 1000;
  record.updated_at = 1000;
  record.weight = 0.5f;
  record.valid_from = 0;
  record.valid_to = INT64_MAX;
  return WalOp::Edge{std::move(record)};
}

// The node as the view shows it: the active memtable, the frozen ones newest first, then the segments newest
// first; the first source that knows the id decides (a deletion answers none).
inline std::optional<NodeRecord> read_node(const ReadView& view, NodeId id) {
  const PublishedReadSources& sources = view.sources();
  const SeqNo seq = view.published_seq();
  std::vector<const Memtable*> memtables{sources.active_memtable.get()};
  for (const FlushEpoch& epoch : sources.frozen) memtables.push_back(epoch.memtable.get());
  for (const Memtable* memtable : memtables) {
    if (auto node = memtable->node_at(id, seq)) return node;
    if (memtable->node_deletion_at(id, seq)) return std::nullopt;
  }
  for (const auto& segment : sources.segments) {
    if (segment->node_deleted(id)) return std::nullopt;
    auto node = segment->get_node(id);
    if (!node) {
      ADD_FAILURE() << "segment read failed: " << node.error().display();
      return std::nullopt;
    }
    if (*node) return *node;
  }
  return std::nullopt;
}

inline std::optional<NodeRecord> read_node(EngineHandle& engine, NodeId id) {
  auto guard = engine->begin_read();
  if (!guard) return std::nullopt;
  return read_node(guard->view(), id);
}

inline ManifestState manifest_on_disk(const std::string& dir) {
  auto loaded = load_manifest(posix_file_system(), dir);
  if (!loaded || !*loaded) {
    ADD_FAILURE() << "manifest not loadable";
    return {};
  }
  return (*loaded)->manifest;
}

}  // namespace velvaroot::testing
