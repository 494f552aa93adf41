// Builders for graph-row values and expressions in tests, and an exact reference comparison of numbers
// written independently of the engine's exact numeric form.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "rows/expr/expr.hpp"
#include "rows/expr/order.hpp"
#include "rows/values/value.hpp"

namespace velvaroot::rows_testing {

// Each one-letter builder wraps its argument in the matching GraphRowValue constructor, so the
// argument's C++ type picks the kind: I(1) stores an int64_t and U(1) a uint64_t.
inline GraphRowValue I(std::int64_t v) {
  return GraphRowValue(v);
}
inline GraphRowValue U(std::uint64_t v) {
  return GraphRowValue(v);
}
inline GraphRowValue F(double v) {
  return GraphRowValue(v);
}
inline GraphRowValue B(bool v) {
  return GraphRowValue(v);
}
inline GraphRowValue S(std::string v) {
  return GraphRowValue(std::move(v));
}
inline GraphRowValue Bytes(std::initializer_list<std::uint8_t> b) {
  return GraphRowValue(GraphBytes(b));
}
inline GraphRowValue N() {
  return GraphRowValue{};
}
inline GraphRowValue L(std::initializer_list<GraphRowValue> items) {
  return GraphRowValue(GraphRowList(items));
}
inline GraphRowValue M(std::initializer_list<std::pair<const std::string, GraphRowValue>> entries) {
  return GraphRowValue(GraphRowMap(entries));
}
// Built from the id alone as an unloaded binding, with no node data attached.
inline GraphRowValue NodeRef(NodeId id) {
  return GraphRowValue(GraphNodeBinding::unloaded(id));
}
inline GraphRowValue EdgeRef(EdgeId id) {
  return GraphRowValue(GraphEdgeBinding::unloaded(id));
}
inline GraphRowValue PathOf(std::vector<NodeId> nodes, std::vector<EdgeId> edges) {
  return GraphRowValue(*graph_path_binding_from_ids(std::move(nodes), std::move(edges)));
}

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();
// 2^53 is where adjacent doubles become 2 apart, and 2^63 is the smallest UInt that an int64
// cannot hold.
inline constexpr std::int64_t kTwo53 = std::int64_t{1} << 53;
inline constexpr std::uint64_t kTwo63 = std::uint64_t{1} << 63;

// Expressions.
inline GraphExpr E(GraphExpr::Storage s) {
  // Every expression builder funnels into E, and the typed builders rely on each argument
  // converting to one alternative of GraphExpr::Storage.
  return GraphExpr(std::move(s));
}
inline GraphExpr EInt(std::int64_t v) {
  return E(v);
}
inline GraphExpr EBool(bool v) {
  return E(v);
}
inline GraphExpr ENull() {
  return GraphExpr{};
}
inline GraphExpr EStr(std::string s) {
  return E(std::move(s));
}
inline GraphExpr EBind(std::string alias) {
  return E(GraphExprBinding{std::move(alias)});
}
inline GraphExpr EParam(std::string name) {
  return E(GraphExprParam{std::move(name)});
}
inline GraphExpr EProp(std::string alias, std::string key) {
  return E(GraphExprProperty{std::move(alias), std::move(key)});
}
inline GraphExpr ENodeField(std::string alias, GraphNodeField f) {
  return E(GraphExprNodeField{std::move(alias), f});
}
inline GraphExpr EPathField(std::string alias, GraphPathField f) {
  return E(GraphExprPathField{std::move(alias), f});
}
inline GraphExpr EBin(GraphBinaryOp op, GraphExpr l, GraphExpr r) {
  return E(GraphExprBinary{op, Box<GraphExpr>(std::move(l)), Box<GraphExpr>(std::move(r))});
}
inline GraphExpr EFn(GraphScalarFunction f, std::vector<GraphExpr> args) {
  return E(GraphExprFunction{f, std::move(args)});
}
inline GraphExpr EAgg(GraphAggregateFunction f) {
  // The two trailing fields are fixed to false and no value, so only the function varies.
  return E(GraphExprAggregate{f, false, std::nullopt});
}
inline GraphExpr EList(std::vector<GraphExpr> items) {
  return E(GraphExprList(std::move(items)));
}

// The exact order of two finite numbers (Int, UInt or Float) without the engine's numeric form: integers
// compare in 128 bits; a float against an integer goes through the float's floor, which is exact.
inline int ref_numeric_cmp(const GraphRowValue& a, const GraphRowValue& b) {
  auto is_int = [](const GraphRowValue& v) { return v.kind() != GraphRowKind::Float; };
  // 128 bits hold both the int64 and uint64 ranges, so the difference cannot overflow: UInt 2^64-1
  // against Int -1 gives 2^64, sign 1.
  auto wide = [](const GraphRowValue& v) -> __int128 {
    return v.kind() == GraphRowKind::Int ? __int128{v.as<std::int64_t>()} : __int128{v.as<std::uint64_t>()};
  };
  auto sgn = [](auto x) { return x < 0 ? -1 : x > 0 ? 1 : 0; };
  if (is_int(a) && is_int(b)) return sgn(wide(a) - wide(b));
  // Two floats compare directly; a NaN would give 0, which is why the inputs must be finite.
  if (!is_int(a) && !is_int(b)) {
    const double x = a.as<double>(), y = b.as<double>();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  // The mixed case is solved once with the integer as i and the float as f, and flip undoes the
  // swap by negating the result.
  const bool flip = !is_int(a);
  const __int128 i = flip ? wide(b) : wide(a);
  const double f = flip ? a.as<double>() : b.as<double>();
  int r = 0;
  // No int64 or uint64 reaches 2^64, so a float at or above it is greater than every integer and
  // one below -2^64 is smaller; between the two, floor(f) fits in 128 bits and the cast is exact.
  if (f >= 18446744073709551616.0) {
    r = -1;
  } else if (f < -18446744073709551616.0) {
    r = 1;
  } else {
    const double fl = std::floor(f);
    const __int128 fi = static_cast<__int128>(fl);
    if (i < fi) {
      r = -1;
    } else if (i > fi) {
      r = 1;
    } else {
      // Matching the floor means equality only if f has no fraction; otherwise f lies above i,
      // e.g. i=3, f=3.5 gives floor 3 and the result -1.
      r = f == fl ? 0 : -1;
    }
  }
  return flip ? -r : r;
}

// The message of a failed result, or "" for success.
template <class T>
std::string error_text(const Result<T>& r) {
  return r ? std::string() : r.error().message();
}

// The key-context atom of a value, as cursors carry it.
inline GraphSortAtom atom_of(const GraphRowValue& v) {
  auto a = graph_sort_atoms_from_value(v);
  // A failed conversion is recorded with the value's text, but the test goes on with a default
  // atom.
  EXPECT_TRUE(a) << v.debug_repr();
  return a ? *a : GraphSortAtom{};
}

}  // namespace velvaroot::rows_testing
