#include "engine/write/write_node_upsert.hpp"

#include <fmt/core.h>

#include <string>
#include <unordered_map>
#include <utility>

#include "common/label_names.hpp"
#include "common/siphash.hpp"
#include "engine/ext/vector_validation.hpp"

namespace velvaroot {

namespace {

struct PairKey {
  LabelId label = 0;
  std::string_view key;
  friend bool operator==(const PairKey&, const PairKey&) = default;
};

struct PairKeyHash {
  // Not noexcept, so the pair index keeps each node's hash code (it hashes key bytes; see SipHasher).
  std::size_t operator()(const PairKey& pair) const {
    return std::hash<std::string_view>{}(pair.key) ^ (static_cast<std::size_t>(pair.label) * 0x9E3779B97F4A7C15ull);
  }
};

struct Holder {
  NodeId id = 0;
  std::int64_t created_at = 0;
};

NodeRecord build_record(NodeInput& input, const NodeLabelSet& set, const Holder& holder, std::int64_t now_ms) {
  NodeRecord record;
  record.id = holder.id;
  record.labels = set;
  record.key = std::move(input.key);
  record.props = std::move(input.props);
  record.created_at = holder.created_at;
  record.updated_at = now_ms;
  record.weight = input.weight;
  record.dense_vector = std::move(input.dense_vector);
  record.sparse_vector = std::move(input.sparse_vector);
  return record;
}

}  // namespace

EngineError node_key_conflict_error(std::string_view key, NodeId first, NodeId second) {
  return EngineError::invalid_operation(fmt::format(
      "node key conflict for key '{}': requested label memberships resolve to node IDs {} and {}", key, first, second));
}

Result<CheckedNodeLabelNames> check_node_input(NodeInput& input, const std::optional<DenseVectorConfig>& dense) {
  auto names = check_node_label_names(std::span<const std::string>(input.labels));
  if (!names) return fail(std::move(names.error()));
  if (input.key.size() > kMaxNodeKeyBytes) {
    return fail(EngineError::invalid_operation(
        fmt::format("node key must be at most {} UTF-8 bytes, got {}", kMaxNodeKeyBytes, input.key.size())));
  }
  auto vectors = validate_node_vectors(dense, std::move(input.dense_vector), std::move(input.sparse_vector));
  if (!vectors) return fail(std::move(vectors.error()));
  input.dense_vector = std::move(vectors->dense);
  input.sparse_vector = std::move(vectors->sparse);
  return *names;
}

Result<std::optional<NodeKeyHolder>> live_node_by_label_key(const WriteSources& sources, LabelId label,
                                                            std::string_view key) {
  const NodeKeyRequest request{label, std::string(key)};
  auto found = sources.list().nodes_by_keys(std::span<const NodeKeyRequest>(&request, 1));
  if (!found) return fail(std::move(found.error()));
  if (found->empty() || !found->front()) return std::optional<NodeKeyHolder>{};
  return std::optional<NodeKeyHolder>{NodeKeyHolder{found->front()->id, found->front()->created_at}};
}

namespace {

// A request of one input, which every single upsert is: no earlier input can have written or given up a
// pair, so the committed holders alone decide, and the pair index and staging of the general case (a
// handful of allocations per write) are not needed. The holders are looked at in the order of the label
// set, as the general case does, so a conflict names the same two nodes.
Result<NodeUpsertPlan> plan_single_node_upsert(const WriteSources& sources, NodeInput& input, const NodeLabelSet& set,
                                               std::int64_t now_ms, WriteCounters& counters) {
  std::vector<NodeKeyRequest> requests;
  requests.reserve(set.count());
  for (const LabelId label : set) requests.push_back(NodeKeyRequest{label, input.key});
  auto committed = sources.list().nodes_by_keys(requests);
  if (!committed) return fail(std::move(committed.error()));
  std::optional<Holder> resolved;
  for (const std::optional<NodeRecord>& holder : *committed) {
    if (!holder) continue;
    if (!resolved) {
      resolved = Holder{holder->id, holder->created_at};
    } else if (resolved->id != holder->id) {
      return fail(node_key_conflict_error(input.key, resolved->id, holder->id));
    }
  }
  if (!resolved) {
    auto id = allocate_node_id(counters);
    if (!id) return fail(std::move(id.error()));
    resolved = Holder{*id, now_ms};
  }
  NodeUpsertPlan plan;
  plan.ids.push_back(resolved->id);
  plan.ops.emplace_back(WalOp::Node{build_record(input, set, *resolved, now_ms)});
  return plan;
}

}  // namespace

Result<NodeUpsertPlan> plan_node_upsert(const WriteSources& sources, std::span<NodeInput> inputs,
                                        std::span<const NodeLabelSet> labels, std::int64_t now_ms,
                                        WriteCounters& counters) {
  if (labels.size() != inputs.size()) internal_fault("node upsert planned with a label set per input missing");
  if (inputs.size() == 1) return plan_single_node_upsert(sources, inputs[0], labels[0], now_ms, counters);

  // Every distinct identity pair once, in order of first appearance. The requests own copies of the keys,
  // so the pair index below can borrow them while the inputs' keys are moved into records.
  std::vector<NodeKeyRequest> requests;
  requests.reserve(std::min<std::size_t>(inputs.size(), 4096));
  std::unordered_map<PairKey, std::size_t, PairKeyHash> pair_index;
  pair_index.reserve(std::min<std::size_t>(inputs.size(), 4096));
  // While collecting, the index borrows the inputs' keys (the requests' strings move as the vector grows).
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    for (const LabelId label : labels[i]) {
      if (pair_index.contains(PairKey{label, inputs[i].key})) continue;
      requests.push_back(NodeKeyRequest{label, inputs[i].key});
      pair_index.emplace(PairKey{label, inputs[i].key}, requests.size() - 1);
    }
  }
  // From here on it borrows the requests' strings, which stay put, since the inputs' keys move into records.
  pair_index.clear();
  for (std::size_t p = 0; p < requests.size(); ++p) pair_index.emplace(PairKey{requests[p].label_id, requests[p].key}, p);

  auto committed = sources.list().nodes_by_keys(requests);
  if (!committed) return fail(std::move(committed.error()));
  std::unordered_map<NodeId, const NodeRecord*, IdHash> committed_by_id;
  for (const std::optional<NodeRecord>& record : *committed) {
    if (record) committed_by_id.emplace(record->id, &*record);
  }

  std::vector<std::optional<Holder>> staged(requests.size());
  std::vector<bool> vacated(requests.size(), false);
  std::unordered_map<NodeId, NodeLabelSet, IdHash> staged_labels;

  NodeUpsertPlan plan;
  plan.ids.reserve(std::min<std::size_t>(inputs.size(), 4096));
  plan.ops.reserve(std::min<std::size_t>(inputs.size(), 4096));
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    NodeInput& input = inputs[i];
    const NodeLabelSet& set = labels[i];
    std::optional<Holder> resolved;
    for (const LabelId label : set) {
      const std::size_t p = pair_index.at(PairKey{label, input.key});
      std::optional<Holder> hit;
      if (staged[p]) {
        hit = staged[p];
      } else if (!vacated[p] && (*committed)[p]) {
        hit = Holder{(*committed)[p]->id, (*committed)[p]->created_at};
      }
      if (!hit) continue;
      if (!resolved) {
        resolved = hit;
      } else if (resolved->id != hit->id) {
        return fail(node_key_conflict_error(input.key, resolved->id, hit->id));
      }
    }
    if (!resolved) {
      auto id = allocate_node_id(counters);
      if (!id) return fail(std::move(id.error()));
      resolved = Holder{*id, now_ms};
    }

    // The labels the node had before this input: as an earlier input wrote it, else as committed.
    std::optional<NodeLabelSet> previous;
    if (auto s = staged_labels.find(resolved->id); s != staged_labels.end()) {
      previous = s->second;
    } else if (auto c = committed_by_id.find(resolved->id); c != committed_by_id.end()) {
      previous = c->second->labels;
    }
    if (previous) {
      for (const LabelId label : *previous) {
        if (set.contains(label)) continue;
        // A pair no input names can never be looked up again in this request.
        if (auto p = pair_index.find(PairKey{label, input.key}); p != pair_index.end()) {
          staged[p->second].reset();
          vacated[p->second] = true;
        }
      }
    }
    for (const LabelId label : set) {
      const std::size_t p = pair_index.at(PairKey{label, input.key});
      vacated[p] = false;
      staged[p] = resolved;
    }
    staged_labels.insert_or_assign(resolved->id, set);

    plan.ids.push_back(resolved->id);
    plan.ops.emplace_back(WalOp::Node{build_record(input, set, *resolved, now_ms)});
  }
  return plan;
}

}  // namespace velvaroot
