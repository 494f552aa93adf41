/*
 * Answers four questions about graph pipeline requests: whether an aggregate call occurs, whether
 * an expression is built only of literals, whether two expressions are structurally equal, and
 * whether a request stays within kGraphMaxNesting levels. Each question is a recursive walk that
 * carries a level counter and adds one for each step down into stages, nested pipelines, optional
 * groups or expression children. Past the limit, the aggregate, constant and equality walks answer
 * false. The nesting check instead turns that same condition into graph_nesting_error. The public
 * functions at the end start each walk at level 0 and keep no state between calls.
 */
#include "pipeline/pipeline_expr_analysis.hpp"

#include <bit>
#include <cstring>

#include "pipeline/pipeline_request_text.hpp"
#include "rows/expr/expr_walk.hpp"

namespace velvaroot {

namespace {

// Whether an aggregate call occurs; `level` counts the levels walked so far, across nested pipelines.
class AggregateSearch {
 public:
  // Past the nesting limit the search answers false rather than failing, since refusing depth is
  // the nesting check's job. An aggregate inside an EXISTS subquery counts as found, because the
  // subquery's stages are searched too.
  bool expr(const GraphExpr& e, std::size_t level) {
    if (level > kGraphMaxNesting) return false;
    if (e.kind() == GraphExprKind::AggregateCall) return true;
    if (e.kind() == GraphExprKind::ExistsSubquery) {
      const auto& sub = e.as<GraphExprExists>().subquery;
      return sub != nullptr && query(sub->query, level + 1);
    }
    // The callback returns a failed Status to stop the child walk at the first hit. `found`, not
    // that Status, carries the answer.
    bool found = false;
    ignore_result(graph_expr_each_child(e,
                                        [&](const GraphExpr& child) -> Status {
                                          if (expr(child, level + 1)) {
                                            found = true;
                                            return fail(EngineError::invalid_operation("found"));
                                          }
                                          return {};
                                        }),
                  "the failure only stops the walk at the first aggregate");
    return found;
  }

  bool opt(const std::optional<GraphExpr>& e, std::size_t level) { return e && expr(*e, level); }

  // Each stage is searched one level below its query. So for a query at level L, a CALL stage sits
  // at L+1 and its body's stages at L+2.
  bool query(const GraphPipelineQuery& q, std::size_t level) {
    if (level > kGraphMaxNesting) return false;
    for (const GraphPipelineStage& stage : q.stages) {
      if (this->stage(stage, level + 1)) return true;
    }
    return false;
  }

 private:
  // A nested Project stage counts aggregates in WHERE, SKIP and LIMIT as well as in items and
  // ORDER BY. A Match stage has only its two WHERE expressions searched, not its pattern pieces.
  bool stage(const GraphPipelineStage& s, std::size_t level) {
    if (const GraphPipelineMatchStage* m = s.match()) {
      return opt(m->where_, level) || opt(m->optional_candidate_where, level);
    }
    if (const GraphProjectStage* p = s.project()) {
      if (const auto* items = p->items.items()) {
        for (const GraphProjectItem& item : *items) {
          if (expr(item.expr, level)) return true;
        }
      }
      if (opt(p->where_, level)) return true;
      for (const GraphOrderItem& o : p->order_by) {
        if (expr(o.expr, level)) return true;
      }
      return opt(p->skip, level) || opt(p->limit, level);
    }
    if (const GraphSubqueryStage* c = s.call()) return query(c->query, level);
    if (const GraphUnionStage* u = s.union_()) {
      for (const GraphPipelineQuery& branch : u->branches) {
        if (query(branch, level)) return true;
      }
    }
    return false;  // shortest-path stages hold no aggregate positions
  }
};

// Compares bit patterns, so a NaN equals a NaN with the same bits, while 0.0 and -0.0 are unequal.
bool float_same(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

bool equal(const GraphExpr& a, const GraphExpr& b, std::size_t level);

// Two absent operands are equal; one present and one absent are not.
bool equal_opt(const std::optional<Box<GraphExpr>>& a, const std::optional<Box<GraphExpr>>& b, std::size_t level) {
  if (a.has_value() != b.has_value()) return false;
  return !a || equal(**a, **b, level);
}

// Equal means same kind, same leaf values and recursively equal children in the same order. The
// kinds are compared before the depth check.
bool equal(const GraphExpr& a, const GraphExpr& b, std::size_t level) {
  if (a.kind() != b.kind()) return false;
  // Deeper than any compiled request can be: the nesting check refuses such requests first.
  if (level > kGraphMaxNesting) return false;
  const std::size_t next = level + 1;
  switch (a.kind()) {
    case GraphExprKind::Null:
      return true;
    case GraphExprKind::Bool:
      return a.as<bool>() == b.as<bool>();
    case GraphExprKind::Int:
      return a.as<std::int64_t>() == b.as<std::int64_t>();
    case GraphExprKind::UInt:
      return a.as<std::uint64_t>() == b.as<std::uint64_t>();
    case GraphExprKind::Float:
      return float_same(a.as<double>(), b.as<double>());
    case GraphExprKind::String:
      return a.as<std::string>() == b.as<std::string>();
    case GraphExprKind::Bytes:
      return a.as<GraphBytes>() == b.as<GraphBytes>();
    case GraphExprKind::List: {
      const auto& x = a.as<GraphExprList>();
      const auto& y = b.as<GraphExprList>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!equal(x[i], y[i], next)) return false;
      }
      return true;
    }
    case GraphExprKind::Map: {
      const auto& x = a.as<GraphExprMap>();
      const auto& y = b.as<GraphExprMap>();
      if (x.size() != y.size()) return false;
      // Entries are paired by position, so two maps are equal only when their keys appear in the
      // same order. The loop needs no end test on y because the sizes already matched.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !equal(i->second, j->second, next)) return false;
      }
      return true;
    }
    case GraphExprKind::Param:
      return a.as<GraphExprParam>().name == b.as<GraphExprParam>().name;
    case GraphExprKind::Binding:
      return a.as<GraphExprBinding>().alias == b.as<GraphExprBinding>().alias;
    case GraphExprKind::Property: {
      const auto& x = a.as<GraphExprProperty>();
      const auto& y = b.as<GraphExprProperty>();
      return x.alias == y.alias && x.key == y.key;
    }
    case GraphExprKind::NodeField: {
      const auto& x = a.as<GraphExprNodeField>();
      const auto& y = b.as<GraphExprNodeField>();
      return x.alias == y.alias && x.field == y.field;
    }
    case GraphExprKind::EdgeField: {
      const auto& x = a.as<GraphExprEdgeField>();
      const auto& y = b.as<GraphExprEdgeField>();
      return x.alias == y.alias && x.field == y.field;
    }
    case GraphExprKind::PathField: {
      const auto& x = a.as<GraphExprPathField>();
      const auto& y = b.as<GraphExprPathField>();
      return x.alias == y.alias && x.field == y.field;
    }
    case GraphExprKind::Function: {
      const auto& x = a.as<GraphExprFunction>();
      const auto& y = b.as<GraphExprFunction>();
      if (x.name != y.name || x.args.size() != y.args.size()) return false;
      for (std::size_t i = 0; i < x.args.size(); ++i) {
        if (!equal(x.args[i], y.args[i], next)) return false;
      }
      return true;
    }
    case GraphExprKind::AggregateCall: {
      const auto& x = a.as<GraphExprAggregate>();
      const auto& y = b.as<GraphExprAggregate>();
      return x.function == y.function && x.distinct == y.distinct && equal_opt(x.arg, y.arg, next);
    }
    case GraphExprKind::ExistsSubquery:
      // The subqueries are not walked; only their handles are compared with ==.
      return a.as<GraphExprExists>().subquery == b.as<GraphExprExists>().subquery;
    case GraphExprKind::Unary: {
      const auto& x = a.as<GraphExprUnary>();
      const auto& y = b.as<GraphExprUnary>();
      return x.op == y.op && equal(*x.expr, *y.expr, next);
    }
    case GraphExprKind::Binary: {
      const auto& x = a.as<GraphExprBinary>();
      const auto& y = b.as<GraphExprBinary>();
      return x.op == y.op && equal(*x.left, *y.left, next) && equal(*x.right, *y.right, next);
    }
    case GraphExprKind::Case: {
      const auto& x = a.as<GraphExprCase>();
      const auto& y = b.as<GraphExprCase>();
      if (!equal_opt(x.operand, y.operand, next) || x.branches.size() != y.branches.size()) return false;
      for (std::size_t i = 0; i < x.branches.size(); ++i) {
        if (!equal(x.branches[i].when, y.branches[i].when, next)) return false;
        if (!equal(x.branches[i].then, y.branches[i].then, next)) return false;
      }
      return equal_opt(x.else_expr, y.else_expr, next);
    }
    case GraphExprKind::IsNull:
      return equal(*a.as<GraphExprIsNull>().expr, *b.as<GraphExprIsNull>().expr, next);
    case GraphExprKind::IsNotNull:
      return equal(*a.as<GraphExprIsNotNull>().expr, *b.as<GraphExprIsNotNull>().expr, next);
  }
  // Reached only for a kind with no case above.
  return false;
}

// Only literals, and lists or maps whose items are all constant, count. For example, [1, {a: 2}]
// is constant, but [1, $p] is not, because Param falls to default. Bindings, functions and
// operators fall to default as well, so even 1 + 2 is not constant.
bool constant(const GraphExpr& e, std::size_t level) {
  if (level > kGraphMaxNesting) return false;
  switch (e.kind()) {
    case GraphExprKind::Null:
    case GraphExprKind::Bool:
    case GraphExprKind::Int:
    case GraphExprKind::UInt:
    case GraphExprKind::Float:
    case GraphExprKind::String:
    case GraphExprKind::Bytes:
      return true;
    case GraphExprKind::List:
      for (const GraphExpr& item : e.as<GraphExprList>()) {
        if (!constant(item, level + 1)) return false;
      }
      return true;
    case GraphExprKind::Map:
      for (const auto& [key, item] : e.as<GraphExprMap>()) {
        if (!constant(item, level + 1)) return false;
      }
      return true;
    default:
      return false;
  }
}

// One level counter over stages, nested pipelines, optional groups and expression children together.
class NestingCheck {
 public:
  // Trace: a query at 0 puts its stages at 1, a Match's optional-group pieces at 2, and a group
  // nested in that at 3. A CALL stage at 1 puts its body query at 2 and the body's stages at 3.
  // The first step whose level exceeds kGraphMaxNesting fails the whole check.
  Status query(const GraphPipelineQuery& q, std::size_t level) {
    if (level > kGraphMaxNesting) return fail(graph_nesting_error());
    for (const GraphPipelineStage& s : q.stages) {
      if (Status st = stage(s, level + 1); !st) return st;
    }
    return {};
  }

  Status expr(const GraphExpr& e, std::size_t level) {
    if (level > kGraphMaxNesting) return fail(graph_nesting_error());
    // An EXISTS subquery's query sits one level below the expression, and its stages one more
    // below that. A null subquery passes.
    if (e.kind() == GraphExprKind::ExistsSubquery) {
      const auto& sub = e.as<GraphExprExists>().subquery;
      return sub == nullptr ? Status{} : query(sub->query, level + 1);
    }
    return graph_expr_each_child(e, [&](const GraphExpr& child) { return expr(child, level + 1); });
  }

  // stage() passes its own level here, so items sit one level below the stage, just as a Match's
  // pieces do. The parts are checked in order: items, WHERE, ORDER BY, SKIP, LIMIT. The first
  // failure is returned.
  Status project(const GraphProjectStage& p, std::size_t level) {
    if (level > kGraphMaxNesting) return fail(graph_nesting_error());
    if (const auto* items = p.items.items()) {
      for (const GraphProjectItem& item : *items) {
        if (Status st = expr(item.expr, level + 1); !st) return st;
      }
    }
    if (Status st = opt(p.where_, level + 1); !st) return st;
    for (const GraphOrderItem& o : p.order_by) {
      if (Status st = expr(o.expr, level + 1); !st) return st;
    }
    if (Status st = opt(p.skip, level + 1); !st) return st;
    return opt(p.limit, level + 1);
  }

  Status union_(const GraphUnionStage& u, std::size_t level) {
    if (level > kGraphMaxNesting) return fail(graph_nesting_error());
    for (const GraphPipelineQuery& branch : u.branches) {
      if (Status st = query(branch, level + 1); !st) return st;
    }
    return {};
  }

 private:
  Status opt(const std::optional<GraphExpr>& e, std::size_t level) { return e ? expr(*e, level) : Status{}; }

  // Only optional groups add depth and are descended, together with their WHERE. Other pieces
  // carry nothing this check looks at.
  Status pieces(std::span<const GraphPatternPiece> list, std::size_t level) {
    if (level > kGraphMaxNesting) return fail(graph_nesting_error());
    for (const GraphPatternPiece& p : list) {
      if (const GraphOptionalGroup* g = p.optional()) {
        if (Status st = pieces(g->pieces, level + 1); !st) return st;
        if (Status st = opt(g->where_, level + 1); !st) return st;
      }
    }
    return {};
  }

  Status stage(const GraphPipelineStage& s, std::size_t level) {
    if (level > kGraphMaxNesting) return fail(graph_nesting_error());
    // A Match's pieces and both WHERE expressions are each checked one level below the stage.
    if (const GraphPipelineMatchStage* m = s.match()) {
      if (Status st = pieces(m->pieces, level + 1); !st) return st;
      if (Status st = opt(m->where_, level + 1); !st) return st;
      return opt(m->optional_candidate_where, level + 1);
    }
    if (const GraphProjectStage* p = s.project()) return project(*p, level);
    if (const GraphShortestPathStage* sp = s.shortest_path()) {
      // Only endpoints given as expressions are checked; the other endpoint forms hold no
      // expression to walk.
      for (const GraphShortestPathEndpoint* ep : {&sp->from, &sp->to}) {
        if (const GraphEndpointExpr* e = ep->expr()) {
          if (Status st = expr(e->expr, level + 1); !st) return st;
        }
      }
      return {};
    }
    if (const GraphSubqueryStage* c = s.call()) return query(c->query, level + 1);
    // Like Project, a Union is handed the stage's own level, and each branch query goes one level
    // below it.
    if (const GraphUnionStage* u = s.union_()) return union_(*u, level);
    return {};
  }
};

}  // namespace

// Searches from level 0 and descends into EXISTS subqueries inside the expression.
bool graph_expr_contains_aggregate(const GraphExpr& expr) {
  return AggregateSearch().expr(expr, 0);
}

// Looks at the projection items and ORDER BY only, not at WHERE, SKIP or LIMIT. Each expression
// search starts again at level 0.
bool graph_project_stage_has_aggregates(const GraphProjectStage& stage) {
  if (const auto* items = stage.items.items()) {
    for (const GraphProjectItem& item : *items) {
      if (graph_expr_contains_aggregate(item.expr)) return true;
    }
  }
  for (const GraphOrderItem& o : stage.order_by) {
    if (graph_expr_contains_aggregate(o.expr)) return true;
  }
  return false;
}

// True only for literals and for lists or maps of them, checked at any depth up to the nesting
// limit.
bool graph_expr_is_constant(const GraphExpr& expr) {
  return constant(expr, 0);
}

// Deep structural comparison; expressions nested past the limit compare unequal.
bool graph_expr_equal(const GraphExpr& a, const GraphExpr& b) {
  return equal(a, b, 0);
}

std::string graph_pipeline_expr_text(const GraphExpr& expr) {
  return graph_pipeline_expr_debug(expr);
}

// Each overload starts at level 0. A projection, union or expression checked alone can therefore
// pass even though the same part would fail inside a deeper request.
Status graph_pipeline_check_nesting(const GraphPipelineQuery& query) {
  return NestingCheck().query(query, 0);
}

Status graph_pipeline_check_nesting(const GraphProjectStage& stage) {
  return NestingCheck().project(stage, 0);
}

Status graph_pipeline_check_nesting(const GraphUnionStage& stage) {
  return NestingCheck().union_(stage, 0);
}

Status graph_pipeline_check_nesting(const GraphExpr& expr) {
  return NestingCheck().expr(expr, 0);
}

}  // namespace velvaroot
