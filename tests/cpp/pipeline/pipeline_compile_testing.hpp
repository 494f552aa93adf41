// Builders for pipeline requests in the compile tests, and a one-line text of a stage schema that tables of
// expected layouts compare against.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../rows/graph_row_request_builders.hpp"
#include "pipeline/pipeline_compile.hpp"

namespace velvaroot::pipeline_compile_testing {

using namespace rows_testing;

// Each Stage overload moves one stage kind into the GraphPipelineStage wrapper, so the builders
// below can mix any stage kinds in one brace list of stages.
inline GraphPipelineStage Stage(GraphPipelineMatchStage m) {
  return GraphPipelineStage{std::move(m)};
}
inline GraphPipelineStage Stage(GraphProjectStage p) {
  return GraphPipelineStage{std::move(p)};
}
inline GraphPipelineStage Stage(GraphShortestPathStage s) {
  return GraphPipelineStage{std::move(s)};
}
inline GraphPipelineStage Stage(GraphSubqueryStage s) {
  return GraphPipelineStage{std::move(s)};
}
inline GraphPipelineStage Stage(GraphUnionStage u) {
  return GraphPipelineStage{std::move(u)};
}

// Builds a match stage from node patterns, the pieces that join them and an optional filter;
// pieces and filter default to empty, so Match({Node("a")}) is a match with no pieces and no
// filter.
inline GraphPipelineStage Match(std::vector<GraphNodePattern> nodes, std::vector<GraphPatternPiece> pieces = {},
                                std::optional<GraphExpr> where = std::nullopt) {
  GraphPipelineMatchStage m;
  m.nodes = std::move(nodes);
  m.pieces = std::move(pieces);
  m.where_ = std::move(where);
  return Stage(std::move(m));
}
inline GraphPipelineStage OptMatch(std::vector<GraphNodePattern> nodes, std::vector<GraphPatternPiece> pieces = {},
                                   std::optional<GraphExpr> where = std::nullopt) {
  // Match always yields the match alternative, so std::get here cannot throw; the optional flag is
  // the only difference from Match.
  GraphPipelineStage s = Match(std::move(nodes), std::move(pieces), std::move(where));
  std::get<GraphPipelineMatchStage>(s.stage).optional = true;
  return s;
}
// (a)-[e]->(b) with a anchored.
inline GraphPipelineStage MatchAEB() {
  return Match({Anchored("a"), Node("b")}, {Edge("a", "b", "e")});
}

// Project, Return and With set only the kind and the item list; ORDER BY and WHERE are added
// afterwards by OrderBy and Where.
inline GraphProjectStage Project(GraphProjectKind kind, std::vector<GraphProjectItem> items) {
  GraphProjectStage p;
  p.kind = kind;
  p.items = GraphProjectItems(std::move(items));
  return p;
}
inline GraphProjectStage Return(std::vector<GraphProjectItem> items) {
  return Project(GraphProjectKind::Return, std::move(items));
}
inline GraphProjectStage With(std::vector<GraphProjectItem> items) {
  return Project(GraphProjectKind::With, std::move(items));
}
// A star projection carries GraphProjectStar in place of an item list.
inline GraphProjectStage Star(GraphProjectKind kind) {
  GraphProjectStage p;
  p.kind = kind;
  p.items = GraphProjectItems(GraphProjectStar{});
  return p;
}
// OrderBy and Where take the stage by value and return the changed copy, so they nest around
// Return or With, e.g. Where(OrderBy(With(items), {Asc(e)}), cond).
inline GraphProjectStage OrderBy(GraphProjectStage p, std::vector<GraphOrderItem> order) {
  p.order_by = std::move(order);
  return p;
}
inline GraphProjectStage Where(GraphProjectStage p, GraphExpr where) {
  p.where_ = std::move(where);
  return p;
}

inline GraphPipelineQuery Query(std::vector<GraphPipelineStage> stages) {
  GraphPipelineQuery q;
  q.stages = std::move(stages);
  // Every query built here asks for pages of 10 rows; a test that needs another limit must set
  // page.limit after calling Query.
  q.page.limit = 10;
  return q;
}

// EUInt and EFloat fix the argument type, so E receives a std::uint64_t or a double and not
// whatever type a bare literal would have.
inline GraphExpr EUInt(std::uint64_t v) {
  return E(v);
}
inline GraphExpr EFloat(double v) {
  return E(v);
}
inline GraphExpr EAggOf(GraphAggregateFunction f, GraphExpr arg, bool distinct = false) {
  // The argument is boxed so that an aggregate expression can hold another expression inside it.
  return E(GraphExprAggregate{f, distinct, Box<GraphExpr>(std::move(arg))});
}
inline GraphExpr ECount(bool distinct = false) {
  // Unlike EAggOf, ECount passes no argument expression.
  return E(GraphExprAggregate{GraphAggregateFunction::Count, distinct, std::nullopt});
}
inline GraphExpr EEdgeField(std::string alias, GraphEdgeField f) {
  return E(GraphExprEdgeField{std::move(alias), f});
}
inline GraphExpr EExists(GraphPipelineQuery body, std::vector<std::string> imports = {}) {
  // The subquery stage is held through a shared_ptr inside the exists expression; imports fill
  // import_aliases and default to none.
  auto sub = std::make_shared<GraphSubqueryStage>();
  sub->query = std::move(body);
  sub->import_aliases = std::move(imports);
  return E(GraphExprExists{std::move(sub)});
}
inline GraphOrderItem Asc(GraphExpr e) {
  return GraphOrderItem{std::move(e), GraphOrderDirection::Asc};
}

// "label:Kind" per slot in slot order, "?" after the kind of a nullable slot and "#" before the label of a
// slot without alias; joined by ", ".
inline std::string schema_text(const GraphBindingScope& scope) {
  std::string out;
  for (const GraphSlotDescriptor& slot : scope.slots()) {
    if (!out.empty()) out += ", ";
    if (!slot.alias) out += "#";
    out += slot.label;
    out += ":";
    out += graph_slot_kind_name(slot.kind);
    if (slot.nullable) out += "?";
  }
  return out;
}

// "label:Kind" of each slot reference, joined by ", ".
inline std::string slots_text(const GraphBindingScope& scope, std::span<const GraphSlotRef> slots) {
  std::string out;
  for (const GraphSlotRef& ref : slots) {
    if (!out.empty()) out += ", ";
    // A slot is looked up by both index and kind; a reference that finds no entry prints as
    // <missing> instead of stopping the text, so a table of expected layouts can show the bad
    // reference.
    const GraphSlotDescriptor* d = graph_binding_schema_entry(scope, ref.index, ref.kind);
    out += d == nullptr ? std::string("<missing>") : d->label;
    out += ":";
    out += graph_slot_kind_name(ref.kind);
  }
  return out;
}

}  // namespace velvaroot::pipeline_compile_testing
