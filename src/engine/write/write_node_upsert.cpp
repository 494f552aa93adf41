#include "engine/write/write_node_upsert.hpp"

#include <fmt/core.h>

#include <string>
#include <unordered_map>
#include <utility>

#include "common/interrupt.hpp"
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
  auto found = sources.list().node_holdings_by_keys(std::span<const NodeKeyRequest>(&request, 1));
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
  auto committed = sources.list().node_holdings_by_keys(requests);
  if (!committed) return fail(std::move(committed.error()));
  if (Status go_on = check_stop(); !go_on) return fail(std::move(go_on.error()));
  std::optional<Holder> resolved;
  for (const std::optional<NodeKeyHolding>& holder : *committed) {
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

  // Every distinct identity pair once, in order of first appearance, and each input's pairs in the order of
  // its label set. The requests own copies of the keys and are never reallocated (sized for every pair up
  // front), so the pair index borrows their keys while the inputs' keys are moved into records.
  std::size_t total_pairs = 0;
  for (const NodeLabelSet& set : labels) total_pairs += set.count();
  std::vector<NodeKeyRequest> requests;
  requests.reserve(total_pairs);
  std::unordered_map<PairKey, std::size_t, PairKeyHash> pair_index;
  pair_index.reserve(total_pairs);
  std::vector<std::size_t> pair_of_input;
  pair_of_input.reserve(total_pairs);
  // An interrupted caller's batch is refused while it is planned, before anything is logged.
  StopPoll stop;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (Status go_on = stop.tick(); !go_on) return fail(std::move(go_on.error()));
    for (const LabelId label : labels[i]) {
      requests.push_back(NodeKeyRequest{label, inputs[i].key});
      const auto [at, inserted] = pair_index.try_emplace(PairKey{label, requests.back().key}, requests.size() - 1);
      if (!inserted) requests.pop_back();
      pair_of_input.push_back(at->second);
    }
  }

  // Only what identity needs of each committed holder (id, created_at, labels), not its record.
  auto committed = sources.list().node_holdings_by_keys(requests);
  if (!committed) return fail(std::move(committed.error()));
  if (Status go_on = check_stop(); !go_on) return fail(std::move(go_on.error()));
  std::unordered_map<NodeId, const NodeKeyHolding*, IdHash> committed_by_id;
  for (const std::optional<NodeKeyHolding>& holding : *committed) {
    if (holding) committed_by_id.emplace(holding->id, &*holding);
  }

  std::vector<std::optional<Holder>> staged(requests.size());
  std::vector<bool> vacated(requests.size(), false);
  // The labels an earlier input of this request gave a node: nodes new in this request are numbered
  // consecutively from `first_new_id`, so theirs sit in a list by id; only committed nodes need the map.
  const NodeId first_new_id = counters.next_node_id;
  std::vector<NodeLabelSet> new_node_labels;
  new_node_labels.reserve(std::min<std::size_t>(inputs.size(), 4096));
  // Ids this request allocated; a committed id never reaches the list, whatever the counters say.
  const auto is_new = [&](NodeId id) { return id >= first_new_id && id - first_new_id < new_node_labels.size(); };
  std::unordered_map<NodeId, NodeLabelSet, IdHash> staged_labels;

  // One id and one op per input, and the inputs are records already held in memory: the lists are sized
  // once instead of regrown by doubling, which would peak at one and a half of the op list plus the copy.
  NodeUpsertPlan plan;
  plan.ids.reserve(inputs.size());
  plan.ops.reserve(inputs.size());
  std::size_t first_pair = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (Status go_on = stop.tick(); !go_on) return fail(std::move(go_on.error()));
    NodeInput& input = inputs[i];
    const NodeLabelSet& set = labels[i];
    const std::span<const std::size_t> pairs(pair_of_input.data() + first_pair, set.count());
    first_pair += set.count();
    std::optional<Holder> resolved;
    for (const std::size_t p : pairs) {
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
    // The labels the node had before this input: as an earlier input wrote it, else as committed.
    const NodeLabelSet* previous = nullptr;
    if (!resolved) {
      auto id = allocate_node_id(counters);
      if (!id) return fail(std::move(id.error()));
      resolved = Holder{*id, now_ms};
      new_node_labels.push_back(set);
    } else if (is_new(resolved->id)) {
      previous = &new_node_labels[resolved->id - first_new_id];
    } else if (auto s = staged_labels.find(resolved->id); s != staged_labels.end()) {
      previous = &s->second;
    } else if (auto c = committed_by_id.find(resolved->id); c != committed_by_id.end()) {
      previous = &c->second->labels;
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
    for (const std::size_t p : pairs) {
      vacated[p] = false;
      staged[p] = resolved;
    }
    if (is_new(resolved->id)) {
      new_node_labels[resolved->id - first_new_id] = set;
    } else {
      staged_labels.insert_or_assign(resolved->id, set);
    }

    plan.ids.push_back(resolved->id);
    plan.ops.emplace_back(WalOp::Node{build_record(input, set, *resolved, now_ms)});
  }
  return plan;
}

}  // namespace velvaroot
