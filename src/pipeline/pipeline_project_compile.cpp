// WITH and RETURN: a new row layout holding the projected aliases and a few internal columns. Plain items
// either pass an input binding through (kind kept) or compute a scalar over the input row. A projection
// that holds an aggregate call groups implicitly: every largest aggregate-free, non-constant part of its
// items is a group key, each group key and aggregate call gets a column of one row per group (the
// intermediate schema), and the items are rewritten to read those columns.
#include <fmt/core.h>

#include <algorithm>

#include "pipeline/pipeline_compile.hpp"
#include "pipeline/pipeline_compile_internal.hpp"
#include "pipeline/pipeline_expr_analysis.hpp"
#include "pipeline/pipeline_expr_rebuild.hpp"
#include "rows/expr/expr_walk.hpp"
#include "rows/plan/row_slots.hpp"

namespace velvaroot {

using pipeline_detail::collect_checked_needs;
using pipeline_detail::error_of;
using pipeline_detail::invalid;

namespace {

// Indexes the table by the field's underlying enum value, so the six words stay in the enum's
// order; the word is the part after the dot in an unaliased field read's default alias.
std::string_view node_field_word(GraphNodeField f) {
  static constexpr std::string_view kWords[] = {"id", "labels", "key", "weight", "created_at", "updated_at"};
  return kWords[static_cast<std::size_t>(f)];
}

// Same indexing as node_field_word, over the nine edge fields.
std::string_view edge_field_word(GraphEdgeField f) {
  static constexpr std::string_view kWords[] = {"id",         "from",       "to",         "label",   "weight",
                                                "created_at", "updated_at", "valid_from", "valid_to"};
  return kWords[static_cast<std::size_t>(f)];
}

// Same indexing as node_field_word, over the three path fields.
std::string_view path_field_word(GraphPathField f) {
  static constexpr std::string_view kWords[] = {"node_ids", "edge_ids", "length"};
  return kWords[static_cast<std::size_t>(f)];
}

// Internal column names are the prefix followed by n in decimal, so n = 3 gives the prefix with
// "3" appended. Group, aggregate and ORDER BY columns differ only by prefix and number.
std::string numbered(std::string_view prefix, std::size_t n) {
  return fmt::format("{}{}", prefix, n);
}

// The aggregate-free parts an aggregating projection groups by, without duplicates.
class GroupKeys {
 public:
  // Keys in first-seen order. A key's index is the number of its group column in the intermediate
  // schema.
  const std::vector<GraphExpr>& keys() const noexcept { return keys_; }

  // A linear scan drops any structurally equal duplicate, so `a.x` named in two items becomes one
  // group column.
  void append(const GraphExpr& e) {
    for (const GraphExpr& k : keys_) {
      if (graph_expr_equal(k, e)) return;
    }
    keys_.push_back(e);
  }

  // The largest parts of `e` without aggregate calls, constants left out.
  Status collect(const GraphExpr& e, std::size_t level) {
    // Example: in `a.x + count(b)` the sum holds an aggregate, so its children are visited. `a.x`
    // is aggregate-free and becomes a key, while `count(b)` stops the walk. In `1 + count(b)` the
    // literal is constant and adds nothing. Each child adds one level, which keeps the recursion
    // within kGraphMaxNesting.
    if (level > kGraphMaxNesting) return fail(graph_nesting_error());
    if (!graph_expr_contains_aggregate(e)) {
      if (!graph_expr_is_constant(e)) append(e);
      return {};
    }
    // An aggregate call's argument and an EXISTS body are not searched, so nothing inside them
    // becomes a group key.
    if (e.kind() == GraphExprKind::AggregateCall || e.kind() == GraphExprKind::ExistsSubquery) return {};
    return graph_expr_each_child(e, [&](const GraphExpr& child) { return collect(child, level + 1); });
  }

  // Uses the same structural equality as append, so an index found here names the group column the
  // key was given.
  std::optional<std::size_t> find(const GraphExpr& e) const {
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (graph_expr_equal(keys_[i], e)) return i;
    }
    return std::nullopt;
  }

 private:
  std::vector<GraphExpr> keys_;
};

// An aggregate call as written, collected while expressions are rewritten to read its column.
struct AggregateCallSite {
  GraphAggregateFunction function;
  bool distinct;
  // The argument as written. It is empty only for a non-DISTINCT count, the one argumentless call
  // that call() admits.
  std::optional<GraphExpr> arg;
};

// Rewrites an item or ORDER BY key to read the intermediate schema. Group-key parts become group
// column reads, and each aggregate call becomes a read of a new aggregate column, recorded in
// calls() in column order. The GroupKeys passed in must already hold every key, since column
// numbers come from its indices.
class AggregateRewriter {
 public:
  explicit AggregateRewriter(const GroupKeys& keys) : keys_(keys) {}

  std::vector<AggregateCallSite>& calls() noexcept { return calls_; }

  Result<GraphExpr> rewrite(const GraphExpr& e, std::size_t level) {
    if (level > kGraphMaxNesting) return fail(graph_nesting_error());
    // The key check comes before the aggregate check and before descending. A part equal to a
    // group key is therefore read whole from its column rather than rebuilt from its pieces.
    if (auto k = keys_.find(e)) return GraphExpr(GraphExprBinding{numbered(kGraphGroupColumnPrefix, *k)});
    if (e.kind() == GraphExprKind::AggregateCall) return call(e.as<GraphExprAggregate>());
    // Literals, parameters, alias reads, property and field reads and EXISTS subqueries come back as they are.
    return pipeline_detail::graph_expr_rebuild_children(e, level, &AggregateRewriter::visit, this);
  }

 private:
  // Trampoline for the rebuild helper, which calls back through a plain function pointer with the
  // object passed as void*.
  static Result<GraphExpr> visit(void* self, const GraphExpr& child, std::size_t level) {
    return static_cast<AggregateRewriter*>(self)->rewrite(child, level);
  }

  [[gnu::noinline]] Result<GraphExpr> call(const GraphExprAggregate& agg) {
    // Rejects a DISTINCT without argument, and any argumentless call other than count, before any
    // column is taken.
    if (agg.distinct && !agg.arg) return fail(invalid("graph pipeline aggregate DISTINCT requires an argument"));
    if (agg.function != GraphAggregateFunction::Count && !agg.arg) {
      return fail(invalid(fmt::format("graph pipeline {} aggregate requires an argument",
                                      graph_aggregate_function_name(agg.function))));
    }
    // Each occurrence gets its own column, even when an equal call appeared earlier. The column
    // number is the call's position in calls_.
    calls_.push_back({agg.function, agg.distinct, agg.arg ? std::optional<GraphExpr>(**agg.arg) : std::nullopt});
    return GraphExpr(GraphExprBinding{numbered(kGraphAggregateColumnPrefix, calls_.size() - 1)});
  }

  const GroupKeys& keys_;
  std::vector<AggregateCallSite> calls_;
};

// Display text for an aggregate column. A DISTINCT call over `x` gives the function name followed
// by `(DISTINCT x)`, and a call without argument gives the name followed by `(*)`.
std::string aggregate_call_text(const AggregateCallSite& call) {
  return fmt::format("{}({}{})", graph_aggregate_function_name(call.function), call.distinct ? "DISTINCT " : "",
                     call.arg ? graph_pipeline_expr_text(*call.arg) : std::string("*"));
}

// Rewrites the parts of an ORDER BY key that a projection names: with `to_alias`, a part equal to an item's
// expression becomes a read of the item's column; otherwise a bare read of an item's alias that the input
// does not bind becomes the item's expression, so the key can be computed where the item is.
class OrderKeyRewriter {
 public:
  OrderKeyRewriter(const std::vector<GraphExpr>& items, const std::vector<std::string>& aliases,
                   const GraphBindingScope& input, bool to_alias)
      : items_(items), aliases_(aliases), in_(input), to_alias_(to_alias) {}

  Result<GraphExpr> rewrite(const GraphExpr& e, std::size_t level) {
    if (level > kGraphMaxNesting) return fail(graph_nesting_error());
    // With to_alias, a whole-expression match is tried at each level before descending, so the
    // largest matching part is replaced.
    if (to_alias_) {
      for (std::size_t i = 0; i < items_.size(); ++i) {
        if (graph_expr_equal(e, items_[i])) return GraphExpr(GraphExprBinding{aliases_[i]});
      }
    } else if (e.kind() == GraphExprKind::Binding) {
      const std::string& name = e.as<GraphExprBinding>().alias;
      if (!in_.lookup(name)) {
        for (std::size_t i = 0; i < items_.size(); ++i) {
          if (aliases_[i] == name) return items_[i];
        }
      }
      return e;
    }
    // EXISTS subqueries come back whole in both modes; their bodies are never rewritten.
    if (e.kind() == GraphExprKind::ExistsSubquery) return e;
    return pipeline_detail::graph_expr_rebuild_children(e, level, &visit, this);
  }

 private:
  static Result<GraphExpr> visit(void* self, const GraphExpr& child, std::size_t level) {
    return static_cast<OrderKeyRewriter*>(self)->rewrite(child, level);
  }

  const std::vector<GraphExpr>& items_;  // the items' expressions, in item order
  // Parallel to items_: aliases_[i] is the output column name of item i.
  const std::vector<std::string>& aliases_;
  const GraphBindingScope& in_;
  bool to_alias_;
};

// Compiles one WITH or RETURN stage. run() fills out_ through its steps in a fixed order, and
// result() hands out_ over; plan_ joins out_ only once an aggregating projection is complete.
class ProjectCompiler {
 public:
  ProjectCompiler(const GraphProjectStage& stage, const GraphBindingScope& input, const GraphPipelineQuery& request,
                  std::uint64_t depth)
      : stage_(stage), in_(input), request_(request), depth_(depth) {}

  CompiledGraphProjection& result() noexcept { return out_; }

  Status run() {
    out_.kind = stage_.kind;
    out_.distinct = stage_.distinct;
    out_.input_schema = in_;
    // The cursor key slot is declared in the output schema before any item column.
    if (Status st = cursor_key(); !st) return st;
    if (Status st = gather_items(); !st) return st;
    // Parameters are inlined before the aggregate test below, so the test and every later step see
    // the inlined expressions.
    if (Status st = inline_params(); !st) return st;

    // An aggregate in an ORDER BY key alone also makes the projection group. For example, `RETURN
    // a ORDER BY count(b)` groups by `a`.
    bool aggregating = false;
    for (const GraphProjectItem& item : items_) aggregating = aggregating || graph_expr_contains_aggregate(item.expr);
    for (const GraphOrderItem& o : order_) aggregating = aggregating || graph_expr_contains_aggregate(o.expr);
    if (aggregating && from_star_) {
      return fail(invalid("graph pipeline * projections cannot be mixed with aggregate calls"));
    }
    Status body = aggregating ? aggregating_items() : plain_items();
    if (!body) return body;
    // SKIP and LIMIT read only literals and parameters, so they compile independently of the
    // body's columns.
    if (Status st = limits(); !st) return st;

    out_.output_names.reserve(out_.items.size());
    for (const CompiledProjectItem& item : out_.items) {
      // Hidden ORDER BY columns ride along in the rows but are not returned.
      if (item.alias.starts_with(kGraphOrderColumnPrefix)) continue;
      out_.output_names.push_back(item.alias);
    }
    // Computed last, once every output column has been declared.
    out_.distinct_slots = graph_pipeline_visible_slots(out_.output_schema);
    return {};
  }

 private:
  // When the input rows carry an internal cursor key, the output declares one as well, and
  // pass_through copies it per row. Without one in the input, nothing is declared.
  [[gnu::noinline]] Status cursor_key() {
    const auto key_in = graph_pipeline_find_cursor_key_slot(in_);
    if (!key_in) return {};
    auto key_out = graph_pipeline_internal_cursor_key_slot(out_.output_schema);
    if (!key_out) return error_of(key_out);
    // The declared slot must also be found by the lookup that aggregating_items uses, or the stage
    // fails.
    if (!graph_pipeline_find_cursor_key_slot(out_.output_schema)) {
      return fail(invalid("graph pipeline stage schema dropped internal cursor key"));
    }
    out_.pass_through.push_back({*key_in, *key_out});
    return {};
  }

  // `*` expands to one binding read per aliased input slot, in slot order. Hidden occurrence slots
  // and reserved internal aliases are skipped, and each item keeps its input alias.
  [[gnu::noinline]] Status gather_items() {
    if (stage_.items.is_star()) {
      from_star_ = true;
      for (const GraphSlotDescriptor& slot : in_.slots()) {
        if (!slot.alias || slot.kind == GraphRowSlotKind::HiddenOccurrence) continue;
        if (graph_pipeline_alias_is_reserved(*slot.alias)) continue;
        items_.push_back(GraphProjectItem{GraphExpr(GraphExprBinding{*slot.alias}), *slot.alias, GraphOutputAuto{}});
      }
      // A bare `WITH * WHERE ...` filters rows without projecting anything.
      const bool plain_filter = stage_.kind == GraphProjectKind::With && !stage_.distinct && stage_.where_ &&
                                stage_.order_by.empty() && !stage_.skip && !stage_.limit;
      // Example: `WITH * WHERE x > 1` over an input with no visible alias passes. Adding ORDER BY,
      // SKIP, LIMIT or DISTINCT, or making it a RETURN, turns it into this error.
      if (items_.empty() && !plain_filter) {
        return fail(invalid("graph pipeline WITH * requires at least one visible alias"));
      }
      return {};
    }
    const std::vector<GraphProjectItem>& listed = *stage_.items.items();
    if (listed.empty()) return fail(invalid("graph pipeline Project items must not be empty"));
    items_ = listed;
    return {};
  }

  // written_ keeps the inlined item expressions before any aggregate rewrite. They supply the item
  // text and the expressions ORDER BY keys are matched against.
  [[gnu::noinline]] Status inline_params() {
    written_.reserve(items_.size());
    for (GraphProjectItem& item : items_) {
      auto e = graph_expr_inline_params(item.expr, request_.params);
      if (!e) return error_of(e);
      item.expr = std::move(*e);
      written_.push_back(item.expr);
    }
    order_.reserve(stage_.order_by.size());
    for (const GraphOrderItem& o : stage_.order_by) {
      auto e = graph_expr_inline_params(o.expr, request_.params);
      if (!e) return error_of(e);
      order_.push_back(GraphOrderItem{std::move(*e), o.direction});
    }
    return {};
  }

  // The output column of an item that is a binding of an input column: same kind and nullable flag.
  Result<std::optional<GraphSlotRef>> pass_through_target(const GraphExpr& expr, const std::string& alias,
                                                          std::optional<GraphSlotRef>& source) {
    // Only a bare read of an alias the input binds passes through. Anything else, even a property
    // read of a bound alias, returns empty and is computed.
    if (expr.kind() != GraphExprKind::Binding) return std::optional<GraphSlotRef>{};
    const auto found = in_.lookup(expr.as<GraphExprBinding>().alias);
    if (!found) return std::optional<GraphSlotRef>{};
    const GraphSlotDescriptor* column = graph_binding_schema_entry(in_, found->index, found->kind);
    if (column == nullptr) {
      return fail(invalid(fmt::format("graph pipeline source slot {}:{} is missing", graph_slot_kind_name(found->kind),
                                      found->index)));
    }
    // The output column keeps the input column's kind and nullable flag, so a node stays a node
    // instead of becoming a scalar value.
    auto target = graph_pipeline_declare_alias(out_.output_schema, alias, column->kind, column->nullable);
    if (!target) return error_of(target);
    // `source` is set only on this path, so a computed item leaves it empty.
    source = *found;
    return std::optional<GraphSlotRef>(*target);
  }

  // Each item becomes either a copy of an input slot (source set) or an expression over the input
  // row (expr set), never both; project_plain checks that split at run time.
  [[gnu::noinline]] Status plain_items() {
    for (const GraphProjectItem& item : items_) {
      auto alias = graph_pipeline_check_project_alias(item);
      if (!alias) return error_of(alias);
      CompiledProjectItem compiled;
      compiled.alias = std::move(*alias);
      compiled.projection = item.projection;
      auto passed = pass_through_target(item.expr, compiled.alias, compiled.source);
      if (!passed) return error_of(passed);
      if (*passed) {
        compiled.target = **passed;
      } else {
        // A computed item registers what it reads from the input, so those bindings are hydrated
        // before it is evaluated.
        if (Status st = collect_checked_needs(item.expr, in_, GraphNeedClass::Residual, out_.input_needs); !st) {
          return st;
        }
        // Computed columns are nullable scalars, whatever the expression yields.
        auto target = graph_binding_alias_assign(out_.output_schema, compiled.alias, GraphRowSlotKind::Scalar, true);
        if (!target) return error_of(target);
        compiled.target = *target;
        auto expr = graph_expr_compile(item.expr, in_);
        if (!expr) return error_of(expr);
        compiled.expr = std::move(*expr);
        compiled.text = graph_pipeline_expr_text(item.expr);
      }
      out_.items.push_back(std::move(compiled));
    }
    // WHERE is compiled after every item column is declared and before the hidden ORDER BY
    // columns. It can therefore read the projected aliases but no hidden key.
    if (Status st = where(); !st) return st;
    if (Status st = hidden_order_columns(); !st) return st;
    return order_by(order_);
  }

  // ORDER BY keys see the projected columns. A key that reads something the projection does not return is
  // first rewritten to read the items' columns where it names their expressions; what remains is computed
  // from the input rows into a hidden column, which DISTINCT cannot allow (the rows it merges may disagree
  // on the key).
  [[gnu::noinline]] Status hidden_order_columns() {
    std::vector<std::string> aliases;
    aliases.reserve(out_.items.size());
    for (const CompiledProjectItem& item : out_.items) aliases.push_back(item.alias);
    for (std::size_t k = 0; k < order_.size(); ++k) {
      GraphOrderItem& o = order_[k];
      // A key that already compiles over the output schema needs nothing more. Success of the
      // compile is the test; its error is dropped.
      if (graph_expr_compile(o.expr, out_.output_schema)) continue;
      // Example: `RETURN a.name AS n ORDER BY a.name` fails over the output schema because `a` is
      // not returned, so the key is rewritten to read `n`. `ORDER BY a.age` matches no item and
      // falls through to a hidden column.
      OrderKeyRewriter to_columns(written_, aliases, in_, true);
      auto rewritten = to_columns.rewrite(o.expr, 0);
      if (!rewritten) return error_of(rewritten);
      if (graph_expr_compile(*rewritten, out_.output_schema)) {
        o.expr = std::move(*rewritten);
        continue;
      }
      if (stage_.distinct) {
        return fail(invalid(fmt::format("graph pipeline ORDER BY after DISTINCT reads {}, which the projection does "
                                        "not return",
                                        graph_pipeline_expr_text(o.expr))));
      }
      // The key is compiled over the input schema and its reads are added to input_needs, because
      // the hidden column is filled alongside the items from each input row.
      auto expr = graph_expr_compile(o.expr, in_);
      if (!expr) return error_of(expr);
      if (Status st = collect_checked_needs(o.expr, in_, GraphNeedClass::Residual, out_.input_needs); !st) return st;
      CompiledProjectItem hidden;
      // Named by the key's position k, so each key gets a distinct column; the key is then
      // replaced by a read of that column.
      hidden.alias = numbered(kGraphOrderColumnPrefix, k);
      auto target = graph_binding_alias_assign(out_.output_schema, hidden.alias, GraphRowSlotKind::Scalar, true);
      if (!target) return error_of(target);
      hidden.target = *target;
      hidden.expr = std::move(*expr);
      hidden.text = graph_pipeline_expr_text(o.expr);
      out_.items.push_back(std::move(hidden));
      o.expr = GraphExpr(GraphExprBinding{numbered(kGraphOrderColumnPrefix, k)});
    }
    return {};
  }

  // Inlines parameters into WHERE, then compiles its EXISTS subqueries into exists_predicates. The
  // filter itself is compiled over the output schema, so it filters projected rows rather than
  // input rows.
  [[gnu::noinline]] Status where() {
    if (!stage_.where_) return {};
    auto filter = graph_expr_inline_params(*stage_.where_, request_.params);
    if (!filter) return error_of(filter);
    if (Status st = pipeline_detail::compile_exists_unchecked(*filter, out_.output_schema, request_, depth_,
                                                  out_.exists_predicates);
        !st) {
      return st;
    }
    if (Status st = collect_checked_needs(*filter, out_.output_schema, GraphNeedClass::Residual, out_.where_needs);
        !st) {
      return st;
    }
    auto compiled = graph_expr_compile(*filter, out_.output_schema);
    if (!compiled) return error_of(compiled);
    out_.where_ = std::move(*compiled);
    return {};
  }

  // Order needs are collected against the output schema, apart from input and WHERE needs, so only
  // what the sort reads is loaded for it.
  [[gnu::noinline]] Status order_by(std::span<const GraphOrderItem> order) {
    for (const GraphOrderItem& o : order) {
      if (Status st = collect_checked_needs(o.expr, out_.output_schema, GraphNeedClass::Order, out_.order_needs); !st) {
        return st;
      }
    }
    auto compiled = graph_expr_compile_list(out_.output_schema, order);
    if (!compiled) return error_of(compiled);
    out_.order_by = std::move(*compiled);
    return {};
  }

  // The steps run in a fixed order. Keys are collected from the items, then from the ORDER BY
  // keys, and group columns are declared from them. Items and ORDER BY keys are then rewritten,
  // and the ORDER BY rewrite may add aggregate calls. Aggregate columns are declared only after
  // both rewrites, so a call that appears only in ORDER BY still gets a column.
  [[gnu::noinline]] Status aggregating_items() {
    GroupKeys keys;
    for (const GraphProjectItem& item : items_) {
      if (Status st = keys.collect(item.expr, 0); !st) return st;
    }
    std::vector<std::string> aliases;
    aliases.reserve(items_.size());
    for (const GraphProjectItem& item : items_) {
      auto alias = graph_pipeline_check_project_alias(item);
      if (!alias) return error_of(alias);
      aliases.push_back(std::move(*alias));
    }
    const auto is_item_alias = [&](const GraphExpr& e) {
      if (e.kind() != GraphExprKind::Binding) return false;
      const std::string& name = e.as<GraphExprBinding>().alias;
      return std::find(aliases.begin(), aliases.end(), name) != aliases.end();
    };
    // An alias inside a key that aggregates stands for its item's expression, which is what groups.
    for (GraphOrderItem& o : order_) {
      // In a key holding an aggregate, bare item aliases are replaced by the items' expressions,
      // which the grouping can match. A key that is itself a bare alias is left as it is.
      if (!graph_expr_contains_aggregate(o.expr) || is_item_alias(o.expr)) continue;
      OrderKeyRewriter to_items(written_, aliases, in_, false);
      auto rewritten = to_items.rewrite(o.expr, 0);
      if (!rewritten) return error_of(rewritten);
      o.expr = std::move(*rewritten);
    }
    // An aggregating key contributes only its aggregate-free parts as keys. A plain key that is
    // not an item alias is added whole.
    for (const GraphOrderItem& o : order_) {
      if (graph_expr_contains_aggregate(o.expr)) {
        if (Status st = keys.collect(o.expr, 0); !st) return st;
      } else if (!is_item_alias(o.expr)) {
        keys.append(o.expr);  // ordering by it groups by it, constant or not
      }
    }

    GraphAggregatePlan& plan = plan_;
    // The grouped output gets a cursor key only when the input carried one. Its value, the encoded
    // group key, is bound per group when the rows are built.
    if (graph_pipeline_find_cursor_key_slot(in_)) {
      plan.cursor_key_slot = graph_pipeline_find_cursor_key_slot(out_.output_schema);
    }
    // Example: `RETURN a.city AS c, count(*) AS n ORDER BY sum(a.age)` has one key, `a.city`.
    // Group column 0 holds it and is computed from each input row; the reads of the key join
    // input_needs.
    for (std::size_t i = 0; i < keys.keys().size(); ++i) {
      const GraphExpr& key = keys.keys()[i];
      if (Status st = collect_checked_needs(key, in_, GraphNeedClass::Residual, out_.input_needs); !st) return st;
      auto target = graph_binding_alias_assign(plan.intermediate_schema, numbered(kGraphGroupColumnPrefix, i),
                                               GraphRowSlotKind::Scalar, true);
      if (!target) return error_of(target);
      auto expr = graph_expr_compile(key, in_);
      if (!expr) return error_of(expr);
      plan.group_keys.push_back(GraphGroupKeyColumn{graph_pipeline_expr_text(key), *target, std::move(*expr)});
    }

    // In the example, `a.city` becomes a read of group column 0 and `count(*)` a read of aggregate
    // column 0.
    AggregateRewriter rewriter(keys);
    std::vector<GraphExpr> rewritten;
    rewritten.reserve(items_.size());
    for (std::size_t i = 0; i < items_.size(); ++i) {
      const GraphProjectItem& item = items_[i];
      auto expr = rewriter.rewrite(item.expr, 0);
      if (!expr) return error_of(expr);
      rewritten.push_back(std::move(*expr));
      CompiledProjectItem compiled;
      compiled.alias = aliases[i];
      compiled.projection = item.projection;
      compiled.text = graph_pipeline_expr_text(written_[i]);
      std::optional<GraphSlotRef> source;  // not kept: aggregating items read their group column
      auto passed = pass_through_target(item.expr, compiled.alias, source);
      if (!passed) return error_of(passed);
      if (*passed) {
        compiled.target = **passed;
      } else {
        auto target = graph_binding_alias_assign(out_.output_schema, compiled.alias, GraphRowSlotKind::Scalar, true);
        if (!target) return error_of(target);
        compiled.target = *target;
      }
      out_.items.push_back(std::move(compiled));
    }

    std::vector<GraphOrderItem> order;
    order.reserve(order_.size());
    // In the example, `sum(a.age)` equals no item and is no alias, so rewriting it adds aggregate
    // column 1.
    for (const GraphOrderItem& o : order_) {
      std::optional<GraphExpr> replaced;
      // A key equal to an item's expression reads that item's output column instead.
      for (std::size_t i = 0; i < items_.size() && !replaced; ++i) {
        if (graph_expr_equal(o.expr, items_[i].expr)) replaced = GraphExpr(GraphExprBinding{aliases[i]});
      }
      if (!replaced && is_item_alias(o.expr)) replaced = o.expr;
      if (!replaced) {
        auto expr = rewriter.rewrite(o.expr, 0);
        if (!expr) return error_of(expr);
        replaced = std::move(*expr);
      }
      order.push_back(GraphOrderItem{std::move(*replaced), o.direction});
    }

    // Columns are declared in the order the rewriter met the calls, items first and then ORDER BY
    // keys, which matches the numbers it handed out.
    for (std::size_t n = 0; n < rewriter.calls().size(); ++n) {
      const AggregateCallSite& call = rewriter.calls()[n];
      GraphAggregateColumn column;
      column.text = aggregate_call_text(call);
      column.distinct = call.distinct;
      column.function = call.function;
      if (call.arg) {
        if (Status st = collect_checked_needs(*call.arg, in_, GraphNeedClass::Residual, out_.input_needs); !st) {
          return st;
        }
        auto arg = graph_expr_compile(*call.arg, in_);
        if (!arg) return error_of(arg);
        column.arg = std::move(*arg);
      }
      auto target = graph_binding_alias_assign(plan.intermediate_schema, numbered(kGraphAggregateColumnPrefix, n),
                                               GraphRowSlotKind::Scalar, true);
      if (!target) return error_of(target);
      column.target = *target;
      plan.aggregate_calls.push_back(std::move(column));
    }

    // out_.items[i] was pushed for items_[i] above and holds nothing else, so the indices line up.
    for (std::size_t i = 0; i < rewritten.size(); ++i) {
      auto expr = graph_expr_compile(rewritten[i], plan.intermediate_schema);
      if (!expr) return error_of(expr);
      out_.items[i].aggregate_expr = std::move(*expr);
    }

    // WHERE is compiled over the output schema once every item column is declared.
    if (Status st = where(); !st) return st;

    for (std::size_t k = 0; k < order.size(); ++k) {
      // A key that still reads no output column, such as aggregate column 1 in the example, is
      // computed per group over the intermediate schema into hidden ORDER BY column k.
      if (graph_expr_compile(order[k].expr, out_.output_schema)) continue;
      auto over_groups = graph_expr_compile(order[k].expr, plan.intermediate_schema);
      if (!over_groups) return error_of(over_groups);
      const std::string name = numbered(kGraphOrderColumnPrefix, k);
      auto target = graph_binding_alias_assign(out_.output_schema, name, GraphRowSlotKind::Scalar, true);
      if (!target) return error_of(target);
      plan.order_outputs.push_back(GraphOrderOutputColumn{std::move(*over_groups), *target});
      order[k].expr = GraphExpr(GraphExprBinding{name});
    }
    if (Status st = order_by(order); !st) return st;
    out_.aggregate = std::move(plan);
    return {};
  }

  [[gnu::noinline]] Status limits() {
    if (stage_.skip) {
      auto skip = graph_pipeline_compile_limit_value(*stage_.skip, request_.params, "SKIP");
      if (!skip) return error_of(skip);
      out_.skip = *skip;
    }
    if (stage_.limit) {
      auto limit = graph_pipeline_compile_limit_value(*stage_.limit, request_.params, "LIMIT");
      if (!limit) return error_of(limit);
      out_.limit = *limit;
    }
    return {};
  }

  const GraphProjectStage& stage_;
  const GraphBindingScope& in_;
  const GraphPipelineQuery& request_;
  // Nesting depth of this stage, passed on to EXISTS compilation.
  std::uint64_t depth_;
  CompiledGraphProjection out_;
  GraphAggregatePlan plan_;  // an aggregating projection's, until it is complete
  std::vector<GraphProjectItem> items_;  // parameters inlined
  std::vector<GraphExpr> written_;       // the item expressions before any aggregate rewrite
  std::vector<GraphOrderItem> order_;    // parameters inlined
  bool from_star_ = false;
};

}  // namespace

// Without an explicit alias, only simple reads name themselves: `n` gives `n`, `n.name` gives
// `n.name`, and the labels field of `n` gives `n.labels`. Anything else, such as `n.age + 1`,
// needs AS. Explicit and derived aliases alike must pass the reserved-name check.
Result<std::string> graph_pipeline_check_project_alias(const GraphProjectItem& item) {
  std::string alias;
  if (item.alias) {
    alias = *item.alias;
  } else {
    const GraphExpr& e = item.expr;
    switch (e.kind()) {
      case GraphExprKind::Binding:
        alias = e.as<GraphExprBinding>().alias;
        break;
      case GraphExprKind::Property: {
        const auto& p = e.as<GraphExprProperty>();
        alias = fmt::format("{}.{}", p.alias, p.key);
        break;
      }
      case GraphExprKind::NodeField: {
        const auto& f = e.as<GraphExprNodeField>();
        alias = fmt::format("{}.{}", f.alias, node_field_word(f.field));
        break;
      }
      case GraphExprKind::EdgeField: {
        const auto& f = e.as<GraphExprEdgeField>();
        alias = fmt::format("{}.{}", f.alias, edge_field_word(f.field));
        break;
      }
      case GraphExprKind::PathField: {
        const auto& f = e.as<GraphExprPathField>();
        alias = fmt::format("{}.{}", f.alias, path_field_word(f.field));
        break;
      }
      default:
        return fail(invalid("graph pipeline complex Project expressions require an alias"));
    }
  }
  if (Status st = graph_pipeline_check_reserved_alias(alias, "projection alias"); !st) return error_of(st);
  return alias;
}

// Parameters are inlined first, so `LIMIT $n` behaves like a literal. An unsigned value passes as
// is and a signed one must be non-negative (`-1` fails). Any other kind, such as a float or a
// string, fails.
Result<std::uint64_t> graph_pipeline_compile_limit_value(const GraphExpr& expr, const GraphParamMap& params,
                                                         std::string_view word) {
  auto value = graph_expr_inline_params(expr, params);
  if (!value) return error_of(value);
  if (value->kind() == GraphExprKind::UInt) return value->as<std::uint64_t>();
  if (value->kind() == GraphExprKind::Int) {
    const std::int64_t v = value->as<std::int64_t>();
    if (v < 0) return fail(invalid(fmt::format("graph pipeline {} value must be non-negative", word)));
    return static_cast<std::uint64_t>(v);
  }
  return fail(invalid(fmt::format("graph pipeline {} must be a non-negative integer literal or parameter", word)));
}

namespace pipeline_detail {

// Compiles with a heap-allocated compiler and moves the result into a heap box for the caller to
// unwrap.
Result<std::unique_ptr<CompiledGraphProjection>> compile_project_boxed(const GraphProjectStage& stage,
                                                                       const GraphBindingScope& input_schema,
                                                                       const GraphPipelineQuery& request,
                                                                       std::uint64_t depth) {
  auto compiler = std::make_unique<ProjectCompiler>(stage, input_schema, request, depth);
  if (Status st = compiler->run(); !st) return error_of(st);
  return std::make_unique<CompiledGraphProjection>(std::move(compiler->result()));
}

}  // namespace pipeline_detail

Result<CompiledGraphProjection> graph_pipeline_compile_project(const GraphProjectStage& stage,
                                                               const GraphBindingScope& input_schema,
                                                               const GraphPipelineQuery& request, std::uint64_t depth) {
  // The nesting check covers the whole stage and runs before any walk of its expressions.
  if (Status st = graph_pipeline_check_nesting(stage); !st) return error_of(st);
  auto boxed = pipeline_detail::compile_project_boxed(stage, input_schema, request, depth);
  if (!boxed) return error_of(boxed);
  return std::move(**boxed);
}

}  // namespace velvaroot
