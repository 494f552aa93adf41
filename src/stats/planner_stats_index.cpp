/*
 * Turns the contents of one segment's secondary-index sidecars into planner statistics. The
 * equality and range functions take a whole sidecar at once and copy the declaration's id, label
 * and property key. Equality then sums postings with saturation and keeps the heaviest value
 * hashes; range sorts the keys for min, max and buckets. CompoundStatsBuilder streams instead:
 * check() validates the declaration and sizes per-field state, add_key() is called once per
 * posting in non-decreasing byte order, and build() on an rvalue flushes the last key and every
 * open prefix. Between calls it keeps only the previous key, its component end offsets and numeric
 * values, and per-prefix-length counters.
 */
#include "stats/planner_stats_index.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "common/numeric_range_key.hpp"
#include "common/secondary_index_key.hpp"
#include "index/index_identity.hpp"
#include "stats/planner_stats_collect.hpp"

namespace velvaroot {

namespace {

constexpr std::size_t kMaxCompoundFields = 8;

const std::string& property_key_of(const SecondaryIndexManifestEntry& d) {
  // A function-local static, because the result is returned by reference; any other target
  // alternative gets this empty key.
  static const std::string kNone;
  if (const auto* n = std::get_if<SecondaryIndexTarget::NodeProperty>(&d.target.target)) return n->prop_key;
  if (const auto* e = std::get_if<SecondaryIndexTarget::EdgeProperty>(&d.target.target)) return e->prop_key;
  return kNone;
}

bool bytes_less(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

EqualityIndexPlannerStats equality_index_stats_from_sidecar(const SecondaryIndexManifestEntry& declaration,
                                                            std::span<const EqualityGroupPostings> groups,
                                                            bool sidecar_present_at_build) {
  EqualityIndexPlannerStats out;
  out.index_id = declaration.index_id;
  out.target_label_id = declaration.target.label_id();
  out.prop_key = property_key_of(declaration);
  out.sidecar_present_at_build = sidecar_present_at_build;
  std::vector<ValueFrequency> top;
  top.reserve(std::min(groups.size(), std::size_t{1} << 16));
  for (const EqualityGroupPostings& g : groups) {
    out.total_postings = planner_stats_sat_add(out.total_postings, g.postings);
    out.value_group_count = planner_stats_sat_add(out.value_group_count, 1);
    out.max_group_postings = std::max(out.max_group_postings, g.postings);
    top.push_back({g.value_hash, g.postings});
  }
  // Highest count first, ties by ascending hash, so the kept set does not depend on input order:
  // counts {h9:4, h2:7, h5:4} with a cap of 2 keep h2:7, h5:4.
  const std::size_t keep = std::min(top.size(), kPlannerStatsTopCap);
  std::partial_sort(top.begin(), top.begin() + static_cast<std::ptrdiff_t>(keep), top.end(),
                    [](const ValueFrequency& a, const ValueFrequency& b) {
                      return a.count != b.count ? a.count > b.count : a.value_hash < b.value_hash;
                    });
  top.resize(keep);
  out.top_value_hashes = std::move(top);
  return out;
}

RangeIndexPlannerStats range_index_stats_from_sidecar(const SecondaryIndexManifestEntry& declaration,
                                                      std::vector<PlannerStatsKey> keys,
                                                      bool sidecar_present_at_build) {
  RangeIndexPlannerStats out;
  out.index_id = declaration.index_id;
  out.target_label_id = declaration.target.label_id();
  out.prop_key = property_key_of(declaration);
  out.sidecar_present_at_build = sidecar_present_at_build;
  std::sort(keys.begin(), keys.end());
  out.total_entries = keys.size();
  // An empty list leaves total_entries 0 and min, max and buckets at their defaults.
  if (!keys.empty()) {
    out.min_key = keys.front();
    out.max_key = keys.back();
    out.buckets = planner_stats_range_buckets(keys);
  }
  return out;
}

// ---- Compound ----------------------------------------------------------------------------------------

Result<CompoundStatsBuilder> CompoundStatsBuilder::check(const SecondaryIndexManifestEntry& declaration) {
  if (!declaration.target.is_field_index()) {
    return fail(EngineError::invalid_operation(
        "compound secondary index unavailable: single-property declaration cannot build compound stats"));
  }
  std::vector<SecondaryIndexFieldManifest> fields = declaration.target.field_list();
  if (fields.empty() || fields.size() > kMaxCompoundFields) {
    return fail(EngineError::invalid_operation(
        fmt::format("compound secondary index unavailable: declaration field count {} is outside 1..={}", fields.size(),
                    kMaxCompoundFields)));
  }
  CompoundStatsBuilder b;
  b.declaration_ = declaration;
  b.range_ = declaration.kind == SecondaryIndexKind::Range;
  b.levels_.resize(fields.size());
  b.range_entries_.resize(fields.size());
  b.previous_numeric_.resize(fields.size());
  b.fields_ = std::move(fields);
  return b;
}

// Runs when the previous distinct key ends. Its run_ postings go to every open prefix level, and
// in range mode each numeric field after the first records (value, run_) for its histogram.
void CompoundStatsBuilder::finish_previous_key() {
  distinct_full_keys_ = planner_stats_sat_add(distinct_full_keys_, 1);
  for (Level& level : levels_) level.open_postings = planner_stats_sat_add(level.open_postings, run_);
  if (!range_) return;
  for (std::size_t j = 1; j < previous_numeric_.size(); ++j) {
    if (previous_numeric_[j]) range_entries_[j].emplace_back(*previous_numeric_[j], run_);
  }
}

// Records prefix length i+1 of the previous key, previous_[0, previous_prefix_ends_[i]), so it
// must run before previous_ is replaced. Once the exact list is full, the next close marks the
// level overflowed and frees the list; later prefixes of that length are only counted.
void CompoundStatsBuilder::close_level(std::size_t i) {
  Level& level = levels_[i];
  level.distinct = planner_stats_sat_add(level.distinct, 1);
  level.max_postings = std::max(level.max_postings, level.open_postings);
  if (!level.overflowed) {
    if (level.exact.size() < kPlannerStatsExactPrefixCap) {
      const std::size_t end = previous_prefix_ends_[i];
      level.exact.push_back(
          {std::vector<std::uint8_t>(previous_.begin(), previous_.begin() + end), level.open_postings});
    } else {
      level.overflowed = true;
      level.exact.clear();
      level.exact.shrink_to_fit();
    }
  }
  level.open_postings = 0;
}

// Example with two fields and keys (1,x),(1,x),(1,y),(2,y). The second key lengthens run_ to 2.
// (1,y) shares one component, so level 1 closes with (1,x):2. (2,y) shares none, closing level 0
// with (1):3 and level 1 with (1,y):1. build() then closes (2) and (2,y) with 1 each, giving 2 and
// 3 distinct prefixes and 4 postings.
Status CompoundStatsBuilder::add_key(std::span<const std::uint8_t> key) {
  total_postings_ = planner_stats_sat_add(total_postings_, 1);
  if (has_previous_) {
    const std::span<const std::uint8_t> prev(previous_);
    if (std::equal(key.begin(), key.end(), prev.begin(), prev.end())) {
      run_ = planner_stats_sat_add(run_, 1);
      return {};
    }
    if (bytes_less(key, prev)) {
      return fail(EngineError::corrupt_record("compound stats input keys are not in sorted order"));
    }
  }
  std::vector<CompoundTupleComponent> components;
  components.reserve(fields_.size());
  if (auto decoded = compound_tuple_decode(key, fields_, components); !decoded) return fail(std::move(decoded.error()));
  std::vector<std::size_t> ends(components.size());
  std::vector<std::optional<PlannerStatsKey>> numeric(fields_.size());
  for (std::size_t i = 0; i < components.size(); ++i) {
    const CompoundTupleComponent& c = components[i];
    // key[0, ends[i]) is the encoded prefix of length i+1; this assumes each payload span points
    // into key.
    ends[i] = static_cast<std::size_t>(c.payload.data() + c.payload.size() - key.data());
    if (range_ && i >= 1 && c.cls == CompoundTupleComponentClass::Numeric &&
        c.payload.size() == NumericRangeSortKey::kSize) {
      const std::span<const std::uint8_t, NumericRangeSortKey::kSize> bytes(c.payload.data(),
                                                                            NumericRangeSortKey::kSize);
      // decode() only validates the bytes; the raw sort-key bytes are what gets stored.
      if (auto ok = NumericRangeSortKey::decode(bytes); !ok) return fail(std::move(ok.error()));
      PlannerStatsKey k{};
      std::copy(bytes.begin(), bytes.end(), k.begin());
      numeric[i] = k;
    }
  }
  if (has_previous_) {
    // common counts the leading components equal to the previous key's. Those prefix levels stay
    // open, and the rest are closed before previous_ is overwritten.
    std::size_t common = 0;
    while (common < ends.size() && common < previous_prefix_ends_.size() &&
           ends[common] == previous_prefix_ends_[common] &&
           std::equal(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(ends[common]), previous_.begin())) {
      ++common;
    }
    finish_previous_key();
    for (std::size_t p = common; p < levels_.size(); ++p) close_level(p);
  }
  previous_.assign(key.begin(), key.end());
  previous_prefix_ends_ = std::move(ends);
  previous_numeric_ = std::move(numeric);
  run_ = 1;
  has_previous_ = true;
  return {};
}

// Closes every level, since no later key can extend a prefix. With no keys added, every level has
// distinct 0 and is omitted.
CompoundIndexPlannerStats CompoundStatsBuilder::build(DeclaredIndexRuntimeCoverageState coverage) && {
  if (has_previous_) {
    finish_previous_key();
    for (std::size_t p = 0; p < levels_.size(); ++p) close_level(p);
  }
  CompoundIndexPlannerStats out;
  out.index_id = declaration_.index_id;
  out.target = static_cast<PlannerStatsDeclaredIndexTarget>(declaration_.target.target.index());
  out.target_label_id = declaration_.target.label_id();
  out.kind = range_ ? PlannerStatsDeclaredIndexKind::Range : PlannerStatsDeclaredIndexKind::Equality;
  out.field_fingerprint = secondary_index_declaration_fingerprint(declaration_);
  out.field_count = static_cast<std::uint16_t>(fields_.size());
  out.total_postings = total_postings_;
  out.distinct_full_keys = distinct_full_keys_;
  out.coverage = coverage;
  for (std::size_t p = 0; p < levels_.size(); ++p) {
    Level& level = levels_[p];
    if (level.distinct == 0) continue;
    // An overflowed level publishes an empty exact list, whose size then differs from distinct.
    out.prefix_stats.push_back({static_cast<std::uint16_t>(p + 1), level.distinct, level.max_postings,
                                level.overflowed ? std::vector<CompoundExactPrefixStat>{} : std::move(level.exact)});
  }
  if (range_) {
    for (std::size_t j = 1; j < range_entries_.size(); ++j) {
      auto& entries = range_entries_[j];
      if (entries.empty()) continue;
      std::sort(entries.begin(), entries.end());
      CompoundRangeStats r;
      r.equality_prefix_len = static_cast<std::uint16_t>(j);
      // Field j follows j equality fields.
      r.range_field_ordinal = static_cast<std::uint16_t>(j);
      std::uint64_t t = 0;
      for (const auto& e : entries) t = planner_stats_sat_add(t, e.second);
      r.total_numeric_entries = t;
      r.min_key = entries.front().first;
      r.max_key = entries.back().first;
      // Buckets weighted by postings: one entry with many postings may close several buckets.
      const std::uint64_t k = std::min<std::uint64_t>(t, kPlannerStatsBucketCap);
      std::uint64_t prev_target = 0;
      std::uint64_t running = 0;
      std::size_t next = 0;
      std::size_t last = 0;
      for (std::uint64_t m = 1; m <= k; ++m) {
        // target is ceil(m*t/k), the cumulative postings bucket m must reach, computed with a
        // 128-bit product so m*t cannot overflow. Entries are consumed until running reaches it,
        // and the bucket ends at the last consumed key with count target - prev_target. Example:
        // entries (A,5),(B,1),(C,2), t = 8, k = 8: buckets 1 to 5 end at A, 6 at B, 7 and 8 at C,
        // each counting 1.
        const auto target = static_cast<std::uint64_t>((static_cast<unsigned __int128>(m) * t + k - 1) / k);
        while (running < target && next < entries.size()) {
          running = planner_stats_sat_add(running, entries[next].second);
          last = next++;
        }
        r.buckets.push_back({entries[last].first, target - prev_target});
        prev_target = target;
      }
      out.range_stats.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace velvaroot
