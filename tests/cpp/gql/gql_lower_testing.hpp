// Shared helpers of the lowering tests: parse and check a query text, and compact texts of lowered pattern
// pieces and filters written from their fields.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "gql/check/check.hpp"
#include "gql/lower/lower_pattern.hpp"
#include "gql/gql_parse_testing.hpp"
#include "gql/parser/parser.hpp"
#include "gql/check/render.hpp"

namespace velvaroot::gql_lower_testing {

using namespace gql_testing;

// The parsed query, the scope built from the parameters and the checked result are kept together
// in one heap object. The check then runs against the scope and query body already in their final
// place, and neither is moved after it.
struct Checked {
  GqlQuery query;
  GqlSemanticScope scope;
  GqlCheckedQuery checked;
};

// Parses with default Limits and checks the read query. Either failure is reported as a non-fatal
// test failure carrying the query text and the error's debug text, and yields nullptr, so callers
// must test the pointer before use.
inline std::unique_ptr<Checked> check(const std::string& text, const GqlParamMap& params) {
  auto parsed = gql_parse(text, Limits());
  // The ternary reads error() only on failure, since the success side must not touch it.
  EXPECT_TRUE(parsed.has_value()) << text << ": " << (parsed ? "" : parsed.error().debug_repr());
  if (!parsed) return nullptr;
  // std::get throws if the parsed body holds anything other than a GqlQuery, so only read queries
  // can go through this helper.
  auto run = std::unique_ptr<Checked>(
      new Checked{std::move(std::get<GqlQuery>(parsed->body)), GqlSemanticScope(params), GqlCheckedQuery{}});
  // The checker is handed run->scope and run->query.body, the members inside the heap object, not
  // locals that would later be moved.
  auto checked = gql_check_read_query(run->scope, run->query.body);
  EXPECT_TRUE(checked.has_value()) << text << ": " << (checked ? "" : checked.error().debug_repr());
  if (!checked) return nullptr;
  run->checked = std::move(*checked);
  return run;
}

// An absent bound prints "-", so "weight[0.5,-]" is a lower bound of 0.5 with no upper bound.
inline std::string opt_text(const std::optional<std::int64_t>& v) {
  return v ? std::to_string(*v) : "-";
}

inline std::string opt_text(const std::optional<float>& v) {
  if (!v) return "-";
  char buf[32];
  // Nine significant digits are enough to print any float so that it reads back to the same value.
  // For example, 0.5 prints "0.5", and the float next above 1 keeps all its digits.
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(*v));
  return buf;
}

// Writes the property and then each present bound, with no space between the operator and the
// value. An exclusive lower bound of Int(5) on age gives "age >Int(5)", and an inclusive upper
// bound of 2.5 gives "age <=Float(2.5)".
inline std::string range_text(const FilterPropertyRange& r) {
  std::string out = r.property;
  if (r.lower) out += (r.lower->is_included() ? " >=" : " >") + r.lower->value.debug_repr();
  if (r.upper) out += (r.upper->is_included() ? " <=" : " <") + r.upper->value.debug_repr();
  return out;
}

// Values keep their given order and are comma-joined with no spaces. For example, [1, 'a'] on x
// gives "x in [Int(1),String(\"a\")]".
inline std::string values_text(const FilterPropertyValues& v) {
  std::string out = v.property + " in [";
  for (std::size_t k = 0; k < v.values.size(); ++k) out += (k ? "," : "") + v.values[k].debug_repr();
  return out + "]";
}

// The filter kinds the lowering makes, written from their fields; "other" for the rest.
inline std::string edge_filter_text(const EdgeFilter& f) {
  // Any filter alternative not listed below falls through to "other", so a new kind shows up in
  // test output instead of failing to compile.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, FilterEdgeWeightBounds>) {
          return "weight[" + opt_text(v.lower) + "," + opt_text(v.upper) + "]";
        } else if constexpr (std::is_same_v<T, FilterValidFromBounds>) {
          return "validFrom[" + opt_text(v.lower_ms) + "," + opt_text(v.upper_ms) + "]";
        } else if constexpr (std::is_same_v<T, FilterValidToBounds>) {
          return "validTo[" + opt_text(v.lower_ms) + "," + opt_text(v.upper_ms) + "]";
        } else if constexpr (std::is_same_v<T, FilterUpdatedAtBounds>) {
          return "updatedAt[" + opt_text(v.lower_ms) + "," + opt_text(v.upper_ms) + "]";
        } else if constexpr (std::is_same_v<T, FilterPropertyEquals>) {
          return v.property + "==" + v.value.debug_repr();
        } else if constexpr (std::is_same_v<T, FilterPropertyRange>) {
          return range_text(v);
        } else if constexpr (std::is_same_v<T, FilterPropertyValues>) {
          return values_text(v);
        } else if constexpr (std::is_same_v<T, FilterAnd<EdgeFilter>>) {
          std::string out = "and(";
          // Every child is followed by ";", the last one included. For example,
          // "and(weight[0.5,-];validFrom[3,3];)".
          for (const auto& c : v.children) out += edge_filter_text(c) + ";";
          return out + ")";
        } else {
          return "other";
        }
      },
      f.node);
}

// Mirrors edge_filter_text for the filter kinds a node can carry, adding key equality as "key=="
// followed by the key, and recursing into conjunctions.
inline std::string node_filter_text(const NodeFilter& f) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, FilterKeyEquals>) {
          return "key==" + v.key;
        } else if constexpr (std::is_same_v<T, FilterPropertyEquals>) {
          return v.property + "==" + v.value.debug_repr();
        } else if constexpr (std::is_same_v<T, FilterUpdatedAtBounds>) {
          return "updatedAt[" + opt_text(v.lower_ms) + "," + opt_text(v.upper_ms) + "]";
        } else if constexpr (std::is_same_v<T, FilterPropertyRange>) {
          return range_text(v);
        } else if constexpr (std::is_same_v<T, FilterPropertyValues>) {
          return values_text(v);
        } else if constexpr (std::is_same_v<T, FilterAnd<NodeFilter>>) {
          std::string out = "and(";
          for (const auto& c : v.children) out += node_filter_text(c) + ";";
          return out + ")";
        } else {
          return "other";
        }
      },
      f.node);
}

// Any direction other than Outgoing or Incoming prints as the undirected "--".
inline std::string dir(Direction d) {
  return d == Direction::Outgoing ? "->" : d == Direction::Incoming ? "<-" : "--";
}

// The first name gets ":" and each later one "|", so {P, Q} gives ":P|Q" and an empty list gives
// "".
inline std::string labels(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? ":" : "|") + n;
  return out;
}

// A compact text of one piece, written from its fields.
inline std::string piece_text(const GraphPatternPiece& piece) {
  // An edge piece prints as "Edge alias from<dir>to:labels", followed by its filter when there is
  // one. A missing alias shows as "_".
  if (const auto* e = piece.edge()) {
    std::string out = "Edge " + e->alias.value_or("_") + " " + e->from_alias + dir(e->direction) + e->to_alias +
                      labels(e->label_filter);
    if (e->filter) out += " " + edge_filter_text(*e->filter);
    return out;
  }
  // A variable-length piece prints its hop range first, then its path and edge aliases ("_" when
  // absent), then endpoints, labels and filter. For example, "Var 1..1 path=_ edge=r a->b".
  if (const auto* v = piece.variable_length()) {
    std::string out = "Var " + std::to_string(v->min_hops) + ".." + std::to_string(v->max_hops) +
                      " path=" + v->path_alias.value_or("_") + " edge=" + v->edge_alias.value_or("_") + " " +
                      v->from_alias + dir(v->direction) + v->to_alias + labels(v->label_filter);
    if (v->filter) out += " " + edge_filter_text(*v->filter);
    return out;
  }
  // Any piece that is neither an edge nor a variable-length piece prints as "Optional".
  return "Optional";
}

// Assumes the first stage of the checked query is a MATCH; std::get throws when it holds another
// stage kind.
inline const GqlCheckedMatch& first_match(const Checked& run) {
  return std::get<GqlCheckedMatch>(run.checked.stages.front());
}

}  // namespace velvaroot::gql_lower_testing
