/*
 * Keeps the label token registry's two spaces, node labels and edge labels, consistent in both
 * directions. A LabelSpace bundles references to one space's token map, name map, generation map,
 * next counter and error texts, so a single register_token serves both spaces. load_space feeds
 * each manifest entry through register_token without generation tracking, which is how a registry
 * is built from a manifest at open. apply_label_token_op dispatches on the log operation's
 * variant: it checks the tokens of node and edge records, and registers ensure-label bindings
 * before copying them into the in-memory manifest.
 */
#include "engine/manifest/label_registry.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <type_traits>
#include <variant>

#include "engine/manifest/catalogue_state.hpp"
#include "engine/manifest/manifest.hpp"
#include "wal/wal_op.hpp"

namespace velvaroot {

namespace {

// The texts that differ between the two label spaces.
struct LabelSpaceTexts {
  const char* reserved;
  const char* name_conflict;  // name, bound id, requested id
  const char* id_conflict;    // id, bound name, requested name
};

constexpr LabelSpaceTexts kNodeTexts{
    "node label token ID 0 is reserved",
    "node label token conflict: label '{}' is assigned to both label_id {} and {}",
    "node label token conflict: label_id {} is assigned to both '{}' and '{}'",
};
constexpr LabelSpaceTexts kEdgeTexts{
    "edge-label token ID 0 is reserved",
    "edge-label token conflict: edge label '{}' is assigned to both label_id {} and {}",
    "edge-label token conflict: label_id {} is assigned to both '{}' and '{}'",
};

// One label space of the registry, as references into it.
struct LabelSpace {
  LabelTokenMap& map;
  LabelTokenRegistry::NameMap& names;
  LabelTokenRegistry::GenerationMap& generations;
  LabelId& next_id;
  const LabelSpaceTexts& texts;
};

// The returned LabelSpace holds references into `r`, so it must not outlive the registry.
LabelSpace node_space(LabelTokenRegistry& r) {
  return {r.catalog.node_labels, r.node_names, r.node_label_generations, r.next_node_label_id, kNodeTexts};
}
LabelSpace edge_space(LabelTokenRegistry& r) {
  return {r.catalog.edge_labels, r.edge_names, r.edge_label_generations, r.next_edge_label_id, kEdgeTexts};
}

// Keeps the lowest generation seen. A name registered in generation 7, then 5, then 9 ends up at
// 5.
void note_generation(LabelTokenRegistry::GenerationMap& generations, std::string_view name, std::uint64_t generation) {
  if (auto it = generations.find(name); it != generations.end()) {
    it->second = std::min(it->second, generation);
  } else {
    generations.emplace(std::string(name), generation);
  }
}

// Saturates instead of wrapping, since wrapping would hand out the reserved token 0. For example,
// a bound max stays max, while 6 gives 7.
LabelId next_after(LabelId id) noexcept { return id == std::numeric_limits<LabelId>::max() ? id : id + 1; }

// Every check runs before any write, so a refusal leaves the space unchanged. The order of checks
// is name rules, id 0, the name's existing binding, then the id's existing binding.
Status register_token(LabelSpace space, std::string_view name, LabelId id, bool track_generation,
                      std::uint64_t generation) {
  if (auto valid = validate_label_token_name(name); !valid) return fail(std::move(valid.error()));
  if (id == 0) return fail(EngineError::invalid_operation(space.texts.reserved));
  // An already-bound identical pair is accepted and only refreshes the generation. It returns
  // before the counter update, which that binding already raised.
  if (const std::optional<LabelId> bound = space.map.id_of(name)) {
    if (*bound != id) {
      // fmt::runtime is needed because the format string is chosen at run time from the space's
      // texts, not fixed at compile time.
      return fail(EngineError::corrupt_wal(fmt::format(fmt::runtime(space.texts.name_conflict), name, *bound, id)));
    }
    if (track_generation) note_generation(space.generations, name, generation);
    return {};
  }
  if (const std::string* bound_name = space.map.name_of(id)) {
    return fail(EngineError::corrupt_wal(fmt::format(fmt::runtime(space.texts.id_conflict), id, *bound_name, name)));
  }
  // Both directions were checked above, the name is valid (so not empty) and the id is not 0: a refusal
  // here would mean the map broke its own contract.
  if (!space.map.insert(name, id)) internal_fault("label token map refused a checked binding");
  // The ordered name map mirrors the catalog map, so manifest copies can walk names in byte order.
  space.names.emplace(std::string(name), id);
  if (track_generation) note_generation(space.generations, name, generation);
  // With next_id 3, registering id 7 gives 8. Registering id 2 afterwards leaves it at 8, because
  // the counter never falls.
  space.next_id = std::max(space.next_id, next_after(id));
  return {};
}

Status load_space(LabelSpace space, const LabelTokenNameMap& tokens, LabelId manifest_next) {
  for (const auto& [name, id] : tokens) {
    // This pre-check reports an id clash as ManifestError. Without it, register_token would report
    // the same clash as CorruptWal.
    if (const std::string* bound_name = space.map.name_of(id); bound_name != nullptr && *bound_name != name) {
      return fail(EngineError::manifest(fmt::format(fmt::runtime(space.texts.id_conflict), id, *bound_name, name)));
    }
    // Manifest tokens are already on disk, so they carry no generation.
    if (auto ok = register_token(space, name, id, false, 0); !ok) return ok;
  }
  // The manifest's counter takes over only when it is larger, so a lower stored value cannot
  // undercut a bound token.
  space.next_id = std::max(space.next_id, manifest_next);
  return {};
}

}  // namespace

Status register_node_label_token(LabelTokenRegistry& registry, std::string_view name, LabelId id,
                                 bool track_generation, std::uint64_t generation) {
  return register_token(node_space(registry), name, id, track_generation, generation);
}

Status register_edge_label_token(LabelTokenRegistry& registry, std::string_view name, LabelId id,
                                 bool track_generation, std::uint64_t generation) {
  return register_token(edge_space(registry), name, id, track_generation, generation);
}

Result<LabelTokenRegistry> manifest_label_tokens_check(const ManifestState& manifest) {
  // Registration raises the counters only as far as the bound tokens need; the manifest's counters, which
  // the catalogue check has found above every token, then take over.
  LabelTokenRegistry registry;
  // The registry is local, so a failure in either space discards the partial result. Node
  // conflicts are reported before edge conflicts.
  if (auto ok = load_space(node_space(registry), manifest.node_label_tokens, manifest.next_node_label_id); !ok) {
    return fail(std::move(ok.error()));
  }
  if (auto ok = load_space(edge_space(registry), manifest.edge_label_tokens, manifest.next_edge_label_id); !ok) {
    return fail(std::move(ok.error()));
  }
  return registry;
}

Status apply_label_token_op(LabelTokenRegistry& registry, ManifestState& manifest, const WalOp& op,
                            std::uint64_t current_generation) {
  return std::visit(
      [&](const auto& body) -> Status {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, WalOp::Node>) {
          // Every label is checked, and the first unbound one in the record's label order is
          // reported.
          for (const LabelId id : body.record.labels) {
            if (registry.catalog.node_labels.name_of(id) == nullptr) {
              return fail(EngineError::invalid_operation(
                  fmt::format("node label_id {} does not exist in the node label catalog", id)));
            }
          }
          return {};
        } else if constexpr (std::is_same_v<T, WalOp::Edge>) {
          if (registry.catalog.edge_labels.name_of(body.record.label_id) == nullptr) {
            return fail(EngineError::invalid_operation(fmt::format(
                "edge-label label_id {} does not exist in the edge-label catalog", body.record.label_id)));
          }
          return {};
        } else if constexpr (std::is_same_v<T, WalOp::EnsureNodeLabel> || std::is_same_v<T, WalOp::EnsureEdgeLabel>) {
          constexpr bool kNode = std::is_same_v<T, WalOp::EnsureNodeLabel>;
          // Only one branch runs, chosen by the variant type. Both ensure bodies expose name and
          // label_id.
          auto registered = kNode ? register_node_label_token(registry, body.name, body.label_id, true,
                                                              current_generation)
                                  : register_edge_label_token(registry, body.name, body.label_id, true,
                                                              current_generation);
          // A refused registration returns before the manifest write, so neither the registry nor
          // the manifest changes.
          if (!registered) return registered;
          // Copies the whole registry, so the manifest's maps and counters become exactly the
          // registry's after each successful ensure.
          write_label_tokens_to_manifest(manifest, registry);
          return {};
        } else if constexpr (std::is_same_v<T, WalOp::BeginAtomicBatch> ||
                             std::is_same_v<T, WalOp::CommitAtomicBatch>) {
          // Batch markers are refused here and never fall through to the default case.
          return fail(EngineError::invalid_operation("WAL atomic batch markers cannot be applied as normal write ops"));
        } else {
          return {};  // deletions carry no label
        }
      },
      op.op);
}

}  // namespace velvaroot
