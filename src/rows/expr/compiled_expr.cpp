/*
 * Runs two recursive walks over GraphExpr trees, and both resolve aliases through one
 * GraphBindingScope. Compiler produces a CompiledGraphExpr whose aliases are slot references; it
 * rejects unresolved parameters, aggregate calls, EXISTS subqueries and aliases whose kind does
 * not fit the access. NeedsCollector instead records in a GraphOutputNeeds which node, edge and
 * path fields each alias reads, merging through add_needs under one need class. Both walks count
 * depth from 0 at the root and fail beyond kGraphMaxNesting. The two free functions at the end
 * build a fresh walker for each call.
 */
#include "rows/expr/compiled_expr.hpp"

#include <fmt/core.h>

namespace velvaroot {

namespace {

// Shared by the binding, property and field cases, so an alias missing from the scope reads the
// same everywhere.
EngineError unknown_binding(const std::string& alias) {
  return EngineError::invalid_operation(fmt::format("graph row references unknown binding '{}'", alias));
}

// Holds only a reference to the scope, which must outlive the compile call; otherwise it carries
// no state between nodes.
class Compiler {
 public:
  explicit Compiler(const GraphBindingScope& scope) : scope_(scope) {}

  // Children are compiled at depth + 1. A node at depth kGraphMaxNesting still compiles, and one
  // level deeper fails. The first failing child returns its error at once and discards the partial
  // output.
  Result<CompiledGraphExpr> compile(const GraphExpr& e, std::size_t depth) {
    if (depth > kGraphMaxNesting) return fail(graph_nesting_error());
    // Compound cases run in their own non-inlined frames: the recursive dispatch frame then stays small, so
    // a deep expression costs little stack per level instead of the locals of every case at once.
    switch (e.kind()) {
      case GraphExprKind::Null:
        return CompiledGraphExpr{};
      case GraphExprKind::Bool:
        return CompiledGraphExpr(e.as<bool>());
      case GraphExprKind::Int:
        return CompiledGraphExpr(e.as<std::int64_t>());
      case GraphExprKind::UInt:
        return CompiledGraphExpr(e.as<std::uint64_t>());
      case GraphExprKind::Float:
        return CompiledGraphExpr(e.as<double>());
      case GraphExprKind::String:
        return CompiledGraphExpr(e.as<std::string>());
      case GraphExprKind::Bytes:
        return CompiledGraphExpr(e.as<GraphBytes>());
      case GraphExprKind::List:
        // Items compile in order, so the error of the first bad item is the one reported.
        return [&]() __attribute__((noinline)) -> Result<CompiledGraphExpr> {
          CompiledGraphExprList out;
          out.reserve(e.as<GraphExprList>().size());
          for (const GraphExpr& item : e.as<GraphExprList>()) {
            auto c = compile(item, depth + 1);
            if (!c) return c;
            out.push_back(std::move(*c));
          }
          return CompiledGraphExpr(std::move(out));
        }();
      case GraphExprKind::Map:
        return [&]() __attribute__((noinline)) -> Result<CompiledGraphExpr> {
          CompiledGraphExprMap out;
          for (const auto& [k, item] : e.as<GraphExprMap>()) {
            auto c = compile(item, depth + 1);
            if (!c) return c;
            // The hint only affects insertion cost: the result map still orders its keys by
            // std::less<>.
            out.emplace_hint(out.end(), k, std::move(*c));
          }
          return CompiledGraphExpr(std::move(out));
        }();
      // Parameters must be substituted by the caller beforehand, because compiled expressions
      // never read parameter values.
      case GraphExprKind::Param:
        return fail(EngineError::invalid_operation(fmt::format(
            "graph row param '{}' must be resolved before expression binding", e.as<GraphExprParam>().name)));
      case GraphExprKind::Binding:
        return [&]() __attribute__((noinline)) -> Result<CompiledGraphExpr> {
          const std::string& alias = e.as<GraphExprBinding>().alias;
          auto ref = scope_.lookup(alias);
          if (!ref) return fail(unknown_binding(alias));
          return CompiledGraphExpr(CompiledBinding{*ref});
        }();
      case GraphExprKind::Property:
        return [&]() __attribute__((noinline)) -> Result<CompiledGraphExpr> {
          const auto& p = e.as<GraphExprProperty>();
          auto ref = scope_.lookup(p.alias);
          if (!ref) return fail(unknown_binding(p.alias));
          // A scalar slot holds a projected value: a map's entry is read at run time.
          if (ref->kind == GraphRowSlotKind::Node || ref->kind == GraphRowSlotKind::Edge ||
              ref->kind == GraphRowSlotKind::Scalar) {
            return CompiledGraphExpr(CompiledProperty{*ref, p.key});
          }
          // Path aliases get their own message; any other slot kind falls through to the generic
          // one below.
          if (ref->kind == GraphRowSlotKind::Path) {
            return fail(EngineError::invalid_operation(
                fmt::format("graph row property expression cannot reference path alias '{}'", p.alias)));
          }
          return fail(EngineError::invalid_operation(
              fmt::format("graph row property expression requires a node or edge alias, got '{}'", p.alias)));
        }();
      case GraphExprKind::NodeField:
        return [&]() __attribute__((noinline)) -> Result<CompiledGraphExpr> {
          const auto& f = e.as<GraphExprNodeField>();
          // field_slot reports an unknown alias before a wrong kind, and it formats the kind
          // message with the alias.
          auto ref = field_slot(f.alias, GraphRowSlotKind::Node, "graph row node field references non-node alias '{}'");
          if (!ref) return fail(std::move(ref.error()));
          return CompiledGraphExpr(CompiledNodeField{*ref, f.field});
        }();
      case GraphExprKind::EdgeField:
        return [&]() __attribute__((noinline)) -> Result<CompiledGraphExpr> {
          const auto& f = e.as<GraphExprEdgeField>();
          auto ref = field_slot(f.alias, GraphRowSlotKind::Edge, "graph row edge field references non-edge alias '{}'");
          if (!ref) return fail(std::move(ref.error()));
          return CompiledGraphExpr(CompiledEdgeField{*ref, f.field});
        }();
      case GraphExprKind::PathField:
        return [&]() __attribute__((noinline)) -> Result<CompiledGraphExpr> {
          const auto& f = e.as<GraphExprPathField>();
          auto ref = field_slot(f.alias, GraphRowSlotKind::Path, "graph row path field references non-path alias '{}'");
          if (!ref) return fail(std::move(ref.error()));
          return CompiledGraphExpr(CompiledPathField{*ref, f.field});
        }();
      case GraphExprKind::Function:
        return [&]() __attribute__((noinline)) -> Result<CompiledGraphExpr> {
          const auto& fn = e.as<GraphExprFunction>();
          CompiledGraphExprList args;
          args.reserve(fn.args.size());
          for (const GraphExpr& a : fn.args) {
            auto c = compile(a, depth + 1);
            if (!c) return c;
            args.push_back(std::move(*c));
          }
          // Only the name and compiled arguments are stored; this step does not check argument
          // count or types.
          return CompiledGraphExpr(CompiledFunction{fn.name, std::move(args)});
        }();
      // Rejected at any depth, since every nested child passes through this switch.
      case GraphExprKind::AggregateCall:
        return fail(
            EngineError::invalid_operation("aggregate expressions require graph pipeline projection execution"));
      case GraphExprKind::ExistsSubquery:
        return fail(EngineError::invalid_operation("EXISTS subqueries require graph pipeline predicate execution"));
      case GraphExprKind::Unary:
        return [&]() __attribute__((noinline)) -> Result<CompiledGraphExpr> {
          const auto& u = e.as<GraphExprUnary>();
          auto c = compile(*u.expr, depth + 1);
          if (!c) return c;
          return CompiledGraphExpr(CompiledUnary{u.op, Box<CompiledGraphExpr>(std::move(*c))});
        }();
      case GraphExprKind::Binary:
        return [&]() __attribute__((noinline)) -> Result<CompiledGraphExpr> {
          const auto& b = e.as<GraphExprBinary>();
          // Left compiles before right, so when both sides fail, the left side's error is
          // reported.
          auto l = compile(*b.left, depth + 1);
          if (!l) return l;
          auto r = compile(*b.right, depth + 1);
          if (!r) return r;
          return CompiledGraphExpr(
              CompiledBinary{b.op, Box<CompiledGraphExpr>(std::move(*l)), Box<CompiledGraphExpr>(std::move(*r))});
        }();
      case GraphExprKind::Case:
        return [&]() __attribute__((noinline)) -> Result<CompiledGraphExpr> {
          const auto& c = e.as<GraphExprCase>();
          CompiledCase out;
          // The optional operand separates the form that compares against a value from the form of
          // bare conditions. Parts compile in source order: operand, each when and then, then
          // else.
          if (c.operand) {
            auto o = compile(**c.operand, depth + 1);
            if (!o) return o;
            out.operand.emplace(std::move(*o));
          }
          out.branches.reserve(c.branches.size());
          for (const GraphCaseBranch& br : c.branches) {
            auto w = compile(br.when, depth + 1);
            if (!w) return w;
            auto t = compile(br.then, depth + 1);
            if (!t) return t;
            out.branches.push_back(CompiledCaseBranch{std::move(*w), std::move(*t)});
          }
          if (c.else_expr) {
            auto x = compile(**c.else_expr, depth + 1);
            if (!x) return x;
            out.else_expr.emplace(std::move(*x));
          }
          return CompiledGraphExpr(std::move(out));
        }();
      case GraphExprKind::IsNull:
        return [&]() __attribute__((noinline)) -> Result<CompiledGraphExpr> {
          auto c = compile(*e.as<GraphExprIsNull>().expr, depth + 1);
          if (!c) return c;
          return CompiledGraphExpr(CompiledIsNull{Box<CompiledGraphExpr>(std::move(*c))});
        }();
      case GraphExprKind::IsNotNull:
        return [&]() __attribute__((noinline)) -> Result<CompiledGraphExpr> {
          auto c = compile(*e.as<GraphExprIsNotNull>().expr, depth + 1);
          if (!c) return c;
          return CompiledGraphExpr(CompiledIsNotNull{Box<CompiledGraphExpr>(std::move(*c))});
        }();
    }
    // Reached only for a kind outside the enumerators handled above; it yields a null expression.
    return CompiledGraphExpr{};
  }

 private:
  // `wrong` is a format string with one placeholder for the alias. An unknown alias takes
  // precedence over a kind mismatch.
  Result<GraphSlotRef> field_slot(const std::string& alias, GraphRowSlotKind kind,
                                  fmt::format_string<const std::string&> wrong) {
    auto ref = scope_.lookup(alias);
    if (!ref) return fail(unknown_binding(alias));
    if (ref->kind != kind) return fail(EngineError::invalid_operation(fmt::format(wrong, alias)));
    return *ref;
  }

  const GraphBindingScope& scope_;
};

}  // namespace

namespace {

// Merges `add` into the entry of `key`, transactionally: a failed merge leaves the entry as it was.
template <class Map, class Needs>
Status add_needs(Map& map, const std::string& key, const Needs& add, GraphNeedClass cls) {
  // A new key is inserted as is, with no merge. An existing entry is merged into a copy that
  // replaces the stored value only on success.
  auto it = map.find(key);
  if (it == map.end()) {
    map.emplace(key, add);
    return {};
  }
  Needs merged = it->second;
  if (auto st = Needs::merge(merged, add, cls); !st) return st;
  it->second = std::move(merged);
  return {};
}

// Writes into the caller's needs. When a later sub-expression fails, entries added by earlier ones
// stay; only the entry whose merge failed keeps its old content.
class NeedsCollector {
 public:
  NeedsCollector(const GraphBindingScope& scope, GraphOutputNeeds& needs, GraphNeedClass cls)
      : scope_(scope), needs_(needs), cls_(cls) {}

  // Unlike Compiler, this walk enters aggregate arguments, so sum(n.x) still records the need for
  // n.x.
  Status walk(const GraphExpr& e, std::size_t depth) {
    if (depth > kGraphMaxNesting) return fail(graph_nesting_error());
    switch (e.kind()) {
      case GraphExprKind::List:
        return list_needs(e.as<GraphExprList>(), depth);
      case GraphExprKind::Map:
        return map_needs(e.as<GraphExprMap>(), depth);
      case GraphExprKind::Property:
        return property(e.as<GraphExprProperty>());
      case GraphExprKind::NodeField:
        return node_field(e.as<GraphExprNodeField>());
      case GraphExprKind::EdgeField:
        return edge_field(e.as<GraphExprEdgeField>());
      case GraphExprKind::PathField:
        return path_field(e.as<GraphExprPathField>());
      case GraphExprKind::Function:
        return function(e.as<GraphExprFunction>(), depth);
      case GraphExprKind::AggregateCall: {
        const auto& a = e.as<GraphExprAggregate>();
        // A call with no argument, as count(*), reads nothing.
        return a.arg ? walk(**a.arg, depth + 1) : Status{};
      }
      case GraphExprKind::Unary:
        return walk(*e.as<GraphExprUnary>().expr, depth + 1);
      case GraphExprKind::Binary:
        return binary_needs(e.as<GraphExprBinary>(), depth);
      case GraphExprKind::Case:
        return case_needs(e.as<GraphExprCase>(), depth);
      case GraphExprKind::IsNull:
        return walk(*e.as<GraphExprIsNull>().expr, depth + 1);
      case GraphExprKind::IsNotNull:
        return walk(*e.as<GraphExprIsNotNull>().expr, depth + 1);
      default:
        return {};  // literals, parameters, bindings and EXISTS read no fields
    }
  }

 private:
  // The cases with locals run in their own frames: the recursive dispatch frame stays small.
  [[gnu::noinline]] Status list_needs(const GraphExprList& items, std::size_t depth) {
    for (const GraphExpr& item : items) {
      if (auto st = walk(item, depth + 1); !st) return st;
    }
    return {};
  }
  [[gnu::noinline]] Status map_needs(const GraphExprMap& entries, std::size_t depth) {
    for (const auto& [k, item] : entries) {
      if (auto st = walk(item, depth + 1); !st) return st;
    }
    return {};
  }
  [[gnu::noinline]] Status binary_needs(const GraphExprBinary& b, std::size_t depth) {
    if (auto st = walk(*b.left, depth + 1); !st) return st;
    return walk(*b.right, depth + 1);
  }
  [[gnu::noinline]] Status case_needs(const GraphExprCase& c, std::size_t depth) {
    if (c.operand) {
      if (auto st = walk(**c.operand, depth + 1); !st) return st;
    }
    for (const GraphCaseBranch& br : c.branches) {
      if (auto st = walk(br.when, depth + 1); !st) return st;
      if (auto st = walk(br.then, depth + 1); !st) return st;
    }
    return c.else_expr ? walk(**c.else_expr, depth + 1) : Status{};
  }
  [[gnu::noinline]] Status node_field(const GraphExprNodeField& f) {
    // Ids need no entry. key and created_at set their flag, and any other field adds an entry with
    // both flags false.
    if (f.field == GraphNodeField::Id) return {};
    GraphNodeNeeds n;
    n.key = f.field == GraphNodeField::Key;
    n.created_at = f.field == GraphNodeField::CreatedAt;
    return add_needs(needs_.nodes, f.alias, n, cls_);
  }
  [[gnu::noinline]] Status edge_field(const GraphExprEdgeField& f) {
    if (f.field == GraphEdgeField::Id) return {};
    GraphEdgeNeeds n;
    n.created_at = f.field == GraphEdgeField::CreatedAt;
    return add_needs(needs_.edges, f.alias, n, cls_);
  }
  [[gnu::noinline]] Status path_field(const GraphExprPathField& f) {
    // Length needs no entry; NodeIds and EdgeIds set their list flag.
    if (f.field == GraphPathField::Length) return {};
    GraphPathNeeds n;
    n.node_ids = f.field == GraphPathField::NodeIds;
    n.edge_ids = f.field == GraphPathField::EdgeIds;
    return add_needs(needs_.paths, f.alias, n, cls_);
  }

  [[gnu::noinline]] Status property(const GraphExprProperty& p) {
    // An unknown alias adds nothing here, because compilation reports it.
    auto ref = scope_.lookup(p.alias);
    if (!ref) return {};
    const PropertySelection keys = PropertySelection::keys({p.key});
    switch (ref->kind) {
      case GraphRowSlotKind::Node:
        return add_needs(needs_.nodes, p.alias, GraphNodeNeeds{keys, false, false, GraphVectorSelection::None}, cls_);
      case GraphRowSlotKind::Edge:
        return add_needs(needs_.edges, p.alias, GraphEdgeNeeds{keys, false}, cls_);
      case GraphRowSlotKind::Path:
        return fail(EngineError::invalid_operation(
            fmt::format("graph row property expression cannot reference path alias '{}'", p.alias)));
      // Scalar slots and other kinds read the property from the projected value at run time, so
      // they need no stored fields.
      default:
        return {};
    }
  }

  // The alias of a call's first argument when that argument is a bare binding.
  static const std::string* binding_arg(const GraphExprFunction& fn) {
    if (fn.args.empty() || fn.args[0].kind() != GraphExprKind::Binding) return nullptr;
    return &fn.args[0].as<GraphExprBinding>().alias;
  }

  [[gnu::noinline]] Status function(const GraphExprFunction& fn, std::size_t depth) {
    // Arguments are walked first, so fields read inside them are recorded even when the call
    // itself matches a pattern below.
    for (const GraphExpr& a : fn.args) {
      if (auto st = walk(a, depth + 1); !st) return st;
    }
    if (fn.args.empty()) return {};
    using F = GraphScalarFunction;
    if (const std::string* alias = binding_arg(fn)) {
      GraphPathNeeds ids;
      // labels(n) adds a default node entry and type(r) a default edge entry. startNode, endNode
      // and nodes over a path need node ids, and relationships needs edge ids.
      switch (fn.name) {
        case F::Labels:
          return add_needs(needs_.nodes, *alias, GraphNodeNeeds{}, cls_);
        case F::Type:
          return add_needs(needs_.edges, *alias, GraphEdgeNeeds{}, cls_);
        case F::StartNode:
        case F::EndNode:
        case F::Nodes:
          ids.node_ids = true;
          return add_needs(needs_.paths, *alias, ids, cls_);
        case F::Relationships:
          ids.edge_ids = true;
          return add_needs(needs_.paths, *alias, ids, cls_);
        default:
          return {};
      }
    }
    // labels(startNode(p)), labels(endNode(p)), labels(nodes(p)), type(relationships(p)).
    if (fn.args[0].kind() != GraphExprKind::Function) return {};
    const auto& inner = fn.args[0].as<GraphExprFunction>();
    const std::string* alias = binding_arg(inner);
    if (alias == nullptr) return {};
    GraphPathNeeds n;
    // labels(startNode(p)) sets n.start and node_ids. type(relationships(p)) sets edges and
    // edge_ids and returns early, so node_ids stays false for it.
    if (fn.name == F::Labels && inner.name == F::StartNode) {
      n.start = GraphNodeNeeds{};
    } else if (fn.name == F::Labels && inner.name == F::EndNode) {
      n.end = GraphNodeNeeds{};
    } else if (fn.name == F::Labels && inner.name == F::Nodes) {
      n.nodes = GraphNodeNeeds{};
    } else if (fn.name == F::Type && inner.name == F::Relationships) {
      n.edges = GraphEdgeNeeds{};
      n.edge_ids = true;
      return add_needs(needs_.paths, *alias, n, cls_);
    } else {
      return {};
    }
    n.node_ids = true;
    return add_needs(needs_.paths, *alias, n, cls_);
  }

  const GraphBindingScope& scope_;
  GraphOutputNeeds& needs_;
  GraphNeedClass cls_;
};

}  // namespace

// Starts a fresh collector at depth 0; the needs passed in keep accumulating across calls.
Status graph_expr_collect_needs(const GraphExpr& expr, const GraphBindingScope& scope, GraphOutputNeeds& needs,
                                GraphNeedClass cls) {
  return NeedsCollector(scope, needs, cls).walk(expr, 0);
}

// Starts a fresh Compiler at depth 0 over the given scope.
Result<CompiledGraphExpr> graph_expr_compile(const GraphExpr& expr, const GraphBindingScope& scope) {
  return Compiler(scope).compile(expr, 0);
}

}  // namespace velvaroot
