// Test support for the write path: a database opened through the engine, request builders and reads of
// the newest committed state through the published view.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "database_testing.hpp"
#include "client/writes.hpp"
#include "engine/read/source_list.hpp"
#include "engine_testing.hpp"

namespace velvaroot::testing {

// Builds a NodeInput from its parts. Leaving out props gives an empty map, and leaving out weight
// gives 1.0, so most tests pass only labels and a key.
inline NodeInput node_input(std::vector<std::string> labels, std::string key, PropMap props = {},
                            float weight = 1.0f) {
  NodeInput input;
  input.labels = std::move(labels);
  input.key = std::move(key);
  input.props = std::move(props);
  input.weight = weight;
  return input;
}

// Builds an EdgeInput between two existing node ids, with the same defaults as node_input: empty
// props and weight 1.0.
inline EdgeInput edge_input(NodeId from, NodeId to, std::string label, PropMap props = {}, float weight = 1.0f) {
  EdgeInput input;
  input.from = from;
  input.to = to;
  input.label = std::move(label);
  input.props = std::move(props);
  input.weight = weight;
  return input;
}

// Each limit passes through unchanged, so a test can leave any one of age, weight or label as
// std::nullopt.
inline PruneRequest prune_request(std::optional<std::int64_t> max_age_ms, std::optional<float> max_weight,
                                  std::optional<std::string> label = std::nullopt) {
  PruneRequest request;
  request.max_age_ms = max_age_ms;
  request.max_weight = max_weight;
  request.label = std::move(label);
  return request;
}

// Builds a one-entry property map holding an integer, for example props_of("n", 3).
inline PropMap props_of(std::string key, std::int64_t value) {
  PropMap props;
  props.set(std::move(key), PropValue::integer(value));
  return props;
}

// On an error, records a non-fatal gtest failure and returns a default-constructed T, so the test
// keeps running; T must therefore be default-constructible.
template <class T>
T value_or_die(Result<T> result) {
  if (!result) {
    ADD_FAILURE() << "unexpected error: " << result.error().display();
    return T{};
  }
  return std::move(*result);
}

// Gives "ok" on success and otherwise the error's display text, for use in assertion messages.
inline std::string error_text(const Status& status) { return status ? "ok" : status.error().display(); }
template <class T>
std::string error_text(const Result<T>& result) {
  return result ? "ok" : result.error().display();
}

// Opens a fresh read and looks the node up at the view's published sequence, so it sees the newest
// committed state. If no read can be opened it returns nullopt quietly, but a failed lookup is
// also reported as a test failure.
inline std::optional<NodeRecord> node_of(EngineHandle& engine, NodeId id) {
  auto guard = engine->begin_read();
  if (!guard) return std::nullopt;
  auto found = SourceList::of_view(guard->view(), guard->view().published_seq()).node_by_id(id);
  if (!found) {
    ADD_FAILURE() << found.error().display();
    return std::nullopt;
  }
  return *found;
}

inline std::optional<EdgeRecord> edge_of(EngineHandle& engine, EdgeId id) {
  auto guard = engine->begin_read();
  if (!guard) return std::nullopt;
  auto found = SourceList::of_view(guard->view(), guard->view().published_seq()).edge_by_id(id);
  if (!found) {
    ADD_FAILURE() << found.error().display();
    return std::nullopt;
  }
  return *found;
}

// Yields nullopt when no read can be opened; otherwise it gives the node-label table's answer for
// the name.
inline std::optional<LabelId> node_label_token(EngineHandle& engine, const std::string& name) {
  auto guard = engine->begin_read();
  return guard ? guard->view().labels->node_labels.id_of(name) : std::nullopt;
}

// Gives 0 when no read can be opened.
inline SeqNo published_seq(EngineHandle& engine) {
  auto guard = engine->begin_read();
  return guard ? guard->view().published_seq() : 0;
}

// Submits a Flush core write and requires a Segment reply; errors pass through. The segment itself
// is optional in the reply.
inline Result<std::optional<SegmentInfo>> flush_now(EngineHandle& engine) {
  auto reply = expect_reply<core_reply::Segment>(engine->submit_core_write_request(core_op::Flush{}));
  if (!reply) return fail(std::move(reply.error()));
  return std::move(reply->segment);
}

// Sums only files with the .wal extension directly inside dir, without recursing;
// directory_iterator throws if dir cannot be opened.
inline std::uint64_t log_bytes(const std::string& dir) {
  std::uint64_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".wal") total += entry.file_size();
  }
  return total;
}

}  // namespace velvaroot::testing
