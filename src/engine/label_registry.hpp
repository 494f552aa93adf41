// The engine's label registry: every node and edge label token the database knows, in both directions,
// with the lowest log generation each name was seen in and the next free id of each label space.
//
// Threads: the opening thread owns it during log replay; afterwards the engine guards it with its own
// lock (readers take snapshots of `catalog`). Nothing here locks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/engine_error.hpp"
#include "common/label_names.hpp"
#include "common/records.hpp"
#include "common/siphash.hpp"

namespace velvaroot {

struct LabelRegistry {
  using GenerationMap = std::unordered_map<std::string, std::uint64_t, SipTextHasher, std::equal_to<>>;

  // Name <-> id in both label spaces; a read view's catalog is a copy of it.
  LabelCatalog catalog;
  // For each name registered with generation tracking, the lowest log generation it was seen in.
  GenerationMap node_label_generations;
  GenerationMap edge_label_generations;
  // Next id to hand out in each space: always above every bound id (saturating at the u32 maximum).
  LabelId next_node_label_id = 1;
  LabelId next_edge_label_id = 1;
};

// Binds a node label name to `id` in the registry. Refuses, changing nothing: a name that breaks the
// label name rules (the rule's InvalidOperation), id 0 (InvalidOperation "node label token ID 0 is
// reserved"), a name bound to another id and an id bound to another name (CorruptWal; the log and the
// registry contradict each other). A pair that is already bound is accepted. With `track_generation` the
// name's generation becomes the lowest one it was seen in.
Status register_node_label_token(LabelRegistry& registry, std::string_view name, LabelId id, bool track_generation,
                                 std::uint64_t generation);
// The same for edge labels, with the edge-label texts.
Status register_edge_label_token(LabelRegistry& registry, std::string_view name, LabelId id, bool track_generation,
                                 std::uint64_t generation);

}  // namespace velvaroot
