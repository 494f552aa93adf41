/*
 * Writes pipeline requests, stages and expressions as one-line debug text by appending to a single
 * output string. A Writer keeps a stack of first-field flags, so open, field and close put commas
 * only between the fields of the innermost record. Each CALL subquery and each union branch is
 * written by a new Writer one depth deeper. Expressions are written by graph_expr_debug_to, which
 * is handed write_subquery so that subqueries inside expressions use this same format and depth
 * count. Filter trees and optional pattern groups count their own levels from 0, and every counter
 * beyond kGraphMaxNesting is written as "...".
 */
#include "pipeline/pipeline_request_text.hpp"

#include <string_view>

#include "common/float_text.hpp"
#include "common/text_escape.hpp"
#include "query/query_filters.hpp"
#include "rows/expr/expr_debug.hpp"

namespace velvaroot {

namespace {

// Declared ahead because Writer both calls write_subquery for CALL stages and passes its address
// to the expression writer, while write_subquery itself builds a Writer.
void write_subquery(std::string& out, const GraphSubqueryStage& body, std::size_t depth);

// Appends one request's text to a borrowed string, tracking its request depth and a stack with one
// first-field flag per open record.
class Writer {
 public:
  // The string must outlive the Writer; each Writer starts with an empty record stack, so nested
  // Writers on the same string keep separate comma state.
  Writer(std::string& out, std::size_t depth) : out_(out), depth_(depth) {}

  // Past the nesting limit the whole record becomes "...". Params are written in the map's
  // iteration order as quoted names, e.g. {"a": <repr>, "b": <repr>}.
  void query(const GraphPipelineQuery& q) {
    if (depth_ > kGraphMaxNesting) {
      out_ += "...";
      return;
    }
    open("GraphPipelineQuery");
    field("stages");
    list(q.stages, [&](const GraphPipelineStage& s) { stage(s); });
    field("params");
    out_.push_back('{');
    bool first = true;
    for (const auto& [name, value] : q.params) {
      if (!first) out_ += ", ";
      first = false;
      text(name);
      out_ += ": ";
      out_ += value.debug_repr();
    }
    out_.push_back('}');
    field("at_epoch");
    // An absent epoch gives None; epoch 5 gives Some(5).
    optional(q.at_epoch, [&](std::int64_t v) { out_ += std::to_string(v); });
    field("page");
    out_ += q.page.debug_repr();
    field("output");
    out_ += q.output.debug_repr();
    field("options");
    options(q.options);
    close();
  }

  // Writes the stage tag name and then the stage's record in parentheses; if no accessor returns a
  // stage, only the tag and "()" appear.
  void stage(const GraphPipelineStage& s) {
    out_ += graph_pipeline_stage_tag_name(s.tag());
    out_.push_back('(');
    if (const GraphPipelineMatchStage* m = s.match()) {
      open("GraphPipelineMatchStage");
      field("optional");
      boolean(m->optional);
      field("nodes");
      list(m->nodes, [&](const GraphNodePattern& n) { node_pattern(n); });
      field("pieces");
      // Pattern pieces count optional-group nesting from level 0, apart from the request depth.
      pieces(m->pieces, 0);
      field("where_");
      opt_expr(m->where_);
      field("optional_candidate_where");
      opt_expr(m->optional_candidate_where);
      close();
    } else if (const GraphProjectStage* p = s.project()) {
      open("GraphProjectStage");
      field("kind");
      out_ += p->kind == GraphProjectKind::With ? "With" : "Return";
      field("items");
      // A null items list stands for the star projection; otherwise the items are written as
      // Items([...]).
      if (const std::vector<GraphProjectItem>* items = p->items.items()) {
        out_ += "Items(";
        list(*items, [&](const GraphProjectItem& item) {
          open("GraphProjectItem");
          field("expr");
          expr(item.expr);
          field("alias");
          opt_text(item.alias);
          field("projection");
          projection(item.projection);
          close();
        });
        out_.push_back(')');
      } else {
        out_ += "Star";
      }
      field("distinct");
      boolean(p->distinct);
      field("where_");
      opt_expr(p->where_);
      field("order_by");
      list(p->order_by, [&](const GraphOrderItem& item) {
        open("GraphOrderItem");
        field("expr");
        expr(item.expr);
        field("direction");
        out_ += item.direction == GraphOrderDirection::Asc ? "Asc" : "Desc";
        close();
      });
      field("skip");
      opt_expr(p->skip);
      field("limit");
      opt_expr(p->limit);
      close();
    } else if (const GraphShortestPathStage* sp = s.shortest_path()) {
      open("GraphShortestPathStage");
      field("optional");
      boolean(sp->optional);
      field("output_path_alias");
      text(sp->output_path_alias);
      field("mode");
      out_ += sp->mode == GraphShortestPathMode::One ? "One" : "All";
      field("from");
      endpoint(sp->from);
      field("to");
      endpoint(sp->to);
      field("direction");
      direction(sp->direction);
      field("edge_label_filter");
      texts(sp->edge_label_filter);
      field("min_hops");
      out_ += std::to_string(sp->min_hops);
      field("max_hops");
      out_ += std::to_string(sp->max_hops);
      field("weight_field");
      opt_text(sp->weight_field);
      field("max_cost");
      optional(sp->max_cost, [&](double v) { append_float_debug(out_, v); });
      field("max_paths");
      optional(sp->max_paths, [&](std::uint64_t v) { out_ += std::to_string(v); });
      close();
    } else if (const GraphSubqueryStage* c = s.call()) {
      // The subquery is one request level deeper; write_subquery checks the limit itself.
      write_subquery(out_, *c, depth_ + 1);
    } else if (const GraphUnionStage* u = s.union_()) {
      open("GraphUnionStage");
      field("branches");
      // Each branch gets a fresh Writer one level deeper, whose query call applies the limit.
      list(u->branches, [&](const GraphPipelineQuery& b) { Writer(out_, depth_ + 1).query(b); });
      field("all");
      boolean(u->all);
      close();
    }
    out_.push_back(')');
  }

  // Hands over write_subquery and the current depth, so EXISTS subqueries inside the expression
  // come back through this file's format.
  void expr(const GraphExpr& e) { graph_expr_debug_to(out_, e, &write_subquery, depth_); }

 private:
  // Pushes a flag for the new record; every open must be matched by a close, and field reads the
  // top flag, so it may only run between them.
  void open(std::string_view type) {
    out_ += type;
    out_ += " { ";
    first_.push_back(true);
  }
  // Writes a comma before every field but the first of the innermost record: open("T"),
  // field("a"), field("b"), close() gives "T { a: .., b: .. }".
  void field(std::string_view name) {
    if (!first_.back()) out_ += ", ";
    first_.back() = false;
    out_ += name;
    out_ += ": ";
  }
  void close() {
    out_ += " }";
    first_.pop_back();
  }
  template <class T, class F>
  void list(const std::vector<T>& items, F write) {
    out_.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out_ += ", ";
      write(items[i]);
    }
    out_.push_back(']');
  }
  template <class T, class F>
  void optional(const std::optional<T>& v, F write) {
    if (!v) {
      out_ += "None";
      return;
    }
    out_ += "Some(";
    write(*v);
    out_.push_back(')');
  }
  void boolean(bool b) { out_ += b ? "true" : "false"; }
  // Quoting and escaping come from append_debug_quoted.
  void text(std::string_view t) { append_debug_quoted(out_, t); }
  void texts(const std::vector<std::string>& t) {
    list(t, [&](const std::string& s) { text(s); });
  }
  void opt_text(const std::optional<std::string>& t) {
    optional(t, [&](const std::string& s) { text(s); });
  }
  void opt_expr(const std::optional<GraphExpr>& e) {
    optional(e, [&](const GraphExpr& x) { expr(x); });
  }
  void opt_u64(const std::optional<std::uint64_t>& v) {
    optional(v, [&](std::uint64_t x) { out_ += std::to_string(x); });
  }
  void opt_i64(const std::optional<std::int64_t>& v) {
    optional(v, [&](std::int64_t x) { out_ += std::to_string(x); });
  }
  void opt_f32(const std::optional<float>& v) {
    // Floats use the 32-bit form, so the written value matches the stored float.
    optional(v, [&](float x) { append_float32_debug(out_, x); });
  }
  void prop(const PropValue& v) { v.debug_repr_to(out_); }
  void direction(Direction d) {
    // Any value other than Outgoing or Incoming is written as Both.
    out_ += d == Direction::Outgoing ? "Outgoing" : d == Direction::Incoming ? "Incoming" : "Both";
  }

  // Writes whichever of the four endpoint forms is set; if none is, nothing is written.
  void endpoint(const GraphShortestPathEndpoint& e) {
    if (const GraphEndpointAlias* a = e.alias()) {
      out_ += "Alias(";
      text(a->alias);
      out_.push_back(')');
    } else if (const GraphEndpointNodeId* id = e.node_id()) {
      out_ += "NodeId(" + std::to_string(id->id) + ")";
    } else if (const GraphEndpointNodeKey* k = e.node_key()) {
      open("NodeKey");
      field("label");
      text(k->label);
      field("key");
      text(k->key);
      close();
    } else if (const GraphEndpointExpr* x = e.expr()) {
      out_ += "Expr(";
      expr(x->expr);
      out_.push_back(')');
    }
  }

  // The node filter starts its own nesting count at level 0.
  void node_pattern(const GraphNodePattern& n) {
    open("GraphNodePattern");
    field("alias");
    text(n.alias);
    field("label_filter");
    optional(n.label_filter, [&](const NodeLabelFilter& f) {
      open("NodeLabelFilter");
      field("labels");
      texts(f.labels);
      field("mode");
      out_ += f.mode == LabelFilterMode::Any ? "Any" : "All";
      close();
    });
    field("ids");
    list(n.ids, [&](NodeId id) { out_ += std::to_string(id); });
    field("keys");
    list(n.keys, [&](const NodeKeyQuery& k) {
      open("NodeKeyQuery");
      field("label");
      text(k.label);
      field("key");
      text(k.key);
      close();
    });
    field("filter");
    optional(n.filter, [&](const NodeFilter& f) { node_filter(f, 0); });
    close();
  }

  // Each piece is its variant name, an opening parenthesis and its record, with the shared closing
  // parenthesis written after the branches, e.g. Edge(GraphEdgePattern { ... }). Nested optional
  // groups recurse at level + 1; past the limit the list becomes "...".
  void pieces(const std::vector<GraphPatternPiece>& items, std::size_t level) {
    if (level > kGraphMaxNesting) {
      out_ += "...";
      return;
    }
    list(items, [&](const GraphPatternPiece& p) {
      if (const GraphEdgePattern* e = p.edge()) {
        out_ += "Edge(";
        open("GraphEdgePattern");
        field("alias");
        opt_text(e->alias);
        field("from_alias");
        text(e->from_alias);
        field("to_alias");
        text(e->to_alias);
        field("direction");
        direction(e->direction);
        field("label_filter");
        texts(e->label_filter);
        field("filter");
        optional(e->filter, [&](const EdgeFilter& f) { edge_filter(f, 0); });
        close();
      } else if (const GraphVariableLengthPattern* v = p.variable_length()) {
        out_ += "VariableLength(";
        open("GraphVariableLengthPattern");
        field("path_alias");
        opt_text(v->path_alias);
        field("edge_alias");
        opt_text(v->edge_alias);
        field("from_alias");
        text(v->from_alias);
        field("to_alias");
        text(v->to_alias);
        field("direction");
        direction(v->direction);
        field("label_filter");
        texts(v->label_filter);
        field("filter");
        optional(v->filter, [&](const EdgeFilter& f) { edge_filter(f, 0); });
        field("min_hops");
        out_ += std::to_string(v->min_hops);
        field("max_hops");
        out_ += std::to_string(v->max_hops);
        close();
      } else if (const GraphOptionalGroup* g = p.optional()) {
        out_ += "Optional(";
        open("GraphOptionalGroup");
        field("pieces");
        pieces(g->pieces, level + 1);
        field("where_");
        opt_expr(g->where_);
        close();
      }
      out_.push_back(')');
    });
  }

  // Writes each flag as a field with true or false, in the listed order.
  void selection_flags(std::initializer_list<std::pair<std::string_view, bool>> flags) {
    for (const auto& [name, value] : flags) {
      field(name);
      boolean(value);
    }
  }

  void node_selection(const GraphSelectedNodeProjection& n) {
    open("GraphSelectedNodeProjection");
    selection_flags({{"id", n.id}, {"labels", n.labels}, {"key", n.key}});
    field("props");
    out_ += n.props.debug_repr();
    selection_flags({{"weight", n.weight}, {"created_at", n.created_at}, {"updated_at", n.updated_at}});
    field("vectors");
    // Indexed by the numeric value of n.vectors, so these names must stay in the order of that
    // enum's values.
    static constexpr std::string_view kVectors[] = {"None", "Dense", "Sparse", "Both"};
    out_ += kVectors[static_cast<std::size_t>(n.vectors)];
    close();
  }

  void edge_selection(const GraphSelectedEdgeProjection& e) {
    open("GraphSelectedEdgeProjection");
    selection_flags({{"id", e.id}, {"from", e.from}, {"to", e.to}, {"label", e.label}});
    field("props");
    out_ += e.props.debug_repr();
    selection_flags({{"weight", e.weight},
                     {"created_at", e.created_at},
                     {"updated_at", e.updated_at},
                     {"valid_from", e.valid_from},
                     {"valid_to", e.valid_to}});
    close();
  }

  // Writes the projection variant by name; a selected projection nests two wrappers, e.g.
  // Selected(Node(GraphSelectedNodeProjection { ... })).
  void projection(const GraphOutputProjection& p) {
    if (std::holds_alternative<GraphOutputAuto>(p)) {
      out_ += "Auto";
    } else if (std::holds_alternative<GraphOutputIdOnly>(p)) {
      out_ += "IdOnly";
    } else if (const GraphElementDetail* d = std::get_if<GraphElementDetail>(&p)) {
      // Indexed by the detail enum's numeric value, so the order must follow that enum.
      static constexpr std::string_view kDetails[] = {"IdOnly", "Compact", "Full"};
      out_ += "Element(";
      out_ += kDetails[static_cast<std::size_t>(*d)];
      out_.push_back(')');
    } else {
      const GraphSelectedProjection& s = std::get<GraphSelectedProjection>(p);
      out_ += "Selected(";
      if (const auto* n = std::get_if<GraphSelectedNodeProjection>(&s)) {
        out_ += "Node(";
        node_selection(*n);
      } else if (const auto* e = std::get_if<GraphSelectedEdgeProjection>(&s)) {
        out_ += "Edge(";
        edge_selection(*e);
      } else {
        const auto& path = std::get<GraphSelectedPathProjection>(s);
        out_ += "Path(";
        open("GraphSelectedPathProjection");
        field("nodes");
        optional(path.nodes, [&](const GraphSelectedNodeProjection& n) { node_selection(n); });
        field("edges");
        optional(path.edges, [&](const GraphSelectedEdgeProjection& e) { edge_selection(e); });
        selection_flags({{"node_ids", path.node_ids}, {"edge_ids", path.edge_ids}});
        close();
      }
      // Closes both the inner Node, Edge or Path wrapper and the outer Selected wrapper.
      out_ += "))";
    }
  }

  // Filter leaves: the variant name, then the record in parentheses.
  void leaf(std::string_view name, const FilterIdRange& f) {
    wrap(name, "FilterIdRange", [&] {
      field("lower");
      opt_u64(f.lower);
      field("upper");
      opt_u64(f.upper);
      selection_flags({{"lower_inclusive", f.lower_inclusive}, {"upper_inclusive", f.upper_inclusive}});
    });
  }
  void leaf(std::string_view name, const FilterKeyEquals& f) {
    wrap(name, "FilterKeyEquals", [&] {
      field("key");
      text(f.key);
    });
  }
  void leaf(std::string_view name, const FilterKeyIn& f) {
    wrap(name, "FilterKeyIn", [&] {
      field("keys");
      texts(f.keys);
    });
  }
  void leaf(std::string_view name, const FilterPropertyEquals& f) {
    wrap(name, "FilterPropertyEquals", [&] {
      field("property");
      text(f.property);
      field("value");
      prop(f.value);
    });
  }
  void leaf(std::string_view name, const FilterPropertyValues& f) {
    wrap(name, "FilterPropertyValues", [&] {
      field("property");
      text(f.property);
      field("values");
      list(f.values, [&](const PropValue& v) { prop(v); });
    });
  }
  void leaf(std::string_view name, const FilterPropertyRange& f) {
    // A bound is written with its inclusion, e.g. Included(<value>) or Excluded(<value>).
    auto bound = [&](const RangeBound& b) {
      out_ += b.is_included() ? "Included(" : "Excluded(";
      prop(b.value);
      out_.push_back(')');
    };
    wrap(name, "FilterPropertyRange", [&] {
      field("property");
      text(f.property);
      field("lower");
      optional(f.lower, bound);
      field("upper");
      optional(f.upper, bound);
    });
  }
  void leaf(std::string_view name, const FilterPropertyExists& f) {
    wrap(name, "FilterPropertyExists", [&] {
      field("property");
      text(f.property);
    });
  }
  void leaf(std::string_view name, const FilterPropertyMissing& f) {
    wrap(name, "FilterPropertyMissing", [&] {
      field("property");
      text(f.property);
    });
  }
  // Shared by the three timestamp bounds types, which all have lower_ms and upper_ms members.
  template <class Bounds>
  void ms_bounds(std::string_view name, std::string_view type, const Bounds& f) {
    wrap(name, type, [&] {
      field("lower_ms");
      opt_i64(f.lower_ms);
      field("upper_ms");
      opt_i64(f.upper_ms);
    });
  }
  void leaf(std::string_view name, const FilterUpdatedAtBounds& f) { ms_bounds(name, "FilterUpdatedAtBounds", f); }
  void leaf(std::string_view name, const FilterValidFromBounds& f) { ms_bounds(name, "FilterValidFromBounds", f); }
  void leaf(std::string_view name, const FilterValidToBounds& f) { ms_bounds(name, "FilterValidToBounds", f); }
  void leaf(std::string_view name, const FilterWeightRange& f) {
    wrap(name, "FilterWeightRange", [&] {
      field("lower");
      opt_f32(f.lower);
      field("upper");
      opt_f32(f.upper);
      selection_flags({{"lower_inclusive", f.lower_inclusive}, {"upper_inclusive", f.upper_inclusive}});
    });
  }
  void leaf(std::string_view name, const FilterEdgeWeightBounds& f) {
    wrap(name, "FilterEdgeWeightBounds", [&] {
      field("lower");
      opt_f32(f.lower);
      field("upper");
      opt_f32(f.upper);
    });
  }
  void leaf(std::string_view name, const FilterCreatedAtRange& f) {
    wrap(name, "FilterCreatedAtRange", [&] {
      field("lower");
      opt_i64(f.lower);
      field("upper");
      opt_i64(f.upper);
      selection_flags({{"lower_inclusive", f.lower_inclusive}, {"upper_inclusive", f.upper_inclusive}});
    });
  }
  void leaf(std::string_view name, const FilterValidAt& f) {
    wrap(name, "FilterValidAt", [&] {
      field("at");
      out_ += std::to_string(f.at);
    });
  }

  // Writes name(Type { fields }), e.g. KeyEquals(FilterKeyEquals { key: "k" }).
  template <class F>
  void wrap(std::string_view name, std::string_view type, F fields) {
    out_ += name;
    out_.push_back('(');
    open(type);
    fields();
    close();
    out_.push_back(')');
  }

  // The active alternative's index picks its name from names, so names must list the variant's
  // alternatives in order. And and Or write their children as a list, e.g. And([KeyEquals(...),
  // KeyEquals(...)]); Not writes its child, or empty parentheses if there is none. Children
  // recurse through self_fn at level + 1, so the caller's depth check applies to each level.
  template <class Filter>
  void combinator(const Filter& f, std::size_t level, auto& self_fn, std::span<const std::string_view> names) {
    using V = typename Filter::Variant;
    const std::size_t i = f.node.index();
    std::visit(
        [&](const auto& alt) {
          using T = std::decay_t<decltype(alt)>;
          if constexpr (std::is_same_v<T, FilterAnd<Filter>> || std::is_same_v<T, FilterOr<Filter>>) {
            out_ += names[i];
            out_.push_back('(');
            list(alt.children, [&](const Filter& c) { self_fn(c, level + 1); });
            out_.push_back(')');
          } else if constexpr (std::is_same_v<T, FilterNot<Filter>>) {
            out_ += names[i];
            out_.push_back('(');
            if (alt.child) self_fn(*alt.child, level + 1);
            out_.push_back(')');
          } else {
            leaf(names[i], alt);
          }
        },
        static_cast<const V&>(f.node));
  }

  void node_filter(const NodeFilter& f, std::size_t level) {
    if (level > kGraphMaxNesting) {
      out_ += "...";
      return;
    }
    // Fourteen names, one per NodeFilter alternative in variant order; adding or moving an
    // alternative needs the same change here.
    static constexpr std::string_view kNames[] = {
        "IdRange",        "KeyEquals",   "KeyIn",          "PropertyEquals", "PropertyIn", "PropertyRange", "PropertyExists",
        "PropertyMissing", "UpdatedAtRange", "WeightRange", "CreatedAtRange", "And",        "Or",            "Not"};
    auto self = [this](const NodeFilter& c, std::size_t l) { node_filter(c, l); };
    combinator(f, level, self, kNames);
  }

  void edge_filter(const EdgeFilter& f, std::size_t level) {
    if (level > kGraphMaxNesting) {
      out_ += "...";
      return;
    }
    // Fifteen names, one per EdgeFilter alternative in variant order.
    static constexpr std::string_view kNames[] = {
        "IdRange",     "PropertyEquals", "PropertyIn",     "PropertyRange", "PropertyExists",
        "PropertyMissing", "WeightRange", "UpdatedAtRange", "CreatedAtRange", "ValidAt",
        "ValidFromRange", "ValidToRange", "And",            "Or",            "Not"};
    auto self = [this](const EdgeFilter& c, std::size_t l) { edge_filter(c, l); };
    combinator(f, level, self, kNames);
  }

  void options(const GraphPipelineOptions& o) {
    open("GraphPipelineOptions");
    field("allow_full_scan");
    boolean(o.allow_full_scan);
    // The limits are written as decimal fields in this fixed order, between allow_full_scan and
    // include_plan.
    for (const auto& [name, value] : {std::pair<std::string_view, std::uint64_t>{"max_rows", o.max_rows},
                                      {"max_pipeline_rows", o.max_pipeline_rows},
                                      {"max_groups", o.max_groups},
                                      {"max_collect_items", o.max_collect_items},
                                      {"max_union_branches", o.max_union_branches},
                                      {"max_subquery_invocations", o.max_subquery_invocations},
                                      {"max_subquery_depth", o.max_subquery_depth},
                                      {"max_shortest_path_pairs", o.max_shortest_path_pairs},
                                      {"max_intermediate_bindings", o.max_intermediate_bindings},
                                      {"max_frontier", o.max_frontier},
                                      {"max_path_hops", o.max_path_hops},
                                      {"max_paths_per_start", o.max_paths_per_start},
                                      {"max_order_materialization", o.max_order_materialization},
                                      {"max_skip", o.max_skip},
                                      {"max_cursor_bytes", o.max_cursor_bytes},
                                      {"max_query_bytes", o.max_query_bytes},
                                      {"max_param_bytes", o.max_param_bytes},
                                      {"max_ast_depth", o.max_ast_depth},
                                      {"max_literal_items", o.max_literal_items}}) {
      field(name);
      out_ += std::to_string(value);
    }
    field("include_plan");
    boolean(o.include_plan);
    field("profile");
    boolean(o.profile);
    close();
  }

  // Borrowed output that all nested Writers and the expression writer append to.
  std::string& out_;
  // Request nesting depth, raised by one for each union branch and CALL subquery.
  std::size_t depth_;
  // One first-field flag per open record, innermost at the back.
  std::vector<bool> first_;
};

// Writes its braces directly instead of using open and close, so it needs no Writer state of its
// own. The inner query is written at the same depth, so its own limit check sees the value already
// checked here.
void write_subquery(std::string& out, const GraphSubqueryStage& body, std::size_t depth) {
  if (depth > kGraphMaxNesting) {
    out += "...";
    return;
  }
  out += "GraphSubqueryStage { query: ";
  Writer(out, depth).query(body.query);
  out += ", import_aliases: [";
  for (std::size_t i = 0; i < body.import_aliases.size(); ++i) {
    if (i) out += ", ";
    append_debug_quoted(out, body.import_aliases[i]);
  }
  out += "] }";
}

}  // namespace

// Each entry point starts at depth 0 with a fresh string.
std::string graph_pipeline_query_debug(const GraphPipelineQuery& query) {
  std::string out;
  Writer(out, 0).query(query);
  return out;
}

std::string graph_pipeline_stage_debug(const GraphPipelineStage& stage) {
  std::string out;
  Writer(out, 0).stage(stage);
  return out;
}

std::string graph_pipeline_expr_debug(const GraphExpr& expr) {
  std::string out;
  Writer(out, 0).expr(expr);
  return out;
}

}  // namespace velvaroot
