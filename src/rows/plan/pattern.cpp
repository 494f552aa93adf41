/*
 * Compiles one level of a graph-row pattern into the runtime form declared in pattern.hpp, and
 * provides the dependency checks, hidden-slot binding and batching keys that the runtimes use.
 * graph_row_compile_pattern hands each level to a LevelCompiler, which walks the pieces in order.
 * Consecutive edge pieces gather into an open run that becomes one required-segment step. An
 * optional group or variable-length piece first closes that run and composes the fixed paths that
 * are due, then adds its own step. Optional groups recurse through graph_row_compile_pattern with
 * a copy of the bound set, so the slots they introduce are found by difference. One
 * hidden-occurrence counter, passed by reference through every level, hands out anonymous slots in
 * the order pieces are visited.
 */
#include "rows/plan/pattern.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "query/node_planner.hpp"
#include "query/query_filters.hpp"
#include "rows/plan/compiled_query.hpp"
#include "rows/plan/row_validate.hpp"
#include "rows/expr/expr_walk.hpp"

namespace velvaroot {
namespace {

// Every compile error in this file is an invalid-operation engine error built from a formatted
// message.
EngineError invalid(std::string message) { return EngineError::invalid_operation(std::move(message)); }

// Sorting first puts all repeats next to each other, so std::unique removes every one of them; {5,
// 3, 5, 1} becomes {1, 3, 5}.
std::vector<EdgeId> sorted_unique(std::vector<EdgeId> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The explicit ids the caller knows for an edge alias, ascending without repeats.
std::vector<EdgeId> explicit_ids_for(const CompiledGraphRowQuery& query, const std::optional<std::string>& alias) {
  // An edge without an alias has no explicit ids, and an alias the map lacks restricts nothing;
  // both cases give an empty list.
  if (!alias) return {};
  auto it = query.explicit_edge_ids.find(*alias);
  if (it == query.explicit_edge_ids.end()) return {};
  return sorted_unique(it->second);
}

// Takes the next hidden occurrence slot that the slot assignment created for an anonymous piece.
Result<GraphSlotRef> next_hidden_slot(const CompiledGraphRowQuery& query, std::uint64_t& counter, const char* what) {
  // Slots are handed out in the order pieces are compiled, and the counter advances only on
  // success. With the counter at 2 and three hidden slots in the scope, this returns slot 2 and
  // leaves 3, so the next call fails. The scope must also resolve the reference; passing the count
  // check alone is not enough.
  const std::uint64_t n = counter;
  const GraphSlotRef ref{n, GraphRowSlotKind::HiddenOccurrence};
  if (n >= query.scope.count(GraphRowSlotKind::HiddenOccurrence) || !query.scope.resolve(ref)) {
    return fail(invalid(fmt::format("graph row hidden {} occurrence slot {} is missing", what, n)));
  }
  counter = n + 1;
  return ref;
}

// Holds the resolved label filter and its warnings; the filter member keeps its AlwaysTrue default
// unless normalize_into later overwrites it.
struct EdgeFilterParts {
  ResolvedEdgeLabelFilter label_filter;
  NormalizedEdgeFilter filter{FilterAlwaysTrue{}};
  std::vector<QueryPlanWarningKind> warnings;
};

// Label filter, then the filter; their errors pass through unchanged.
Result<EdgeFilterParts> compile_edge_filter_parts(const QueryReadContext& ctx, std::span<const std::string> labels) {
  EdgeFilterParts parts;
  // Only the label filter is resolved here. The edge's own filter is normalized separately by
  // normalize_into at each call site.
  auto resolved = resolve_edge_label_filter(ctx.view.labels->edge_labels, labels);
  if (!resolved) return fail(std::move(resolved.error()));
  parts.label_filter = std::move(resolved->filter);
  parts.warnings = std::move(resolved->warnings);
  return parts;
}

Status normalize_into(NormalizedEdgeFilter& out, const std::optional<EdgeFilter>& filter) {
  // An absent filter leaves the target untouched, so a freshly built edge or piece keeps
  // AlwaysTrue.
  if (!filter) return {};
  auto normalized = normalize_edge_filter(*filter);
  if (!normalized) return fail(std::move(normalized.error()));
  out = std::move(*normalized);
  return {};
}

// Both the lengths and the elements must be equal. The top level's empty path therefore matches
// only fixed paths whose scope is also empty.
bool same_path(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Compiles the pieces of one level into out_. The hidden counter and the bound set are references
// owned by the caller, so slots taken or bound here stay visible after the level returns. run_ and
// barriers_ carry the open segment from one piece to the next.
class LevelCompiler {
 public:
  LevelCompiler(const QueryReadContext& ctx, const CompiledGraphRowQuery& query, std::span<const std::uint64_t> group_path,
                std::uint64_t& hidden_counter, GraphSlotSet& bound)
      : ctx_(ctx), query_(query), group_path_(group_path), hidden_(hidden_counter), bound_(bound) {}

  Result<ResolvedGraphPattern> run(std::span<const GraphPatternPiece> pieces, std::vector<ResolvedNodeAlias> aliases,
                                   GraphAliasIndex alias_index) {
    out_.node_aliases = std::move(aliases);
    out_.alias_index = std::move(alias_index);
    // The level's fixed paths must be known before the loop, because optional and variable-length
    // pieces compose the paths whose point comes before them.
    select_fixed_paths();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const GraphPatternPiece& piece = pieces[i];
      Status s;
      // A piece that is neither an edge nor an optional group is taken to be variable-length and
      // dereferenced without a check.
      if (const auto* edge = piece.edge()) {
        s = edge_piece(*edge, i);
      } else if (const auto* group = piece.optional()) {
        s = optional_piece(*group, i);
      } else {
        s = variable_length_piece(*piece.variable_length(), i);
      }
      if (!s) return fail(std::move(s.error()));
    }
    // Edges after the last non-edge piece still form a segment. It must close before the remaining
    // paths compose, so that their steps come after it.
    close_run();
    // Paths whose point lies after the last non-edge piece compose here, in sorted order, once all
    // of their edges are in the map.
    while (next_path_ < paths_.size()) {
      if (Status s = compose_path(*paths_[next_path_]); !s) return fail(std::move(s.error()));
      ++next_path_;
    }
    return std::move(out_);
  }

 private:
  // The fixed paths of this level, by composition point and then alias; stable for equal keys.
  void select_fixed_paths() {
    for (const GraphFixedPathAlias& path : query_.fixed_paths) {
      if (same_path(path.scope, group_path_)) paths_.push_back(&path);
    }
    // The sort is by composition point so compose_due_paths can stop at the first path that is not
    // yet due. For example, points 3, 0, 0 with aliases b, z, a sort to (0,a), (0,z), (3,b).
    std::stable_sort(paths_.begin(), paths_.end(), [](const GraphFixedPathAlias* a, const GraphFixedPathAlias* b) {
      if (a->after_piece_index != b->after_piece_index) return a->after_piece_index < b->after_piece_index;
      return a->alias < b->alias;
    });
  }

  // The format string is chosen at each call site, so it is parsed at run time and must hold
  // exactly one placeholder, for the alias.
  Result<GraphSlotRef> lookup(std::string_view alias, std::string_view message_format) const {
    if (auto ref = query_.scope.lookup(alias)) return *ref;
    return fail(invalid(fmt::format(fmt::runtime(message_format), alias)));
  }

  void add_warnings(std::span<const QueryPlanWarningKind> warnings) {
    for (QueryPlanWarningKind w : warnings) add_plan_warning(out_.warnings, w);
  }

  // Everything that can fail runs before the edge is recorded. Only the hidden counter may already
  // have moved on failure. After that, the edge joins the open run, its endpoints and occurrence
  // slot become bound, and piece index i is mapped to its fixed-edge position.
  Status edge_piece(const GraphEdgePattern& edge, std::size_t i) {
    CompiledFixedEdge fixed;
    auto from = lookup(edge.from_alias, "graph row edge references unknown from alias '{}'");
    if (!from) return fail(std::move(from.error()));
    auto to = lookup(edge.to_alias, "graph row edge references unknown to alias '{}'");
    if (!to) return fail(std::move(to.error()));
    if (edge.alias) {
      auto slot = lookup(*edge.alias, "graph row edge alias '{}' is missing from binding schema");
      if (!slot) return fail(std::move(slot.error()));
      fixed.alias_slot = *slot;
    } else {
      auto slot = next_hidden_slot(query_, hidden_, "edge");
      if (!slot) return fail(std::move(slot.error()));
      fixed.hidden_slot = *slot;
    }
    auto parts = compile_edge_filter_parts(ctx_, edge.label_filter);
    if (!parts) return fail(std::move(parts.error()));
    fixed.explicit_ids = explicit_ids_for(query_, edge.alias);
    if (Status s = normalize_into(fixed.filter, edge.filter); !s) return s;

    add_warnings(parts->warnings);
    fixed.from_alias = edge.from_alias;
    fixed.to_alias = edge.to_alias;
    fixed.from_slot = *from;
    fixed.to_slot = *to;
    fixed.alias = edge.alias;
    fixed.direction = edge.direction;
    fixed.label_filter = std::move(parts->label_filter);
    // The position is read before the push, so it is the index the edge is about to occupy; with
    // two edges already compiled, it is 2.
    const std::size_t position = out_.fixed_edges.size();
    run_.push_back(position);
    bound_.insert(fixed.from_slot);
    bound_.insert(fixed.to_slot);
    bound_.insert(fixed.occurrence_slot());
    // graph_row_compile_fixed_path finds a path's edges through this map by piece index. A path
    // can therefore use only edges compiled at this level before it composes.
    edge_piece_map_[i] = position;
    out_.fixed_edges.push_back(std::move(fixed));
    return {};
  }

  void close_run() {
    if (run_.empty()) return;
    // The step records segments.size() before the push, so it refers to the segment pushed on the
    // next line. With no open run, nothing is pushed and the barriers are kept for the next run
    // that closes.
    out_.steps.push_back(RuntimeStep{RuntimeStepSegment{out_.segments.size()}});
    out_.segments.push_back(RequiredSegment{std::move(run_), std::move(barriers_)});
    run_.clear();
    barriers_.clear();
  }

  Status compose_path(const GraphFixedPathAlias& path) {
    auto compiled = graph_row_compile_fixed_path(query_, path, out_.node_aliases, out_.alias_index, out_.fixed_edges,
                                                 edge_piece_map_);
    if (!compiled) return fail(std::move(compiled.error()));
    // Binding the path slot lets later groups see it as bound, both for their dependencies and for
    // their left slots.
    bound_.insert(compiled->slot);
    out_.steps.push_back(RuntimeStep{std::move(*compiled)});
    return {};
  }

  // The fixed paths whose composition point lies before piece i.
  Status compose_due_paths(std::size_t i) {
    // Due means strictly before: a path with point 2 composes before piece 3 but not before piece
    // 2. A path that falls due in the middle of an edge run waits until the run closes at the next
    // non-edge piece or at the end.
    while (next_path_ < paths_.size() && paths_[next_path_]->after_piece_index < i) {
      if (Status s = compose_path(*paths_[next_path_]); !s) return s;
      ++next_path_;
    }
    return {};
  }

  Status optional_piece(const GraphOptionalGroup& group, std::size_t i) {
    // The open run closes first, so the group's step follows the segment of the edges before it.
    close_run();
    if (Status s = compose_due_paths(i); !s) return s;
    std::optional<std::size_t> seed;
    if (bound_.empty()) {
      // Nothing is bound yet: the group's first node is where its left rows come from.
      if (auto alias = graph_row_optional_seed_alias(group.pieces)) {
        // An alias the index lacks, or one pointing past the node alias list, is an error rather
        // than a group without a seed. Binding the seed's slot here puts it among the left slots
        // and makes the group's references to it count as dependencies.
        auto found = out_.alias_index.find(*alias);
        if (found == out_.alias_index.end() || found->second >= out_.node_aliases.size()) {
          return fail(invalid(fmt::format("graph row pattern references unknown node alias '{}'", *alias)));
        }
        seed = found->second;
        bound_.insert(out_.node_aliases[*seed].slot);
      }
    }
    // GraphSlotSet is ordered, so the left slots come out ascending.
    std::vector<GraphSlotRef> left(bound_.begin(), bound_.end());

    // Dependencies are collected against the bound set before the group compiles, so only slots
    // bound outside the group count. Every alias the group references must still exist in the
    // scope.
    GraphSlotSet deps;
    for (const GraphPatternPiece& piece : group.pieces) {
      if (Status s = graph_row_collect_piece_dependencies(piece, query_.scope, bound_, deps); !s) return s;
    }
    if (group.where_) {
      if (Status s = graph_row_collect_expr_dependencies(*group.where_, query_.scope, bound_, deps); !s) return s;
    }

    // The nested path is this level's path plus the group's piece index. It selects the nested
    // level's fixed paths and is what the nesting cap counts.
    std::vector<std::uint64_t> nested_path(group_path_.begin(), group_path_.end());
    nested_path.push_back(i);
    // The nested level grows a copy of the bound set, and its new slots are recovered by
    // difference. The node aliases and index are by-value parameters passed as lvalues, so the
    // nested level works on copies.
    GraphSlotSet grown = bound_;
    auto nested = graph_row_compile_pattern(ctx_, query_, group.pieces, nested_path, out_.node_aliases, out_.alias_index,
                                            hidden_, grown);
    if (!nested) return fail(std::move(nested.error()));
    std::vector<GraphSlotRef> introduced;
    // introduced is ascending because grown is an ordered set.
    for (const GraphSlotRef& ref : grown) {
      if (!bound_.contains(ref)) introduced.push_back(ref);
    }
    add_warnings(nested->warnings);

    std::optional<CompiledGraphExpr> where;
    GraphOutputNeeds where_needs;
    // The where expression is compiled, its needs are collected as residual, and then validated. A
    // failure at any of these stages fails the whole pattern.
    if (group.where_) {
      auto compiled = graph_expr_compile(*group.where_, query_.scope);
      if (!compiled) return fail(std::move(compiled.error()));
      if (Status s = graph_expr_collect_needs(*group.where_, query_.scope, where_needs, GraphNeedClass::Residual); !s) {
        return s;
      }
      auto validated = graph_output_needs_validate(std::move(where_needs), GraphNeedClass::Residual);
      if (!validated) return fail(std::move(validated.error()));
      where_needs = std::move(*validated);
      where = std::move(*compiled);
    }

    CompiledOptionalGroup compiled_group{
        .piece_index = i,
        .piece_count = group.pieces.size(),
        .nested = Box<ResolvedGraphPattern>(std::move(*nested)),
        .introduced_slots = introduced,
        .dependency_slots = std::vector<GraphSlotRef>(deps.begin(), deps.end()),
        .left_slots = std::move(left),
        .where_ = std::move(where),
        .where_needs = std::move(where_needs),
        .where_present = group.where_.has_value(),
        .seed_alias = seed,
    };
    out_.steps.push_back(RuntimeStep{std::move(compiled_group)});
    // The introduced slots join bound_ only after the step is pushed, so later pieces at this
    // level see them as bound.
    bound_.insert(introduced.begin(), introduced.end());
    // Barrier kind 0 marks an optional group; it is attached to the next segment that closes.
    barriers_.emplace_back(i, std::uint8_t{0});
    return {};
  }

  Status variable_length_piece(const GraphVariableLengthPattern& piece, std::size_t i) {
    close_run();
    if (Status s = compose_due_paths(i); !s) return s;
    std::vector<QueryPlanWarningKind> warnings;
    // The shared hidden counter means an anonymous variable-length piece takes the slot after
    // every hidden slot used so far, including those used in nested levels.
    auto compiled = graph_row_compile_variable_length(ctx_, query_, piece, i, hidden_, &warnings);
    if (!compiled) return fail(std::move(compiled.error()));
    add_warnings(warnings);
    bound_.insert(compiled->from_slot);
    bound_.insert(compiled->to_slot);
    // Only the slots the compile filled are bound. An aliased piece has no hidden slot, and an
    // anonymous one has no path or edge slot.
    for (const auto& slot : {compiled->path_slot, compiled->edge_slot, compiled->hidden_slot}) {
      if (slot) bound_.insert(*slot);
    }
    out_.steps.push_back(RuntimeStep{std::move(*compiled)});
    // Barrier kind 1 marks a variable-length piece.
    barriers_.emplace_back(i, std::uint8_t{1});
    return {};
  }

  const QueryReadContext& ctx_;
  const CompiledGraphRowQuery& query_;
  std::span<const std::uint64_t> group_path_;
  std::uint64_t& hidden_;
  GraphSlotSet& bound_;

  ResolvedGraphPattern out_;
  std::vector<const GraphFixedPathAlias*> paths_;
  std::size_t next_path_ = 0;
  // Positions in out_.fixed_edges of the edges in the open run.
  std::vector<std::size_t> run_;
  // The non-edge pieces seen since the last run closed, as (piece index, kind) pairs.
  std::vector<std::pair<std::size_t, std::uint8_t>> barriers_;
  // Maps a piece index to the position in out_.fixed_edges of the edge compiled from it.
  std::map<std::size_t, std::size_t> edge_piece_map_;
};

// An unknown alias fails. A known alias becomes a dependency only if it is already bound, so
// aliases the group introduces itself are left out.
Status check_known(std::string_view alias, const GraphBindingScope& scope, const GraphSlotSet& bound,
                   GraphSlotSet& deps) {
  auto ref = scope.lookup(alias);
  if (!ref) return fail(invalid(fmt::format("graph row references unknown binding '{}'", alias)));
  if (bound.contains(*ref)) deps.insert(*ref);
  return {};
}

// Every alias an expression reads. Nesting was bounded when the query compiled; the walk keeps its own
// bound so no caller-built tree can run the stack out.
Status expr_dependencies(const GraphExpr& expr, const GraphBindingScope& scope, const GraphSlotSet& bound,
                         GraphSlotSet& deps, std::size_t depth) {
  // Each recursion adds one to depth, so an expression nested deeper than kGraphMaxNesting fails
  // instead of growing the stack further.
  if (depth > kGraphMaxNesting) {
    return fail(invalid(fmt::format("graph row expression nesting exceeds {}", kGraphMaxNesting)));
  }
  switch (expr.kind()) {
    case GraphExprKind::Binding:
      return check_known(expr.as<GraphExprBinding>().alias, scope, bound, deps);
    case GraphExprKind::Property:
      return check_known(expr.as<GraphExprProperty>().alias, scope, bound, deps);
    case GraphExprKind::NodeField:
      return check_known(expr.as<GraphExprNodeField>().alias, scope, bound, deps);
    case GraphExprKind::EdgeField:
      return check_known(expr.as<GraphExprEdgeField>().alias, scope, bound, deps);
    case GraphExprKind::PathField:
      return check_known(expr.as<GraphExprPathField>().alias, scope, bound, deps);
    default:  // literals, parameters and EXISTS subqueries reference nothing here
      // Children are walked one level deeper, so depth follows the expression's nesting.
      return graph_expr_each_child(
          expr, [&](const GraphExpr& child) { return expr_dependencies(child, scope, bound, deps, depth + 1); });
  }
}

Status piece_dependencies(const GraphPatternPiece& piece, const GraphBindingScope& scope, const GraphSlotSet& bound,
                          GraphSlotSet& deps, std::size_t depth) {
  // Depth here counts nested optional groups only. Each group's where expression restarts at depth
  // 0 because expression nesting has its own bound.
  if (depth > kGraphMaxNesting) {
    return fail(invalid(fmt::format("graph row optional group nesting exceeds {}", kGraphMaxNesting)));
  }
  if (const auto* edge = piece.edge()) {
    if (Status s = check_known(edge->from_alias, scope, bound, deps); !s) return s;
    return check_known(edge->to_alias, scope, bound, deps);
  }
  if (const auto* vl = piece.variable_length()) {
    if (Status s = check_known(vl->from_alias, scope, bound, deps); !s) return s;
    return check_known(vl->to_alias, scope, bound, deps);
  }
  // A piece that is neither an edge nor variable-length is treated as an optional group.
  const GraphOptionalGroup& group = *piece.optional();
  for (const GraphPatternPiece& inner : group.pieces) {
    if (Status s = piece_dependencies(inner, scope, bound, deps, depth + 1); !s) return s;
  }
  return group.where_ ? expr_dependencies(*group.where_, scope, bound, deps, 0) : Status{};
}

// Two slots match when their states are equal. If both are Bound, they must also hold the same
// kind of occurrence with the same edge id, or the same node and edge id lists. Slots in any other
// state match on state alone.
bool same_occurrence(const GraphSlot<GraphHiddenOccurrence>& a, const GraphSlot<GraphHiddenOccurrence>& b) {
  if (a.state != b.state) return false;
  if (a.state != GraphSlotState::Bound) return true;
  if (a.content.index() != b.content.index()) return false;
  if (const auto* e = std::get_if<GraphEdgeOccurrence>(&a.content)) {
    return e->edge_id == std::get<GraphEdgeOccurrence>(b.content).edge_id;
  }
  const auto& pa = std::get<GraphPathOccurrence>(a.content);
  const auto& pb = std::get<GraphPathOccurrence>(b.content);
  return pa.node_ids == pb.node_ids && pa.edge_ids == pb.edge_ids;
}

}  // namespace

Result<ResolvedGraphPattern> graph_row_compile_pattern(const QueryReadContext& ctx, const CompiledGraphRowQuery& query,
                                                       std::span<const GraphPatternPiece> pieces,
                                                       std::span<const std::uint64_t> group_path,
                                                       std::vector<ResolvedNodeAlias> node_aliases,
                                                       GraphAliasIndex alias_index, std::uint64_t& hidden_counter,
                                                       GraphSlotSet& bound) {
  // Each enclosing optional group adds one entry to group_path, so this caps group nesting across
  // the recursive calls from optional_piece.
  if (group_path.size() > kGraphMaxNesting) {
    return fail(invalid(fmt::format("graph row optional group nesting exceeds {}", kGraphMaxNesting)));
  }
  LevelCompiler level(ctx, query, group_path, hidden_counter, bound);
  return level.run(pieces, std::move(node_aliases), std::move(alias_index));
}

Result<CompiledVariableLengthPiece> graph_row_compile_variable_length(const QueryReadContext& ctx,
                                                                      const CompiledGraphRowQuery& query,
                                                                      const GraphVariableLengthPattern& piece,
                                                                      std::size_t piece_index,
                                                                      std::uint64_t& hidden_counter,
                                                                      std::vector<QueryPlanWarningKind>* warnings) {
  const GraphBindingScope& scope = query.scope;
  auto find = [&](std::string_view alias, const char* message) -> Result<GraphSlotRef> {
    if (auto ref = scope.lookup(alias)) return *ref;
    return fail(invalid(fmt::format(fmt::runtime(message), alias)));
  };
  CompiledVariableLengthPiece out;
  auto from = find(piece.from_alias, "graph row variable-length pattern references unknown from alias '{}'");
  if (!from) return fail(std::move(from.error()));
  auto to = find(piece.to_alias, "graph row variable-length pattern references unknown to alias '{}'");
  if (!to) return fail(std::move(to.error()));
  // A path alias gives a path slot, an edge alias gives an edge slot, and only a piece with
  // neither takes a hidden slot; a piece with both aliases fills both slots.
  if (piece.path_alias) {
    auto slot = find(*piece.path_alias, "graph row path alias '{}' is missing from binding schema");
    if (!slot) return fail(std::move(slot.error()));
    out.path_slot = *slot;
  }
  if (!piece.path_alias && !piece.edge_alias) {
    auto slot = next_hidden_slot(query, hidden_counter, "path");
    if (!slot) return fail(std::move(slot.error()));
    out.hidden_slot = *slot;
  }
  if (piece.edge_alias) {
    auto slot = find(*piece.edge_alias, "graph row variable-length edge alias '{}' is missing from binding schema");
    if (!slot) return fail(std::move(slot.error()));
    out.edge_slot = *slot;
  }
  auto parts = compile_edge_filter_parts(ctx, piece.label_filter);
  if (!parts) return fail(std::move(parts.error()));
  // Explicit ids are keyed by the edge alias, so a piece without an edge alias gets none.
  out.explicit_ids = explicit_ids_for(query, piece.edge_alias);
  if (Status s = normalize_into(out.filter, piece.filter); !s) return fail(std::move(s.error()));
  out.label_filter = std::move(parts->label_filter);
  // The warnings replace the caller's vector rather than extend it, and are dropped when no vector
  // is given.
  if (warnings) *warnings = std::move(parts->warnings);
  out.from_alias = piece.from_alias;
  out.to_alias = piece.to_alias;
  out.path_alias = piece.path_alias;
  out.edge_alias = piece.edge_alias;
  out.from_slot = *from;
  out.to_slot = *to;
  out.direction = piece.direction;
  out.min_hops = piece.min_hops;
  out.max_hops = piece.max_hops;
  out.piece_index = piece_index;
  return out;
}

Result<CompiledFixedPath> graph_row_compile_fixed_path(const CompiledGraphRowQuery& query,
                                                       const GraphFixedPathAlias& path,
                                                       std::span<const ResolvedNodeAlias> node_aliases,
                                                       const GraphAliasIndex& alias_index,
                                                       std::span<const CompiledFixedEdge> fixed_edges,
                                                       const std::map<std::size_t, std::size_t>& edge_piece_map) {
  CompiledFixedPath out;
  auto slot = query.scope.lookup(path.alias);
  // The path alias must have a slot in the binding schema, or the path cannot be bound.
  if (!slot) return fail(invalid(fmt::format("graph row fixed path alias '{}' is missing from binding schema", path.alias)));
  out.alias = path.alias;
  out.slot = *slot;
  // Node slots follow the order of the path's node aliases. Each alias must be in the index, and
  // its position must lie within the node alias list.
  for (const std::string& node : path.node_aliases) {
    auto it = alias_index.find(node);
    if (it == alias_index.end() || it->second >= node_aliases.size()) {
      return fail(invalid(fmt::format("graph row fixed path '{}' references missing node alias '{}'", path.alias, node)));
    }
    out.node_slots.push_back(node_aliases[it->second].slot);
  }
  // Each edge piece must already be mapped to an edge compiled at this level. The edge must carry
  // either an alias slot or a hidden slot, and the hidden flag records which one was used.
  for (std::uint64_t piece_index : path.edge_piece_indexes) {
    auto it = edge_piece_map.find(piece_index);
    if (it == edge_piece_map.end()) {
      return fail(
          invalid(fmt::format("graph row fixed path '{}' references missing fixed edge piece {}", path.alias, piece_index)));
    }
    if (it->second >= fixed_edges.size()) {
      return fail(invalid(fmt::format("graph row fixed path '{}' references missing runtime edge {}", path.alias, it->second)));
    }
    const CompiledFixedEdge& edge = fixed_edges[it->second];
    if (edge.alias_slot) {
      out.edges.push_back({false, *edge.alias_slot});
    } else if (edge.hidden_slot) {
      out.edges.push_back({true, *edge.hidden_slot});
    } else {
      return fail(invalid(
          fmt::format("graph row fixed path '{}' edge piece {} has no edge occurrence slot", path.alias, piece_index)));
    }
  }
  return out;
}

Status graph_row_collect_piece_dependencies(const GraphPatternPiece& piece, const GraphBindingScope& scope,
                                            const GraphSlotSet& bound, GraphSlotSet& deps) {
  return piece_dependencies(piece, scope, bound, deps, 0);
}

Status graph_row_collect_expr_dependencies(const GraphExpr& expr, const GraphBindingScope& scope,
                                           const GraphSlotSet& bound, GraphSlotSet& deps) {
  return expr_dependencies(expr, scope, bound, deps, 0);
}

Status graph_row_bind_hidden_occurrence(std::vector<GraphSlot<GraphHiddenOccurrence>>& hidden, const GraphSlotRef& ref,
                                        GraphSlot<GraphHiddenOccurrence> value) {
  // Only hidden-occurrence references are accepted, and the index must fall within the vector.
  if (ref.kind != GraphRowSlotKind::HiddenOccurrence) {
    return fail(invalid(fmt::format("graph row binding slot has kind {}, expected {}", graph_slot_kind_name(ref.kind),
                                    graph_slot_kind_name(GraphRowSlotKind::HiddenOccurrence))));
  }
  if (ref.index >= hidden.size()) {
    return fail(invalid(fmt::format("graph row hidden slot {} is out of bounds", ref.index)));
  }
  GraphSlot<GraphHiddenOccurrence>& slot = hidden[ref.index];
  // The first binding stores the value. A later binding with an equal value succeeds and changes
  // nothing; a different value is a conflict.
  if (slot.state == GraphSlotState::Unbound) {
    slot = std::move(value);
    return {};
  }
  if (same_occurrence(slot, value)) return {};
  return fail(invalid("graph row conflicting hidden occurrence binding"));
}

Result<std::vector<GraphSortAtom>> graph_row_dependency_key(const GraphBindingRow& row, const GraphBindingScope& scope,
                                                            std::span<const GraphSlotRef> refs) {
  std::vector<GraphSortAtom> key;
  for (const GraphSlotRef& ref : refs) {
    // Atoms follow the order of refs, so keys built from the same refs compare position by
    // position. A ref the scope cannot resolve fails the whole key.
    auto n = scope.resolve(ref);
    if (!n) {
      return fail(invalid(fmt::format("graph row slot {}:{} is not part of the binding schema",
                                      graph_slot_kind_name(ref.kind), ref.index)));
    }
    auto atom = graph_row_slot_atom(row, scope.slots()[*n]);
    if (!atom) return fail(std::move(atom.error()));
    key.push_back(std::move(*atom));
  }
  return key;
}

// Built as the same invalid-operation error that every other failure in this file uses.
EngineError graph_row_cap_exceeded_error(std::string_view option, std::uint64_t cap) {
  return invalid(fmt::format("graph row {} exceeded configured cap {}", option, cap));
}

}  // namespace velvaroot
