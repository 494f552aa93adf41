/*
 * Compiles a normalized node filter once into a flat array of ops and then tests rows against it
 * many times. `add` appends ops in post-order: children come before their parent, and a
 * combinator's children are read through one block of `children_`. Each property leaf gets a slot
 * in `names_`. `test` probes all slots from the row's bytes into `probes_` in one pass. It then
 * decides the row by the integer-equality shortcut or by walking the ops from `root_`. `probes_`
 * is overwritten on each call, which is why `test` is not const.
 */
#include "query/scan_row_filter.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "query/filter_leaves.hpp"

namespace velvaroot {

namespace {

using Filter = NormalizedNodeFilter;

// The nesting that filter normalization lets through.
constexpr int kMaxDepth = 128;
// Room for a small tree up front: most filters are a leaf or a conjunction of a few, compiled once per
// query, and growing from empty would reallocate at every op and name.
constexpr std::size_t kSmallTree = 8;

bool weight_in(float weight, const FilterWeightRange& f) {
  // A NaN weight matches no weight range, whatever its bounds.
  if (std::isnan(weight)) return false;
  return in_bounds(weight, f.lower, f.lower_inclusive, f.upper, f.upper_inclusive);
}

// The integer `f` denotes when it is one whose magnitude fits in 64 bits (every stored Int and UInt does).
std::optional<__int128> integer_of(const ExactNumericForm& f) {
  // Zero needs no size check, so it returns here.
  if (f.sign_class == NumericSignClass::Zero) return __int128{0};
  // A negative exponent is not taken as an integer, and neither is a value needing more than 64
  // bits of magnitude. For example, significand 3 (bit width 2) with exponent 62 gives 64 bits and
  // is taken; exponent 63 gives 65 and is refused.
  if (f.exponent < 0 || std::bit_width(f.significand) + f.exponent > 64) return std::nullopt;
  // The shift is done in 128 bits, so a magnitude up to 2^64 - 1 does not overflow, and negating
  // it stays in range.
  const auto magnitude = static_cast<__int128>(static_cast<unsigned __int128>(f.significand) << f.exponent);
  return f.sign_class == NumericSignClass::Negative ? -magnitude : magnitude;
}

ExactNumericForm form_of(const NumericProbe& p) {
  if (p.kind == NumericProbe::Kind::Float) return exact_numeric_form_of_float(p.real);
  // A negative integer goes through the Int form and a non-negative one through the UInt form, so
  // values above INT64_MAX keep their exact value.
  if (p.integer < 0) return exact_numeric_form_of_int(static_cast<std::int64_t>(p.integer));
  return exact_numeric_form_of_uint(static_cast<std::uint64_t>(p.integer));
}

}  // namespace

std::optional<ScanRowFilter> ScanRowFilter::compile(const NormalizedNodeFilter& filter) {
  ScanRowFilter out;
  out.ops_.reserve(kSmallTree);
  out.names_.reserve(kSmallTree / 2);
  // Compilation starts at depth 1, so a root nested 128 levels deep is still accepted.
  auto root = out.add(filter, 1);
  if (!root) return std::nullopt;
  // Ops are appended after their children, so the root is the last op pushed.
  out.root_ = *root;
  // Views into `names_`, whose strings no longer move: the vector is complete, and moving the filter moves
  // the vector's storage, not its elements.
  if (!out.names_.empty()) {
    out.probe_names_.emplace(std::span<const std::string>(out.names_));
    // There is one probe per slot; `test` fills them before any op reads them.
    out.probes_.resize(out.names_.size());
  }
  // This records an Equals leaf whose constant is an integer and answers whether it was one.
  const auto integer_equality = [&](std::uint32_t at) {
    const Op& op = out.ops_[at];
    if (op.kind != Kind::Equals || !op.value.integral) return false;
    out.integer_equalities_.push_back({op.slot, op.value.integer});
    return true;
  };
  const Op& root_op = out.ops_[out.root_];
  bool flat = false;
  // An And qualifies for the shortcut only when every child is an integer equality. An empty And
  // falls to the else branch and does not qualify.
  if (root_op.kind == Kind::And && root_op.count > 0) {
    out.integer_equalities_.reserve(root_op.count);
    flat = true;
    for (std::uint32_t i = 0; i < root_op.count && flat; ++i) flat = integer_equality(out.children_[root_op.first + i]);
  } else {
    flat = integer_equality(out.root_);
  }
  // A partial list would let `test` decide a mixed And, such as And(a = 1, b > 2), on `a` alone.
  // So the list is dropped unless every leaf qualified.
  if (!flat) out.integer_equalities_.clear();
  return out;
}

std::uint32_t ScanRowFilter::slot_of(const std::string& name) {
  // The search is linear: two leaves on the same property share one slot and one probe.
  const auto at = std::find(names_.begin(), names_.end(), name);
  if (at != names_.end()) return static_cast<std::uint32_t>(at - names_.begin());
  names_.push_back(name);
  return static_cast<std::uint32_t>(names_.size() - 1);
}

ScanRowFilter::Constant ScanRowFilter::constant_of(const ExactNumericForm& form) {
  Constant c;
  c.form = form;
  // `integral` is set only when the constant fits the 64-bit magnitude that `integer_of` accepts.
  if (const auto integer = integer_of(form)) {
    c.integral = true;
    c.integer = *integer;
  }
  return c;
}

std::strong_ordering ScanRowFilter::compare(const NumericProbe& p, const Constant& c) {
  // Two integers compare as integers; anything else through exact forms, as the general test does.
  if (p.kind == NumericProbe::Kind::Integer && c.integral) return p.integer <=> c.integer;
  return exact_numeric_cmp(form_of(p), c.form);
}

std::optional<std::uint32_t> ScanRowFilter::add(const NormalizedNodeFilter& filter, int depth) {
  // The depth check comes before anything is appended. On failure the caller discards the whole
  // compiled filter.
  if (depth > kMaxDepth) return std::nullopt;
  Op op;
  const auto bound_of = [](const std::optional<RangeBound>& b) {
    Bound out;
    if (!b) return out;
    out.present = true;
    out.inclusive = b->is_included();
    if (const auto form = prop_value_exact_numeric_form(b->value)) {
      out.numeric = true;
      // A bound that is not a finite number keeps `numeric` false, which makes `eval` fail every
      // value.
      out.value = constant_of(*form);
    }
    return out;
  };
  // A combinator's children take one block of `children_`, claimed before they are compiled (their own
  // children are claimed after it) and filled in as each is: no list per combinator. A leaf has none.
  op.first = static_cast<std::uint32_t>(children_.size());
  const auto add_children = [&](const Filter* children, std::size_t n) -> bool {
    // The first combinator reserves room. Later growth can reallocate `children_`, which is
    // harmless because indices are kept, not iterators.
    if (children_.capacity() == 0) children_.reserve(kSmallTree);
    const std::size_t first = children_.size();
    op.first = static_cast<std::uint32_t>(first);
    op.count = static_cast<std::uint32_t>(n);
    // The block is sized before the recursion, so nested children claim their blocks after this
    // one, and the writes below go by index.
    children_.resize(first + n);
    for (std::size_t i = 0; i < n; ++i) {
      auto at = add(children[i], depth + 1);
      if (!at) return false;
      children_[first + i] = *at;
    }
    return true;
  };
  if (std::holds_alternative<FilterAlwaysTrue>(filter.node)) {
    op.kind = Kind::True;
  } else if (std::holds_alternative<FilterAlwaysFalse>(filter.node)) {
    op.kind = Kind::False;
  } else if (std::holds_alternative<FilterIdRange>(filter.node)) {
    op.kind = Kind::IdRange;
    // The op keeps a pointer into the caller's filter, so that filter must outlive this compiled
    // form.
    op.leaf = &filter;
  } else if (std::holds_alternative<FilterUpdatedAtRange>(filter.node)) {
    op.kind = Kind::UpdatedAt;
    op.leaf = &filter;
  } else if (std::holds_alternative<FilterWeightRange>(filter.node)) {
    op.kind = Kind::Weight;
    op.leaf = &filter;
  } else if (const auto* eq = std::get_if<FilterPropertyEquals>(&filter.node)) {
    // Equality to a non-number is structural; the general test keeps it.
    const auto form = prop_value_exact_numeric_form(eq->value);
    // One non-numeric equality makes the whole compile answer none, leaving the filter to the
    // general test.
    if (!form) return std::nullopt;
    op.kind = Kind::Equals;
    op.value = constant_of(*form);
    op.slot = slot_of(eq->property);
  } else if (const auto* range = std::get_if<FilterPropertyRange>(&filter.node)) {
    op.kind = Kind::Range;
    op.lower = bound_of(range->lower);
    op.upper = bound_of(range->upper);
    op.slot = slot_of(range->property);
  } else if (const auto* exists = std::get_if<FilterPropertyExists>(&filter.node)) {
    op.kind = Kind::Exists;
    op.slot = slot_of(exists->property);
  } else if (const auto* missing = std::get_if<FilterPropertyMissing>(&filter.node)) {
    op.kind = Kind::Missing;
    op.slot = slot_of(missing->property);
  } else if (const auto* all = std::get_if<FilterAnd<Filter>>(&filter.node)) {
    op.kind = Kind::And;
    if (!add_children(all->children.data(), all->children.size())) return std::nullopt;
  } else if (const auto* any = std::get_if<FilterOr<Filter>>(&filter.node)) {
    op.kind = Kind::Or;
    if (!add_children(any->children.data(), any->children.size())) return std::nullopt;
  } else if (const auto* negated = std::get_if<FilterNot<Filter>>(&filter.node)) {
    if (!negated->child) return std::nullopt;
    op.kind = Kind::Not;
    // Not uses a block of one child, and `eval` reads only `children_[first]`.
    if (!add_children(negated->child.get(), 1)) return std::nullopt;
  } else {
    // Any other leaf (key, created_at, In) is not taken.
    return std::nullopt;
  }
  ops_.push_back(op);
  return static_cast<std::uint32_t>(ops_.size() - 1);
}

ScanRowFilter::Verdict ScanRowFilter::test(NodeId id, std::int64_t updated_at, float weight,
                                           std::span<const std::uint8_t> props) {
  // If the byte reader cannot read the map, no probe is trusted and the row is left to the general
  // test.
  if (!names_.empty() && !probe_numeric_properties(props, *probe_names_, probes_)) return Verdict::Undecided;
  if (!integer_equalities_.empty()) {
    // An integer that differs fails the And whatever the other leaves hold; a leaf that is not an integer
    // (a float that may equal the constant, or anything else) leaves the row to the ops.
    bool all_integers = true;
    for (const IntegerEquality& e : integer_equalities_) {
      const NumericProbe& p = probes_[e.slot];
      // A non-integer probe cannot be decided here, but the loop goes on, because a later integer
      // that differs still fails the row. For example, with And(a = 1, b = 2), a row with a = 3
      // and b = 2.0 fails at `a`. A row with a = 1 and b = 2.0 goes on to `eval`.
      if (p.kind != NumericProbe::Kind::Integer) {
        all_integers = false;
        continue;
      }
      if (p.integer != e.integer) return Verdict::Fail;
    }
    if (all_integers) return Verdict::Pass;
  }
  return eval(root_, id, updated_at, weight) ? Verdict::Pass : Verdict::Fail;
}

bool ScanRowFilter::eval(std::uint32_t at, NodeId id, std::int64_t updated_at, float weight) const {
  const Op& op = ops_[at];
  switch (op.kind) {
    case Kind::True:
      return true;
    case Kind::False:
      return false;
    case Kind::IdRange: {
      const auto& f = std::get<FilterIdRange>(op.leaf->node);
      return in_bounds(id, f.lower, f.lower_inclusive, f.upper, f.upper_inclusive);
    }
    case Kind::UpdatedAt: {
      const auto& f = std::get<FilterUpdatedAtRange>(op.leaf->node);
      // Both ends of the updated_at range are inclusive.
      return f.lower <= updated_at && updated_at <= f.upper;
    }
    case Kind::Weight:
      return weight_in(weight, std::get<FilterWeightRange>(op.leaf->node));
    case Kind::Equals: {
      const NumericProbe& p = probes_[op.slot];
      // An integer probe never equals a non-integral constant such as 1.5.
      if (p.kind == NumericProbe::Kind::Integer) return op.value.integral && p.integer == op.value.integer;
      // A float is compared through its exact form, so 2.0 equals the constant 2. An absent or
      // non-numeric value fails.
      return p.kind == NumericProbe::Kind::Float && exact_numeric_form_of_float(p.real) == op.value.form;
    }
    case Kind::Range: {
      const NumericProbe& p = probes_[op.slot];
      // An absent or non-numeric value is in no range.
      if (p.kind != NumericProbe::Kind::Integer && p.kind != NumericProbe::Kind::Float) return false;
      if (op.lower.present) {
        if (!op.lower.numeric) return false;
        const std::strong_ordering c = compare(p, op.lower.value);
        // With an inclusive lower bound, only values below it fail. With an exclusive one,
        // equality fails too: lower 5 exclusive with value 5 gives c == 0 and fails.
        if (op.lower.inclusive ? c < 0 : c <= 0) return false;
      }
      if (op.upper.present) {
        if (!op.upper.numeric) return false;
        const std::strong_ordering c = compare(p, op.upper.value);
        return op.upper.inclusive ? c <= 0 : c < 0;
      }
      // With no upper bound, passing the lower bound is enough.
      return true;
    }
    case Kind::Exists:
      // Exists holds for any present value, numeric or not.
      return probes_[op.slot].kind != NumericProbe::Kind::Absent;
    case Kind::Missing:
      return probes_[op.slot].kind == NumericProbe::Kind::Absent;
    case Kind::And:
      for (std::uint32_t i = 0; i < op.count; ++i) {
        if (!eval(children_[op.first + i], id, updated_at, weight)) return false;
      }
      return true;
    case Kind::Or:
      for (std::uint32_t i = 0; i < op.count; ++i) {
        if (eval(children_[op.first + i], id, updated_at, weight)) return true;
      }
      return false;
    case Kind::Not:
      return !eval(children_[op.first], id, updated_at, weight);
  }
  // Every kind returns inside the switch. This line is reached only for a value outside the enum.
  return false;
}

}  // namespace velvaroot
