// Correlated optional groups: left rows that agree on every slot the group depends on share one run of the
// group's plan (over one representative each), and the matches are handed out to every row of the batch.
#include <limits>
#include <map>

#include <fmt/format.h>

#include "rows/plan/compiled_query.hpp"
#include "rows/exec/runtime.hpp"

namespace velvaroot {
namespace {

using Rows = std::vector<GraphBindingRow>;
using Key = std::vector<GraphSortAtom>;

// Orders keys atom by atom with graph_sort_atom_compare; when one key is a prefix of the other,
// the shorter sorts first, so [a] comes before [a, b].
struct KeyLess {
  bool operator()(const Key& a, const Key& b) const {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = graph_sort_atom_compare(a[i], b[i]);
      if (c != 0) return c < 0;
    }
    return a.size() < b.size();
  }
};

// One batch per distinct dependency key: the representative is a copy of the first left row with
// that key. The key pointer refers to the key stored in batch_index, whose map nodes keep their
// place as more keys are inserted.
struct Batch {
  GraphBindingRow representative;
  std::vector<std::size_t> rows;  // positions in the left rows
  const Key* key = nullptr;
};

// Stops at the maximum instead of wrapping to zero, so the explain counters cannot read as small
// after overflow.
std::uint64_t saturating_inc(std::uint64_t v) {
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

}  // namespace

// Left-outer join of `rows` with the group: each left row is output once per match of its batch,
// or once with the introduced slots null when there is none. Output follows batch order (first
// appearance of each key), then the rows with a null dependency, not the original row order.
Result<Rows> graph_row_optional_apply(GraphRunContext& run, const CompiledOptionalGroup& group,
                                      const FixedSegmentPlan& plan, Rows rows) {
  const GraphBindingScope& scope = run.query.scope;
  std::vector<Batch> batches;
  std::map<Key, std::size_t, KeyLess> batch_index;
  std::vector<std::size_t> null_rows;

  // A row with a null dependency slot builds no key and never reaches the nested plan; it is only
  // null-extended at the end.
  for (std::size_t r = 0; r < rows.size(); ++r) {
    bool null_dependency = false;
    for (const GraphSlotRef& ref : group.dependency_slots) {
      auto is_null = graph_row_slot_is_null(rows[r], ref.index, ref.kind);
      if (!is_null) return fail(std::move(is_null.error()));
      if (*is_null) {
        null_dependency = true;
        break;
      }
    }
    if (null_dependency) {
      null_rows.push_back(r);
      continue;
    }
    auto key = graph_row_dependency_key(rows[r], scope, group.dependency_slots);
    if (!key) return fail(std::move(key.error()));
    // Only the first row of a key creates a batch; the stored index is the position that batch
    // will take in `batches`.
    auto [it, inserted] = batch_index.try_emplace(std::move(*key), batches.size());
    if (inserted) {
      batches.push_back(Batch{rows[r], {r}, &it->first});
    } else {
      batches[it->second].rows.push_back(r);
    }
  }

  std::map<Key, Rows, KeyLess> matches;
  if (!batches.empty()) {
    Rows representatives;
    representatives.reserve(batches.size());
    for (const Batch& b : batches) representatives.push_back(b.representative);
    auto ran = graph_row_run_physical_plan(run, *group.nested, plan, std::move(representatives), false);
    if (!ran) return fail(std::move(ran.error()));
    auto passed = graph_row_filter_rows_by_where(run, group, std::move(*ran));
    if (!passed) return fail(std::move(passed.error()));
    for (GraphBindingRow& row : *passed) {
      // The key is rebuilt from each match, so a match is filed under its representative's batch
      // only if it still carries the same values in the dependency slots.
      auto key = graph_row_dependency_key(row, scope, group.dependency_slots);
      if (!key) return fail(std::move(key.error()));
      matches[std::move(*key)].push_back(std::move(row));
    }
  }

  // The cap is checked after every append, so the run can fail partway through a batch: with cap
  // 2, one batch of two rows and two matches fails on the third row.
  const std::uint64_t cap = run.query.options.max_intermediate_bindings;
  std::uint64_t hit_groups = 0, missed_groups = 0;
  Rows out;
  auto append = [&](GraphBindingRow row) -> Status {
    out.push_back(std::move(row));
    if (out.size() > cap) return fail(graph_row_cap_exceeded_error("max_intermediate_bindings", cap));
    return {};
  };
  auto null_extended = [&](GraphBindingRow& row) -> Status {
    for (const GraphSlotRef& ref : group.introduced_slots) {
      if (Status s = graph_row_bind_null_slot(row, scope, ref.index, ref.kind); !s) return s;
    }
    return append(std::move(row));
  };

  for (const Batch& batch : batches) {
    auto hit = matches.find(*batch.key);
    // A batch counts once in hit_groups however many rows and matches it has; two rows times three
    // matches give six output rows.
    if (hit != matches.end() && !hit->second.empty()) {
      hit_groups = saturating_inc(hit_groups);
      for (std::size_t r : batch.rows) {
        for (const GraphBindingRow& match : hit->second) {
          GraphBindingRow next = rows[r];
          if (Status s = graph_row_copy_slots(next, match, group.introduced_slots); !s) return fail(std::move(s.error()));
          if (Status s = append(std::move(next)); !s) return fail(std::move(s.error()));
        }
      }
    } else {
      missed_groups = saturating_inc(missed_groups);
      for (std::size_t r : batch.rows) {
        if (Status s = null_extended(rows[r]); !s) return fail(std::move(s.error()));
      }
    }
  }
  // Each null-dependency row counts as its own missed group, unlike batched rows, which count once
  // per batch.
  for (std::size_t r : null_rows) {
    missed_groups = saturating_inc(missed_groups);
    if (Status s = null_extended(rows[r]); !s) return fail(std::move(s.error()));
  }

  if (run.explain != nullptr) {
    push_explain_node(
        *run.explain, "OptionalApplyRuntime",
        fmt::format("piece_index={}; correlated=true; left_rows={}; distinct_dependency_bindings={}; "
                    "dependency_null_misses={}; hit_groups={}; missed_groups={}; output_rows={}; left_outer=true; "
                    "batched_by_dependency_bindings=true; where_present={}; introduced_slots={}; dependency_slots={}; "
                    "left_slots={}",
                    group.piece_index, rows.size(), batches.size(), null_rows.size(), hit_groups, missed_groups,
                    out.size(), group.where_present, graph_row_format_slot_list(run.query, group.introduced_slots),
                    graph_row_format_slot_list(run.query, group.dependency_slots),
                    graph_row_format_slot_list(run.query, group.left_slots)));
  }
  return out;
}

}  // namespace velvaroot
