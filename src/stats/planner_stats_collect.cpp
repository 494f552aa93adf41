/*
 * Builds a segment's planner statistics from its nodes and edges. CollectionBuilder is the shared
 * core. Nodes feed per-label counts plus id and timestamp bounds. A first pass sketches each
 * label's undeclared property keys. choose_tracked then fixes the tracked (label, key) set from
 * declared node-property indexes plus the sketch. A second pass accumulates value kinds, value
 * hashes and numeric keys for those pairs. Edges are counted per direction, through FanoutBatch,
 * into open-addressed per-node tables. The flush entry points examine every node. The compaction
 * job decodes stored records for a budgeted sample and walks the nodes and both edge directions
 * concurrently. planner_stats_assemble adds declarations and index sections to form the versioned
 * record.
 */
#include "stats/planner_stats_collect.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/byte_coding.hpp"
#include "common/cpu_pool.hpp"
#include "common/fnv1a.hpp"
#include "common/msgpack_property.hpp"
#include "common/numeric_range_key.hpp"
#include "index/index_identity.hpp"

namespace velvaroot {

namespace {

// ceil(i * n / k) without overflow for any n.
std::uint64_t bucket_end(std::uint64_t i, std::uint64_t n, std::uint64_t k) {
  // The 128-bit product keeps i * n exact. Example: n = 10 and k = 3 give ends 4, 7 and 10.
  const unsigned __int128 num = static_cast<unsigned __int128>(i) * n;
  return static_cast<std::uint64_t>((num + k - 1) / k);
}

// Splits a sorted range into k = min(n, cap) buckets of near-equal size. Each bucket passes its
// last element as the upper bound and its size as the count. Because k <= n, every bucket holds at
// least one element, the counts sum to n and the uppers are non-decreasing, which are the rules
// the range bucket check applies. Example: n = 10 with k = 3 gives sizes 4, 3 and 3, ending at
// sorted[3], sorted[6] and sorted[9].
template <class T, class Make>
void equi_depth(std::span<const T> sorted, Make&& make) {
  const std::uint64_t n = sorted.size();
  if (n == 0) return;
  const std::uint64_t k = std::min<std::uint64_t>(n, kPlannerStatsBucketCap);
  std::uint64_t prev = 0;
  for (std::uint64_t i = 1; i <= k; ++i) {
    const std::uint64_t end = bucket_end(i, n, k);
    make(sorted[end - 1], end - prev);
    prev = end;
  }
}

// (label, property key), looked up with a borrowed key so the hot loops allocate nothing for pairs they
// already track.
struct LabelKey {
  LabelId label = 0;
  std::string key;
};
struct LabelKeyView {
  LabelId label = 0;
  std::string_view key;
};
// Transparent, so map lookups can take a LabelKeyView without building a std::string. It orders by
// label, then key, which keeps all keys of one label adjacent in the maps.
struct LabelKeyLess {
  using is_transparent = void;
  static LabelKeyView view(const LabelKey& k) { return {k.label, k.key}; }
  static LabelKeyView view(const LabelKeyView& k) { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    const LabelKeyView x = view(a);
    const LabelKeyView y = view(b);
    return x.label != y.label ? x.label < y.label : x.key < y.key;
  }
};

// Every kind other than Equality counts as a range declaration.
PropertyStatsTrackedReason reason_of(SecondaryIndexKind kind) {
  return kind == SecondaryIndexKind::Equality ? PropertyStatsTrackedReason::DeclaredEquality
                                              : PropertyStatsTrackedReason::DeclaredRange;
}

using DeclaredProperties = std::map<LabelKey, PropertyStatsTrackedReason, LabelKeyLess>;

// Only node-property targets are kept. A pair declared by both an equality and a range index
// becomes DeclaredEqualityAndRange, whichever declaration comes first.
DeclaredProperties declared_properties(std::span<const SecondaryIndexManifestEntry> declarations) {
  DeclaredProperties out;
  for (const SecondaryIndexManifestEntry& d : declarations) {
    const auto* target = std::get_if<SecondaryIndexTarget::NodeProperty>(&d.target.target);
    if (target == nullptr) continue;
    const PropertyStatsTrackedReason reason = reason_of(d.kind);
    auto [it, inserted] = out.try_emplace(LabelKey{target->label_id, target->prop_key}, reason);
    if (!inserted && it->second != reason) it->second = PropertyStatsTrackedReason::DeclaredEqualityAndRange;
  }
  return out;
}

// Space-Saving heavy hitters over one label's property keys.
class KeySketch {
 public:
  // Counts saturate rather than wrap.
  void add(std::string_view key) {
    if (auto it = counts_.find(key); it != counts_.end()) {
      it->second = planner_stats_sat_add(it->second, 1);
      return;
    }
    if (counts_.size() < kPlannerStatsSketchCap) {
      counts_.emplace(std::string(key), 1);
      return;
    }
    // Evict the smallest count; among equal ones the byte-wise greatest key.
    auto victim = counts_.begin();
    // A linear scan over at most kPlannerStatsSketchCap keys. The tie-break makes the victim
    // depend only on the counts and keys, not on map internals.
    for (auto it = counts_.begin(); it != counts_.end(); ++it) {
      if (it->second < victim->second || (it->second == victim->second && it->first > victim->first)) victim = it;
    }
    // The newcomer inherits the evicted count plus one, so a tracked key's count never falls below
    // its true occurrences. Example: in a full sketch whose smallest count 2 is held by "a" and
    // "b", "b" is evicted and the new key starts at 3.
    const std::uint64_t count = planner_stats_sat_add(victim->second, 1);
    counts_.erase(victim);
    counts_.emplace(std::string(key), count);
  }
  const std::map<std::string, std::uint64_t, std::less<>>& keys() const noexcept { return counts_; }

 private:
  std::map<std::string, std::uint64_t, std::less<>> counts_;
};

// Per (label, key) totals from the second pass. `kinds` is indexed by the value's kind number.
// `distinct` maps a canonical value hash to its count up to the distinct cap. `overflow` records
// that a new hash was refused. `numeric` holds encoded sort keys of numeric values up to their
// cap.
struct PropertyAccumulator {
  PropertyStatsTrackedReason reason = PropertyStatsTrackedReason::GeneralTopProperty;
  std::uint64_t present = 0;
  std::array<std::uint64_t, kPropKindCount> kinds{};
  std::unordered_map<std::uint64_t, std::uint64_t> distinct;
  bool overflow = false;
  std::vector<PlannerStatsKey> numeric;
};
using PropertyAccumulators = std::map<LabelKey, PropertyAccumulator, LabelKeyLess>;

PropertyAccumulator make_accumulator(PropertyStatsTrackedReason reason) {
  PropertyAccumulator accumulator;
  accumulator.reason = reason;
  return accumulator;
}

bool is_declared(PropertyStatsTrackedReason r) {
  return r != PropertyStatsTrackedReason::GeneralTopProperty;
}

// Takes the accumulator by mutable reference because its numeric keys are sorted in place.
PropertyPlannerStats property_summary(LabelId label, const std::string& key, PropertyAccumulator& acc) {
  PropertyPlannerStats out;
  out.label_id = label;
  out.prop_key = key;
  out.tracked_reason = acc.reason;
  out.present_count = acc.present;
  // Kind 0 is read as null both here and as the first field of value_kind_counts, which the
  // validator compares with null_count.
  out.null_count = acc.kinds[0];
  ValueKindCounts& k = out.value_kind_counts;
  k = {acc.kinds[0], acc.kinds[1], acc.kinds[2], acc.kinds[3], acc.kinds[4],
       acc.kinds[5], acc.kinds[6], acc.kinds[7], acc.kinds[8]};
  // Once a hash has been refused, the map size is only a lower bound on the number of distinct
  // values.
  if (acc.overflow) {
    out.distinct_lower_bound = acc.distinct.size();
  } else {
    out.exact_distinct_count = acc.distinct.size();
  }
  std::vector<ValueFrequency> top;
  top.reserve(acc.distinct.size());
  for (const auto& [hash, count] : acc.distinct) top.push_back({hash, count});
  // Count descending with ties by hash ascending: the order planner_stats_validate_sum demands.
  const auto by_count = [](const ValueFrequency& a, const ValueFrequency& b) {
    return a.count != b.count ? a.count > b.count : a.value_hash < b.value_hash;
  };
  const std::size_t keep = std::min(top.size(), kPlannerStatsTopCap);
  // Only the first `keep` entries are ordered; the rest are dropped by the resize.
  std::partial_sort(top.begin(), top.begin() + static_cast<std::ptrdiff_t>(keep), top.end(), by_count);
  top.resize(keep);
  out.top_values = std::move(top);
  // Numeric keys beyond their cap were never stored, so summary.count may be below present_count.
  // The buckets sum to summary.count, as the range bucket check requires.
  if (!acc.numeric.empty()) {
    std::sort(acc.numeric.begin(), acc.numeric.end());
    RangeValueSummary summary;
    summary.count = acc.numeric.size();
    summary.min_key = acc.numeric.front();
    summary.max_key = acc.numeric.back();
    summary.buckets = planner_stats_range_buckets(acc.numeric);
    out.numeric_summaries.push_back(std::move(summary));
  }
  return out;
}

// One direction of edges counted into a fanout a batch at a time, with the counts planner_stats_add_edge
// gives. Every edge bumps two tables per direction at slots that follow no pattern, and each bump would wait
// for its own cache miss: here the slots of a whole batch are asked for first, so that their misses
// overlap, and the tables of a run of edges with one label are looked up once rather than per edge.
class FanoutBatch {
 public:
  FanoutBatch(PlannerStatsFanout& fanout, PlannerStatsDirection direction) : fanout_(fanout), direction_(direction) {}
  FanoutBatch(const FanoutBatch&) = delete;
  FanoutBatch& operator=(const FanoutBatch&) = delete;

  // `node`: the edge's source for the outgoing direction, its target for the incoming one.
  void add(NodeId node, LabelId label) {
    // Counting happens once kBatch edges are pending. A partial batch waits for the next add or
    // for flush().
    pending_[size_++] = Pending{node, label};
    if (size_ == kBatch) flush();
  }

  // Counts the edges still pending.
  void flush() {
    if (size_ == 0) return;
    // The direction's all-labels table is looked up once and cached, and its address survives
    // later insertions.
    if (all_ == nullptr) all_ = &fanout_[{direction_, std::nullopt}];
    std::array<PlannerStatsNodeCounts*, kBatch> labelled;
    for (std::size_t i = 0; i < size_; ++i) {
      const Pending& e = pending_[i];
      // Runs of one label share the cached table. Example: labels 3, 3, 5, 3 cost three map
      // lookups.
      if (labelled_ == nullptr || e.label != label_) {
        // Entries of a std::map stay where they are while others are added.
        labelled_ = &fanout_[{direction_, e.label}];
        label_ = e.label;
      }
      labelled[i] = labelled_;
      // This loop only issues prefetches. A prefetch is a hint, so a table that grows during the
      // bumps below still counts correctly.
      all_->prefetch(e.node);
      labelled_->prefetch(e.node);
    }
    for (std::size_t i = 0; i < size_; ++i) {
      // Each edge bumps two tables: the direction's all-labels table and the table of the edge's
      // label.
      all_->bump(pending_[i].node);
      labelled[i]->bump(pending_[i].node);
    }
    // The batch restarts empty, but the cached table pointers are kept for the next batch.
    size_ = 0;
  }

 private:
  static constexpr std::size_t kBatch = 32;
  struct Pending {
    NodeId node = 0;
    LabelId label = 0;
  };
  PlannerStatsFanout& fanout_;
  PlannerStatsDirection direction_;
  std::array<Pending, kBatch> pending_{};
  std::size_t size_ = 0;
  PlannerStatsNodeCounts* all_ = nullptr;
  PlannerStatsNodeCounts* labelled_ = nullptr;  // the table of label_
  LabelId label_ = 0;
};

// The shared core of both entry points.
class CollectionBuilder {
 public:
  explicit CollectionBuilder(std::span<const SecondaryIndexManifestEntry> declarations)
      : declared_(declared_properties(declarations)) {}

  void add_node(NodeId id, std::span<const LabelId> labels, std::int64_t updated_at) {
    planner_stats_add_node(labels_, id, labels, updated_at);
    // ids_ later yields node_count and the node id sample.
    ids_.push_back(id);
  }
  void add_edge(NodeId from, NodeId to, LabelId label) {
    add_outgoing(from, label);
    add_incoming(to, label);
  }
  // The two halves of add_edge, which may run on two threads at once (a walk of the edges per direction):
  // each direction has a fanout of its own until finish().
  void add_outgoing(NodeId from, LabelId label) {
    // Only this half counts edges, so an edge fed to both halves is counted once, and the incoming
    // thread never touches the counter.
    outgoing_.add(from, label);
    ++edge_count_;
  }
  void add_incoming(NodeId to, LabelId label) { incoming_.add(to, label); }

  // First pass over the examined nodes: the general-property sketch.
  void sketch(std::span<const LabelId> labels, const PropMap& props) {
    // Each label of a node sees all of the node's keys. A sketch is created only when a label
    // meets an undeclared key, so labels with only declared keys get none.
    for (LabelId label : labels) {
      KeySketch* sketch = nullptr;
      for (const PropMapEntry& e : props) {
        if (declared_.contains(LabelKeyView{label, e.key})) continue;
        if (sketch == nullptr) sketch = &sketches_[label];
        sketch->add(e.key);
      }
    }
  }

  // Between the passes: the tracked set.
  void choose_tracked() {
    // Declared pairs are tracked only for labels some node carried. Sketch keys get a default
    // accumulator whose reason is GeneralTopProperty, and the find avoids building a LabelKey
    // string for a pair already present. This must run after every sketch call and before any
    // accumulate call, because accumulate ignores untracked pairs.
    for (const auto& [pair, reason] : declared_) {
      if (labels_.contains(pair.label)) accumulators_.try_emplace(pair, make_accumulator(reason));
    }
    for (const auto& [label, sketch] : sketches_) {
      for (const auto& [key, count] : sketch.keys()) {
        if (accumulators_.find(LabelKeyView{label, key}) == accumulators_.end()) {
          accumulators_.try_emplace(LabelKey{label, key}, PropertyAccumulator{});
        }
      }
    }
  }

  // Second pass over the examined nodes.
  void accumulate(std::span<const LabelId> labels, const PropMap& props) {
    for (LabelId label : labels) {
      for (const PropMapEntry& e : props) {
        const auto it = accumulators_.find(LabelKeyView{label, e.key});
        if (it == accumulators_.end()) continue;
        PropertyAccumulator& acc = it->second;
        acc.present = planner_stats_sat_add(acc.present, 1);
        // The value's kind number indexes the kinds array, whose slot 0 property_summary reads as
        // null.
        const auto kind = static_cast<std::size_t>(e.value.kind());
        acc.kinds[kind] = planner_stats_sat_add(acc.kinds[kind], 1);
        // The equality index's value hash, so that both can be compared with a query value's hash.
        scratch_.clear();
        append_prop_value_canonical_key(e.value, scratch_);
        const std::uint64_t hash = fnv1a64(scratch_);
        // A known hash keeps counting even past the cap; only a new hash beyond it sets overflow.
        if (auto d = acc.distinct.find(hash); d != acc.distinct.end()) {
          d->second = planner_stats_sat_add(d->second, 1);
        } else if (acc.distinct.size() < kPlannerStatsDistinctCap) {
          acc.distinct.emplace(hash, 1);
        } else {
          acc.overflow = true;
        }
        if (acc.numeric.size() < kPlannerStatsNumericCap) {
          // encode yields nothing for non-numeric values, so only numeric values add keys.
          if (auto key = NumericRangeSortKey::encode(e.value)) acc.numeric.push_back(key->bytes());
        }
      }
    }
  }

  PlannerStatsCollection finish(std::uint64_t sampled, std::uint64_t raw_bytes, bool exhausted) {
    // Pending edges must be counted before the fanouts are merged and summarized; otherwise up to
    // one batch per direction would be missing.
    outgoing_.flush();
    incoming_.flush();
    // The keys of the two fanouts differ in their direction, so none is lost to a duplicate.
    fanout_.merge(incoming_fanout_);
    PlannerStatsCollection out;
    out.node_count = ids_.size();
    out.edge_count = edge_count_;
    out.general_property_sampled_node_count = sampled;
    out.general_property_sampled_raw_bytes = raw_bytes;
    out.general_property_budget_exhausted = exhausted;
    // The section is complete only if every node was sampled and the byte budget never ran out. An
    // incomplete property section marks the whole record truncated.
    out.general_property_stats_complete = sampled == out.node_count && !exhausted;
    out.truncated = !out.general_property_stats_complete;
    // The timestamp section sorts each label's timestamps in place, while the label section reads
    // only the counts and bounds.
    out.timestamp_stats = planner_stats_timestamp_section(labels_);
    out.node_label_stats = planner_stats_label_section(labels_);
    out.adjacency_stats = planner_stats_adjacency_section(fanout_);
    out.property_stats = finish_properties();
    // ids_ is moved out last, after node_count has been read from it.
    out.node_id_sample = planner_stats_node_id_sample(std::move(ids_));
    return out;
  }

 private:
  // Walks the accumulators one label at a time, relying on the comparator to keep a label's keys
  // adjacent. Declared properties are always kept. General ones are ranked by present count
  // descending, then key, and cut to the per-label cap. The kept entries are then ordered by
  // tracked reason, then key, so the output runs label by label in a fixed order.
  std::vector<PropertyPlannerStats> finish_properties() {
    std::vector<PropertyPlannerStats> out;
    auto it = accumulators_.begin();
    while (it != accumulators_.end()) {
      const LabelId label = it->first.label;
      std::vector<PropertyAccumulators::iterator> general;
      std::vector<PropertyPlannerStats> kept;
      for (; it != accumulators_.end() && it->first.label == label; ++it) {
        if (is_declared(it->second.reason)) {
          kept.push_back(property_summary(label, it->first.key, it->second));
        } else {
          general.push_back(it);
        }
      }
      std::stable_sort(general.begin(), general.end(), [](const auto& a, const auto& b) {
        return a->second.present != b->second.present ? a->second.present > b->second.present
                                                      : a->first.key < b->first.key;
      });
      if (general.size() > kPlannerStatsGeneralPerLabelCap) general.resize(kPlannerStatsGeneralPerLabelCap);
      for (auto g : general) kept.push_back(property_summary(label, g->first.key, g->second));
      std::sort(kept.begin(), kept.end(), [](const PropertyPlannerStats& a, const PropertyPlannerStats& b) {
        return a.tracked_reason != b.tracked_reason ? a.tracked_reason < b.tracked_reason : a.prop_key < b.prop_key;
      });
      for (PropertyPlannerStats& p : kept) out.push_back(std::move(p));
    }
    return out;
  }

  DeclaredProperties declared_;
  PlannerStatsLabelAccumulators labels_;
  PlannerStatsFanout fanout_;
  PlannerStatsFanout incoming_fanout_;
  FanoutBatch outgoing_{fanout_, PlannerStatsDirection::Outgoing};
  FanoutBatch incoming_{incoming_fanout_, PlannerStatsDirection::Incoming};
  std::vector<NodeId> ids_;
  std::uint64_t edge_count_ = 0;
  std::map<LabelId, KeySketch> sketches_;
  PropertyAccumulators accumulators_;
  std::vector<std::uint8_t> scratch_;
};

// The property map of one stored node record (the node record layout of the segment writer).
Result<PropMap> decode_stored_props(const PlannerStatsCompactionNode& node) {
  // The walk covers one label-count byte, four bytes per label, a u16 key length with the key
  // bytes, and a 24-byte block whose u32 at offset 20 is the props length. The MessagePack props
  // follow.
  const std::span<const std::uint8_t> data = node.source_records;
  const std::uint64_t size = data.size();
  const NodeId id = node.id;
  std::uint64_t pos = node.record_offset;
  if (size == 0 || pos >= size) {
    return fail(EngineError::corrupt_record(fmt::format("node {} record too short for label count", id)));
  }
  const std::uint64_t labels = data[pos];
  if (labels == 0 || labels > kMaxNodeLabels) {
    return fail(EngineError::corrupt_record(fmt::format("node {} record has invalid label count {}", id, labels)));
  }
  // Example: two labels advance pos by 9 from the count byte.
  pos += 1 + 4 * labels;
  // pos is compared with size before size - pos is taken, so the unsigned difference cannot wrap.
  if (pos > size || size - pos < 2) {
    return fail(EngineError::corrupt_record(fmt::format("node {} record too short for key length", id)));
  }
  const std::uint64_t key_len = get_u16(data.data() + pos);
  pos += 2 + key_len;
  if (pos > size || size - pos < 24) {
    return fail(EngineError::corrupt_record(fmt::format("node {} record too short for props length", id)));
  }
  const std::uint64_t props_len = get_u32(data.data() + pos + 20);
  pos += 24;
  if (size - pos < props_len) {
    return fail(EngineError::corrupt_record(fmt::format("node {} props range exceeds record data", id)));
  }
  // Only the props range is decoded; a decode error is returned as a serialization error naming
  // the node.
  auto props = prop_map_decode_msgpack(data.subspan(pos, props_len));
  if (!props) {
    return fail(EngineError::serialization(fmt::format("decode node {} props: {}", id, props.error().display())));
  }
  return std::move(*props);
}

}  // namespace

// ---- Section builders ------------------------------------------------------------------------------

void planner_stats_add_node(PlannerStatsLabelAccumulators& labels, NodeId id, std::span<const LabelId> label_ids,
                            std::int64_t updated_at) {
  // Each label of the node gets its own entry, so a node with two labels counts once in each.
  for (LabelId label : label_ids) {
    PlannerStatsLabelAccumulator& acc = labels[label];
    // The first node of a label (node_count still 0) seeds both bounds, and later nodes only widen
    // them.
    if (acc.node_count == 0) {
      acc.min_node_id = acc.max_node_id = id;
      acc.min_updated_at = acc.max_updated_at = updated_at;
    } else {
      acc.min_node_id = std::min(acc.min_node_id, id);
      acc.max_node_id = std::max(acc.max_node_id, id);
      acc.min_updated_at = std::min(acc.min_updated_at, updated_at);
      acc.max_updated_at = std::max(acc.max_updated_at, updated_at);
    }
    acc.node_count = planner_stats_sat_add(acc.node_count, 1);
    acc.updated_at.push_back(updated_at);
  }
}

namespace {

// A 64-bit finalizer (splitmix64's): node ids are often dense runs, which must not cluster in the table.
std::size_t node_slot_hash(NodeId node) noexcept {
  // Slots are chosen by masking the low bits, so the mixing must spread high-bit differences into
  // them.
  std::uint64_t z = node;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(z ^ (z >> 31));
}

}  // namespace

void PlannerStatsNodeCounts::bump(NodeId node) {
  // The load factor is kept at most three quarters. An empty table grows to 16 slots on its first
  // bump, and with 16 slots the 13th distinct node triggers growth to 32.
  if ((size_ + 1) * 4 > slots_.size() * 3) grow();
  // Table sizes are powers of two, so the mask replaces a modulo.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = node_slot_hash(node) & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    // A zero count marks an empty slot, so stored counts start at 1 and probing stops at the first
    // zero.
    if (s.count == 0) {
      s = {node, 1};
      ++size_;
      return;
    }
    if (s.node == node) {
      // Counts saturate at UINT32_MAX instead of wrapping back to the empty marker.
      if (s.count != UINT32_MAX) ++s.count;
      return;
    }
  }
}

void PlannerStatsNodeCounts::prefetch(NodeId node) const noexcept {
  if (slots_.empty()) return;
  // The second argument 1 requests a prefetch for writing, since bump stores into the slot.
  __builtin_prefetch(&slots_[node_slot_hash(node) & (slots_.size() - 1)], 1);
}

void PlannerStatsNodeCounts::grow() {
  std::vector<Slot> old = std::move(slots_);
  // Sizes start at 16 and double, staying powers of two. Entries are reinserted without a match
  // test because each node appears once in the old table.
  slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.count == 0) continue;
    std::size_t i = node_slot_hash(s.node) & mask;
    while (slots_[i].count != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void planner_stats_add_edge(PlannerStatsFanout& fanout, NodeId from, NodeId to, LabelId label_id) {
  const auto bump = [&](PlannerStatsDirection dir, std::optional<std::uint32_t> label, NodeId node) {
    // operator[] creates a missing table, so the first edge of a direction and label starts its
    // counts.
    fanout[{dir, label}].bump(node);
  };
  // Each edge raises four counts: the source in the outgoing all-labels and per-label tables, and
  // the target in the incoming ones.
  bump(PlannerStatsDirection::Outgoing, std::nullopt, from);
  bump(PlannerStatsDirection::Outgoing, label_id, from);
  bump(PlannerStatsDirection::Incoming, std::nullopt, to);
  bump(PlannerStatsDirection::Incoming, label_id, to);
}

std::vector<TimestampPlannerStats> planner_stats_timestamp_section(PlannerStatsLabelAccumulators& labels) {
  std::vector<TimestampPlannerStats> out;
  out.reserve(labels.size());
  for (auto& [label, acc] : labels) {
    if (acc.updated_at.empty()) continue;
    // Sorted in place so equi_depth can cut it; front and back are then the minimum and maximum.
    std::sort(acc.updated_at.begin(), acc.updated_at.end());
    TimestampPlannerStats t;
    t.label_id = label;
    t.count = acc.updated_at.size();
    t.min_ms = acc.updated_at.front();
    t.max_ms = acc.updated_at.back();
    equi_depth(std::span<const std::int64_t>(acc.updated_at), [&](std::int64_t upper, std::uint64_t count) {
      t.buckets.push_back({upper, count});
    });
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<NodeLabelPlannerStats> planner_stats_label_section(const PlannerStatsLabelAccumulators& labels) {
  std::vector<NodeLabelPlannerStats> out;
  out.reserve(labels.size());
  for (const auto& [label, acc] : labels) {
    // Labels with zero nodes are skipped, because the validator rejects zero node counts.
    if (acc.node_count == 0) continue;
    out.push_back({label, acc.node_count, acc.min_node_id, acc.max_node_id, acc.min_updated_at, acc.max_updated_at});
  }
  return out;
}

std::vector<AdjacencyPlannerStats> planner_stats_adjacency_section(const PlannerStatsFanout& fanout) {
  std::vector<AdjacencyPlannerStats> out;
  std::vector<std::uint32_t> counts;
  std::vector<NodeFanoutFrequency> hubs;
  for (const auto& [key, per_node] : fanout) {
    if (per_node.empty()) continue;
    counts.clear();
    hubs.clear();
    counts.reserve(per_node.size());
    hubs.reserve(per_node.size());
    std::uint64_t total = 0;
    per_node.for_each([&](NodeId node, std::uint32_t count) {
      counts.push_back(count);
      hubs.push_back({node, count});
      // total saturates, so it can never be less than any single count.
      total = planner_stats_sat_add(total, count);
    });
    std::sort(counts.begin(), counts.end());
    const std::uint64_t n = counts.size();
    const auto percentile = [&](std::uint64_t p) {
      // Nearest rank: index ceil(n * p / 100) - 1, clamped to [0, n - 1]. Example with n = 10: p50
      // gives index 4, p90 index 8, and p99 gives ceil(9.9) = 10, so index 9.
      const std::uint64_t r = static_cast<std::uint64_t>((static_cast<unsigned __int128>(n) * p + 99) / 100);
      const std::uint64_t index = r == 0 ? 0 : std::min(n - 1, r - 1);
      return counts[index];
    };
    AdjacencyPlannerStats a;
    a.direction = key.first;
    a.edge_label_id = key.second;
    a.source_node_count = n;
    a.total_edges = total;
    // Stored counts are at least 1, so min_fanout meets the validator's lower bound.
    a.min_fanout = counts.front();
    a.max_fanout = counts.back();
    a.p50_fanout = percentile(50);
    a.p90_fanout = percentile(90);
    a.p99_fanout = percentile(99);
    const std::size_t keep = std::min(hubs.size(), kPlannerStatsTopCap);
    // Hubs are ordered by fanout descending, then node id ascending, so equal counts give a fixed
    // order.
    std::partial_sort(hubs.begin(), hubs.begin() + static_cast<std::ptrdiff_t>(keep), hubs.end(),
                      [](const NodeFanoutFrequency& x, const NodeFanoutFrequency& y) {
                        return x.count != y.count ? x.count > y.count : x.node_id < y.node_id;
                      });
    a.top_hubs.assign(hubs.begin(), hubs.begin() + static_cast<std::ptrdiff_t>(keep));
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<RangeBucket> planner_stats_range_buckets(std::span<const PlannerStatsKey> sorted_keys) {
  std::vector<RangeBucket> out;
  equi_depth(sorted_keys, [&](const PlannerStatsKey& upper, std::uint64_t count) { out.push_back({upper, count}); });
  return out;
}

std::vector<std::uint64_t> planner_stats_node_id_sample(std::vector<NodeId> ids) {
  std::sort(ids.begin(), ids.end());
  const std::uint64_t n = ids.size();
  // Small sets are returned whole, already sorted.
  if (n <= kPlannerStatsNodeIdSampleCap) return {ids.begin(), ids.end()};
  std::vector<std::uint64_t> out;
  out.reserve(kPlannerStatsNodeIdSampleCap);
  for (std::uint64_t k = 0; k < kPlannerStatsNodeIdSampleCap; ++k) {
    // Evenly spaced indices k * (n - 1) / (cap - 1) always include the first and last ids.
    // Example: with n = 10 and a cap of 4, the indices would be 0, 3, 6 and 9.
    const auto index =
        static_cast<std::uint64_t>(static_cast<unsigned __int128>(k) * (n - 1) / (kPlannerStatsNodeIdSampleCap - 1));
    out.push_back(ids[index]);
  }
  return out;
}

// ---- Entry points ----------------------------------------------------------------------------------

namespace {

// Lets build_flush walk spans of records and spans of record pointers with a single body.
template <class R>
const R& record_of(const R& record) noexcept {
  return record;
}
template <class R>
const R& record_of(const R* record) noexcept {
  return *record;
}

// Makes two passes over the nodes: labels, ids and the key sketch first, then the property
// accumulators after choose_tracked. Edges follow the nodes. Every node is examined, so the sample
// count is the node count, raw bytes stay 0 and the budget never runs out, which marks the
// property section complete.
template <class Nodes, class Edges>
PlannerStatsCollection build_flush(const Nodes& nodes, const Edges& edges,
                                   std::span<const SecondaryIndexManifestEntry> declarations) {
  CollectionBuilder builder(declarations);
  for (const auto& each : nodes) {
    const NodeRecord& n = record_of(each);
    builder.add_node(n.id, n.labels.ids(), n.updated_at);
    builder.sketch(n.labels.ids(), n.props);
  }
  builder.choose_tracked();
  for (const auto& each : nodes) {
    const NodeRecord& n = record_of(each);
    builder.accumulate(n.labels.ids(), n.props);
  }
  for (const auto& each : edges) {
    const EdgeRecord& e = record_of(each);
    builder.add_edge(e.from, e.to, e.label_id);
  }
  return builder.finish(nodes.size(), 0, false);
}

}  // namespace

PlannerStatsCollection planner_stats_build_flush(std::span<const NodeRecord> nodes, std::span<const EdgeRecord> edges,
                                                 std::span<const SecondaryIndexManifestEntry> declarations) {
  return build_flush(nodes, edges, declarations);
}

PlannerStatsCollection planner_stats_build_flush(std::span<const NodeRecord* const> nodes,
                                                 std::span<const EdgeRecord* const> edges,
                                                 std::span<const SecondaryIndexManifestEntry> declarations) {
  return build_flush(nodes, edges, declarations);
}

Result<PlannerStatsCollection> planner_stats_collect_job(std::span<const PlannerStatsCompactionNode> nodes,
                                                         std::span<const PlannerStatsEdgeEnds> edges,
                                                         std::span<const SecondaryIndexManifestEntry> declarations) {
  // The edge span becomes a feed that can be walked more than once, because the main overload
  // walks it once per direction.
  return planner_stats_collect_job(
      nodes,
      [&](FunctionRef<void(const PlannerStatsEdgeEnds&)> add) -> Status {
        for (const PlannerStatsEdgeEnds& e : edges) add(e);
        return {};
      },
      declarations);
}

Result<PlannerStatsCollection> planner_stats_collect_job(std::span<const PlannerStatsCompactionNode> nodes,
                                                         PlannerStatsEdgeFeed edges,
                                                         std::span<const SecondaryIndexManifestEntry> declarations) {
  return planner_stats_collect_job(
      [&](FunctionRef<Status(const PlannerStatsCompactionNode&)> add) -> Status {
        for (const PlannerStatsCompactionNode& n : nodes) {
          // Stops at the first node that add() rejects and passes its status back.
          if (auto s = add(n); !s) return s;
        }
        return {};
      },
      edges, declarations);
}

Result<PlannerStatsCollection> planner_stats_collect_job(PlannerStatsNodeFeed nodes, PlannerStatsEdgeFeed edges,
                                                         std::span<const SecondaryIndexManifestEntry> declarations) {
  CollectionBuilder builder(declarations);
  // The sample: the first nodes in output order, within 1024 nodes and 4 MiB of stored records.
  struct Sampled {
    NodeLabelSet labels;
    PropMap props;
  };
  // Sampled nodes keep their labels and decoded props, because the sketch and accumulate passes
  // run only after the node feed has finished.
  std::vector<Sampled> sampled;
  std::uint64_t raw_bytes = 0;
  bool exhausted = false;
  // The nodes and the edges fill separate parts of the builder, so they are walked side by side; a
  // failure on the node side is the one reported, as when the edges came after the nodes.
  Status fed;
  Status fed_edges;
  const auto node_side = [&] {
    // Every node is counted into labels and ids. Sampling stops for good at the first node that
    // would break the node cap or the byte budget, so later, smaller records are not sampled
    // either.
    fed = nodes([&](const PlannerStatsCompactionNode& n) -> Status {
      builder.add_node(n.id, n.labels.ids(), n.updated_at);
      if (exhausted) return {};
      if (sampled.size() == kPlannerStatsCompactionSampleNodes ||
          planner_stats_sat_add(raw_bytes, n.record_size) > kPlannerStatsCompactionSampleBytes) {
        exhausted = true;
        return {};
      }
      auto props = decode_stored_props(n);
      if (!props) return fail(std::move(props.error()));
      // Bytes are charged only after the props decode succeeds; a decode failure ends the feed.
      raw_bytes += n.record_size;
      sampled.push_back(Sampled{n.labels, std::move(*props)});
      return {};
    });
    // After a node-feed failure the property passes are skipped, and the failure is returned
    // below.
    if (!fed) return;
    for (const Sampled& s : sampled) builder.sketch(s.labels.ids(), s.props);
    builder.choose_tracked();
    for (const Sampled& s : sampled) builder.accumulate(s.labels.ids(), s.props);
  };
  // Each direction's counts take a walk of the edges of their own: the counting, not the walk, is what
  // takes the time.
  Status fed_incoming;
  const auto edge_side = [&] {
    // The node side writes labels, ids, sketches and accumulators. The outgoing side writes its
    // fanout and the edge count, and the incoming side only its own fanout, so the three walks
    // touch disjoint builder members.
    cpu_thread_pool().fork_join(
        [&] {
          fed_edges = edges([&](const PlannerStatsEdgeEnds& e) { builder.add_outgoing(e.from, e.label_id); });
        },
        [&] {
          fed_incoming = edges([&](const PlannerStatsEdgeEnds& e) { builder.add_incoming(e.to, e.label_id); });
        });
  };
  cpu_thread_pool().fork_join(node_side, edge_side);
  // Failures are reported in a fixed order: nodes, then outgoing edges, then incoming edges.
  if (!fed) return fail(std::move(fed.error()));
  if (!fed_edges) return fail(std::move(fed_edges.error()));
  if (!fed_incoming) return fail(std::move(fed_incoming.error()));
  // `exhausted` stays false if the feed ended before any node broke the budget, which makes the
  // property section complete.
  return builder.finish(sampled.size(), raw_bytes, exhausted);
}

SegmentPlannerStatsV1 planner_stats_assemble(std::uint64_t segment_id, PlannerStatsBuildKind build_kind,
                                             std::span<const SecondaryIndexManifestEntry> declarations,
                                             PlannerStatsCollection collection,
                                             std::vector<EqualityIndexPlannerStats> equality_index_stats,
                                             std::vector<RangeIndexPlannerStats> range_index_stats,
                                             std::vector<CompoundIndexPlannerStats> compound_index_stats) {
  SegmentPlannerStatsV1 s;
  s.format_version = kPlannerStatsFormatVersion;
  s.segment_id = segment_id;
  s.build_kind = build_kind;
  // A fixed zero keeps the assembled record independent of the clock.
  s.built_at_ms = 0;
  s.declared_indexes = ready_declared_index_fingerprints(declarations);
  // Ascending by index id; the index layer's order already starts with it, kept stable for equal ids.
  std::stable_sort(s.declared_indexes.begin(), s.declared_indexes.end(),
                   [](const auto& a, const auto& b) { return a.index_id < b.index_id; });
  // The hash is taken over the id-sorted list, so its value follows that order.
  s.declaration_fingerprint = declared_index_fingerprints_hash(s.declared_indexes);
  // The collection's counts and sections are copied or moved field by field; the index sections
  // come from the caller.
  s.node_count = collection.node_count;
  s.edge_count = collection.edge_count;
  s.truncated = collection.truncated;
  s.general_property_stats_complete = collection.general_property_stats_complete;
  s.general_property_sampled_node_count = collection.general_property_sampled_node_count;
  s.general_property_sampled_raw_bytes = collection.general_property_sampled_raw_bytes;
  s.general_property_budget_exhausted = collection.general_property_budget_exhausted;
  s.node_label_stats = std::move(collection.node_label_stats);
  s.timestamp_stats = std::move(collection.timestamp_stats);
  s.property_stats = std::move(collection.property_stats);
  s.equality_index_stats = std::move(equality_index_stats);
  s.range_index_stats = std::move(range_index_stats);
  s.adjacency_stats = std::move(collection.adjacency_stats);
  s.node_id_sample = std::move(collection.node_id_sample);
  s.compound_index_stats = std::move(compound_index_stats);
  return s;
}

}  // namespace velvaroot
