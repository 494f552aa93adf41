// The direct children of a graph expression, for the walks that look at every node of a tree (nesting
// checks, parameter and dependency collection): one place knows which alternatives hold children.
#pragma once

#include "common/engine_error.hpp"
#include "rows/expr/expr.hpp"

namespace velvaroot {

// Calls `visit(child)` for each direct child in tree order, stopping at the first failure. Literals,
// parameters, alias reads and EXISTS subqueries have none.
template <class Visit>
Status graph_expr_each_child(const GraphExpr& e, Visit&& visit) {
  switch (e.kind()) {
    case GraphExprKind::List:
      for (const GraphExpr& item : e.as<GraphExprList>()) {
        if (Status s = visit(item); !s) return s;
      }
      return {};
    case GraphExprKind::Map:
      for (const auto& [key, item] : e.as<GraphExprMap>()) {
        if (Status s = visit(item); !s) return s;
      }
      return {};
    case GraphExprKind::Function:
      for (const GraphExpr& arg : e.as<GraphExprFunction>().args) {
        if (Status s = visit(arg); !s) return s;
      }
      return {};
    case GraphExprKind::AggregateCall: {
      const auto& agg = e.as<GraphExprAggregate>();
      return agg.arg ? visit(**agg.arg) : Status{};
    }
    case GraphExprKind::Unary:
      return visit(*e.as<GraphExprUnary>().expr);
    case GraphExprKind::Binary: {
      const auto& bin = e.as<GraphExprBinary>();
      if (Status s = visit(*bin.left); !s) return s;
      return visit(*bin.right);
    }
    case GraphExprKind::Case: {
      const auto& c = e.as<GraphExprCase>();
      if (c.operand) {
        if (Status s = visit(**c.operand); !s) return s;
      }
      for (const GraphCaseBranch& branch : c.branches) {
        if (Status s = visit(branch.when); !s) return s;
        if (Status s = visit(branch.then); !s) return s;
      }
      return c.else_expr ? visit(**c.else_expr) : Status{};
    }
    case GraphExprKind::IsNull:
      return visit(*e.as<GraphExprIsNull>().expr);
    case GraphExprKind::IsNotNull:
      return visit(*e.as<GraphExprIsNotNull>().expr);
    default:
      return {};
  }
}

}  // namespace velvaroot
