/*
 * Implements the per-group aggregate accumulators. Each call to update folds one row's argument
 * into the state kept for the call's function, and result reads the final value without changing
 * that state. DISTINCT filtering runs before any function does: it uses canonical keys stored in
 * seen_. Sum keeps an exact signed integer until the first float arrives, then switches to a
 * double. Avg keeps a double sum beside count_. Min and max keep the first extreme value seen. The
 * small helpers build the error values so that their messages stay uniform.
 */
#include "rows/expr/aggregate.hpp"

#include <fmt/core.h>

#include <cmath>

#include "rows/values/numeric.hpp"

namespace velvaroot {

namespace {

EngineError invalid(std::string_view text) {
  return EngineError::invalid_operation(std::string(text));
}

EngineError aggregate_not_finite(std::string_view context) {
  return EngineError::invalid_operation(fmt::format("graph pipeline aggregate {} must be finite", context));
}

EngineError numeric_only(std::string_view name) {
  return EngineError::invalid_operation(fmt::format("graph pipeline {} accepts numeric inputs only", name));
}

EngineError unsigned_does_not_fit() {
  return invalid("graph pipeline sum unsigned value does not fit signed output");
}

// 2^63 is the smallest unsigned value that int64 cannot hold, so 9223372036854775808 is where sum
// starts refusing UInt inputs.
constexpr std::uint64_t kSignedLimit = std::uint64_t{1} << 63;

}  // namespace

EngineError graph_aggregate_sum_overflow() {
  return invalid("graph pipeline sum overflow");
}
EngineError graph_aggregate_count_overflow() {
  return invalid("graph pipeline count overflow");
}
EngineError graph_aggregate_avg_count_overflow() {
  return invalid("graph pipeline avg count overflow");
}

// Returns a double only when it equals the input exactly. For "sum", a UInt from 2^63 up fails
// even when a double could hold it: 2^63 itself is exact as a double but is refused for sum and
// accepted for avg.
Result<double> graph_aggregate_float_input(const GraphRowValue& value, std::string_view name) {
  switch (value.kind()) {
    case GraphRowKind::Int: {
      auto f = graph_int_to_float_exact(value.as<std::int64_t>());
      // An empty exact conversion means the double would differ from the integer, so the row fails
      // instead of being rounded.
      if (!f) return fail(graph_inexact_int_error("graph pipeline aggregate integer input"));
      return *f;
    }
    case GraphRowKind::UInt: {
      const std::uint64_t u = value.as<std::uint64_t>();
      if (name == "sum") {
        if (u >= kSignedLimit) return fail(unsigned_does_not_fit());
        auto f = graph_uint_to_float_exact(u);
        if (!f) return fail(graph_inexact_int_error("graph pipeline sum unsigned input"));
        return *f;
      }
      auto f = graph_uint_to_float_exact(u);
      if (!f) return fail(graph_inexact_uint_error("graph pipeline aggregate unsigned input"));
      return *f;
    }
    case GraphRowKind::Float:
      if (!std::isfinite(value.as<double>())) return fail(aggregate_not_finite("aggregate float input"));
      return value.as<double>();
    default:
      return fail(numeric_only(name));
  }
}

// Non-numeric kinds keep only their kind and leave number empty. update_minmax uses this to tell
// numeric values from other domains.
Result<GraphMinMaxForm> graph_aggregate_minmax_check_float(const GraphRowValue& value) {
  if (value.kind() == GraphRowKind::Float && !std::isfinite(value.as<double>())) {
    return fail(invalid("graph pipeline min/max float input must be finite"));
  }
  GraphMinMaxForm form;
  form.kind = value.kind();
  if (graph_is_numeric(value)) form.number = graph_numeric_form(value);
  return form;
}

// A null input is skipped before DISTINCT, so it is neither counted nor keyed. A nullptr input
// skips DISTINCT and is counted. Every function except Count reads *input, so only count is fed
// nullptr.
Status GraphAggregateAccumulator::update(const GraphRowValue* input, const GraphAggregateLimits& limits) {
  if (input != nullptr && input->is_null()) return {};
  if (distinct_ && input != nullptr) {
    auto key = graph_canonical_key_from_value(*input);
    if (!key) return fail(std::move(key.error()));
    // A repeated key returns success and leaves the state untouched, so count(DISTINCT x) over 1,
    // 1, 2 gives 2.
    if (seen_.contains(*key)) return {};
    // Only new keys are checked against the limit. With max_groups 2, a third distinct key fails,
    // while repeats of the first two still pass.
    if (seen_.size() >= limits.max_groups) {
      return fail(EngineError::invalid_operation(
          fmt::format("graph pipeline aggregate DISTINCT exceeded max_groups {}", limits.max_groups)));
    }
    seen_.insert(std::move(*key));
  }
  switch (function_) {
    case GraphAggregateFunction::Count:
      // The check comes before the increment, so count_ stops at UINT64_MAX with an error instead
      // of wrapping to 0.
      if (count_ == UINT64_MAX) return fail(graph_aggregate_count_overflow());
      ++count_;
      return {};
    case GraphAggregateFunction::Sum:
      return update_sum(*input);
    case GraphAggregateFunction::Avg: {
      auto x = graph_aggregate_float_input(*input, "avg");
      if (!x) return fail(std::move(x.error()));
      // The new sum goes into a local and is committed only after both checks. A failing row
      // leaves avg_sum_ and count_ exactly as they were.
      const double sum = avg_sum_ + *x;
      if (!std::isfinite(sum)) return fail(aggregate_not_finite("avg result"));
      if (count_ == UINT64_MAX) return fail(graph_aggregate_avg_count_overflow());
      avg_sum_ = sum;
      ++count_;
      return {};
    }
    case GraphAggregateFunction::Min:
    case GraphAggregateFunction::Max:
      return update_minmax(*input);
    case GraphAggregateFunction::Collect:
      // The check comes before the push. With max_collect_items 3, the fourth non-null value fails
      // and the list keeps three.
      if (collected_.size() >= limits.max_collect_items) {
        return fail(EngineError::invalid_operation(
            fmt::format("graph pipeline collect exceeded max_collect_items {}", limits.max_collect_items)));
      }
      collected_.push_back(*input);
      return {};
  }
  return {};
}

// The first non-null input fixes the mode. Integers stay in int64 with overflow checks, and the
// first float turns the total into a double through an exact conversion. After that, every input
// goes through graph_aggregate_float_input. Inputs 1, 2, 0.5 give int 1, int 3, then double 3.5.
Status GraphAggregateAccumulator::update_sum(const GraphRowValue& v) {
  // An integer input as a signed 64-bit addend; UInt from 2^63 up does not fit the signed sum.
  auto int_addend = [](const GraphRowValue& x) -> Result<std::int64_t> {
    if (x.kind() == GraphRowKind::Int) return x.as<std::int64_t>();
    if (x.as<std::uint64_t>() >= kSignedLimit) return fail(unsigned_does_not_fit());
    return static_cast<std::int64_t>(x.as<std::uint64_t>());
  };
  const bool is_int = v.kind() == GraphRowKind::Int || v.kind() == GraphRowKind::UInt;
  // monostate means no input has been added yet; result then reports null.
  if (std::holds_alternative<std::monostate>(sum_)) {
    if (is_int) {
      auto a = int_addend(v);
      if (!a) return fail(std::move(a.error()));
      sum_ = *a;
      return {};
    }
    if (v.kind() == GraphRowKind::Float) {
      if (!std::isfinite(v.as<double>())) return fail(aggregate_not_finite("sum input"));
      sum_ = v.as<double>();
      return {};
    }
    return fail(numeric_only("sum"));
  }
  if (const auto* total = std::get_if<std::int64_t>(&sum_)) {
    if (is_int) {
      auto a = int_addend(v);
      if (!a) return fail(std::move(a.error()));
      std::int64_t r = 0;
      // INT64_MAX + 1 is reported as overflow; sum_ keeps its previous total.
      if (__builtin_add_overflow(*total, *a, &r)) return fail(graph_aggregate_sum_overflow());
      sum_ = r;
      return {};
    }
    if (v.kind() == GraphRowKind::Float) {
      // The integer total must convert exactly. A total of 2^53 + 1 cannot become a double, so
      // adding any float to it fails.
      auto converted = graph_int_to_float_exact(*total);
      if (!converted) return fail(graph_inexact_int_error("graph pipeline sum integer input"));
      if (!std::isfinite(v.as<double>())) return fail(aggregate_not_finite("sum input"));
      const double r = *converted + v.as<double>();
      if (!std::isfinite(r)) return fail(aggregate_not_finite("sum result"));
      sum_ = r;
      return {};
    }
    return fail(numeric_only("sum"));
  }
  // In double mode, integer inputs must be exactly representable, and UInt from 2^63 up is refused
  // because the name passed is "sum".
  auto x = graph_aggregate_float_input(v, "sum");
  if (!x) return fail(std::move(x.error()));
  const double r = std::get<double>(sum_) + *x;
  if (!std::isfinite(r)) return fail(aggregate_not_finite("sum result"));
  sum_ = r;
  return {};
}

// The first accepted value is stored without any comparison. Later values are compared with best_:
// numbers compare by exact value across Int, UInt and Float, while bools and strings compare only
// with their own kind.
Status GraphAggregateAccumulator::update_minmax(const GraphRowValue& v) {
  const GraphRowKind k = v.kind();
  if (k == GraphRowKind::Float && !std::isfinite(v.as<double>())) return fail(aggregate_not_finite("min/max input"));
  if (k != GraphRowKind::Bool && k != GraphRowKind::String && !graph_is_numeric(v)) {
    return fail(invalid("graph pipeline min/max support numeric, string, and bool inputs only"));
  }
  if (!best_) {
    best_ = v;
    return {};
  }
  auto a = graph_aggregate_minmax_check_float(v);
  if (!a) return fail(std::move(a.error()));
  // best_ passed the same kind and finiteness checks when it was stored, so this recomputation
  // only rebuilds its comparison form.
  auto b = graph_aggregate_minmax_check_float(*best_);
  if (!b) return fail(std::move(b.error()));
  std::strong_ordering c = std::strong_ordering::equal;
  if (a->number && b->number) {
    c = exact_numeric_cmp(*a->number, *b->number);
  } else if (a->number || b->number) {
    return fail(invalid("graph pipeline min/max cannot mix incompatible numeric and non-numeric domains"));
  } else if (a->kind != b->kind) {
    return fail(invalid("graph pipeline min/max cannot mix incompatible value domains"));
  } else if (k == GraphRowKind::Bool) {
    // false orders before true, so min over true, false gives false.
    c = v.as<bool>() <=> best_->as<bool>();
  } else {
    // string_view::compare orders strings by character values: "B" is less than "a".
    const int r = std::string_view(v.as<std::string>()).compare(best_->as<std::string>());
    c = r < 0 ? std::strong_ordering::less : r > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
  }
  // Strictly smaller (greater) only: among equal values the first one seen stays, with its own kind.
  if (function_ == GraphAggregateFunction::Min ? c < 0 : c > 0) best_ = v;
  return {};
}

// Empty accumulators give count 0, null sum, avg, min and max, and an empty collect list.
Result<GraphRowValue> GraphAggregateAccumulator::result() const {
  switch (function_) {
    case GraphAggregateFunction::Count:
      return GraphRowValue(count_);
    case GraphAggregateFunction::Sum:
      if (const auto* i = std::get_if<std::int64_t>(&sum_)) return GraphRowValue(*i);
      if (const auto* f = std::get_if<double>(&sum_)) {
        if (!std::isfinite(*f)) return fail(aggregate_not_finite("sum result"));
        return GraphRowValue(*f);
      }
      return GraphRowValue{};
    case GraphAggregateFunction::Avg: {
      if (count_ == 0) return GraphRowValue{};
      // Inputs 1, 2, 4 give avg_sum_ 7 and count_ 3, so the result is 7/3.
      auto n = graph_uint_to_float_exact(count_);
      if (!n) return fail(graph_inexact_uint_error("graph pipeline avg count"));
      const double q = avg_sum_ / *n;
      if (!std::isfinite(q)) return fail(aggregate_not_finite("avg result"));
      return GraphRowValue(q);
    }
    case GraphAggregateFunction::Min:
    case GraphAggregateFunction::Max:
      return best_ ? *best_ : GraphRowValue{};
    case GraphAggregateFunction::Collect:
      // Builds the list from a copy of collected_, so result can be called more than once.
      return GraphRowValue(GraphRowList(collected_));
  }
  return GraphRowValue{};
}

}  // namespace velvaroot
