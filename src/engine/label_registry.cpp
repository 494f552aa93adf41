/*
 * Binds node and edge label names to ids in a LabelRegistry through one shared routine; the two
 * public functions differ only in which maps, counter and error texts they pass in. A binding is
 * checked in both directions before anything changes, and the registry's next free id and, on
 * request, the name's lowest generation are updated only after it is stored.
 */
#include "engine/label_registry.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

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

// Keeps the lowest generation seen for a name: seen in 4, then 2, then 7 leaves 2.
void note_generation(LabelRegistry::GenerationMap& generations, std::string_view name, std::uint64_t generation) {
  if (auto it = generations.find(name); it != generations.end()) {
    it->second = std::min(it->second, generation);
  } else {
    generations.emplace(std::string(name), generation);
  }
}

// Checks run in a fixed order (name rules, reserved id 0, name already bound, id already bound),
// so a failure leaves the map, the generations and `next_id` untouched.
Status register_token(LabelTokenMap& map, LabelRegistry::GenerationMap& generations, LabelId& next_id,
                      const LabelSpaceTexts& texts, std::string_view name, LabelId id, bool track_generation,
                      std::uint64_t generation) {
  if (auto valid = validate_label_token_name(name); !valid) return fail(std::move(valid.error()));
  if (id == 0) return fail(EngineError::invalid_operation(texts.reserved));
  // Re-binding an existing pair is accepted; it still lowers the recorded generation, but
  // `next_id` is not touched.
  if (const std::optional<LabelId> bound = map.id_of(name)) {
    if (*bound != id) {
      return fail(EngineError::corrupt_wal(fmt::format(fmt::runtime(texts.name_conflict), name, *bound, id)));
    }
    if (track_generation) note_generation(generations, name, generation);
    return {};
  }
  if (const std::string* bound_name = map.name_of(id)) {
    return fail(EngineError::corrupt_wal(fmt::format(fmt::runtime(texts.id_conflict), id, *bound_name, name)));
  }
  // Both directions were checked above, the name is valid (so not empty) and the id is not 0: a refusal
  // here would mean the map broke its own contract.
  if (!map.insert(name, id)) internal_fault("label token map refused a checked binding");
  if (track_generation) note_generation(generations, name, generation);
  // At the largest id, id + 1 would wrap to 0, so `next_id` stays at the maximum instead.
  if (id == std::numeric_limits<LabelId>::max()) {
    next_id = id;
  } else {
    // `next_id` only ever grows: with next 3, id 5 gives 6; with next 9, id 5 leaves 9.
    next_id = std::max(next_id, static_cast<LabelId>(id + 1));
  }
  return {};
}

}  // namespace

Status register_node_label_token(LabelRegistry& registry, std::string_view name, LabelId id, bool track_generation,
                                 std::uint64_t generation) {
  return register_token(registry.catalog.node_labels, registry.node_label_generations, registry.next_node_label_id,
                        kNodeTexts, name, id, track_generation, generation);
}

Status register_edge_label_token(LabelRegistry& registry, std::string_view name, LabelId id, bool track_generation,
                                 std::uint64_t generation) {
  return register_token(registry.catalog.edge_labels, registry.edge_label_generations, registry.next_edge_label_id,
                        kEdgeTexts, name, id, track_generation, generation);
}

}  // namespace velvaroot
