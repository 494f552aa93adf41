/*
 * Renders a parsed GraphRowQuery as line-oriented text that tests can compare word for word.
 * graph_request_debug writes its lines in a fixed order: options, page, output, at_epoch, one line
 * per param, one line per node pattern, then the pattern pieces, the where clause, the return
 * items and the order items. Small helpers turn booleans, enums and optional strings into fixed
 * words, and write_pieces recurses into optional groups, indenting each nesting level by two more
 * spaces. Expressions appear through graph_expr_debug, while pattern filters show only whether one
 * is present.
 */
#include "graph_request_probe.hpp"

#include <fmt/core.h>
#include <fmt/format.h>

#include <string_view>
#include <variant>

namespace velvaroot::py {

namespace {

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

// The switch has no default, so a value outside the three listed enumerators falls through to "?"
// rather than printing nothing.
std::string_view direction_text(Direction d) {
  switch (d) {
    case Direction::Outgoing:
      return "out";
    case Direction::Incoming:
      return "in";
    case Direction::Both:
      return "both";
  }
  return "?";
}

// "all" is tested before the key list, so a selection of all keys never prints as a list. Keys are
// joined with commas and no spaces, so keys a and b print as "[a,b]".
std::string props_text(const PropertySelection& props) {
  if (props.is_all()) return "all";
  if (const std::vector<std::string>* keys = props.key_list()) return fmt::format("[{}]", fmt::join(*keys, ","));
  return "none";
}

std::string_view vectors_text(GraphVectorSelection v) {
  switch (v) {
    case GraphVectorSelection::None:
      return "none";
    case GraphVectorSelection::Dense:
      return "dense";
    case GraphVectorSelection::Sparse:
      return "sparse";
    case GraphVectorSelection::Both:
      return "both";
  }
  return "?";
}

std::string node_selection(const GraphSelectedNodeProjection& s) {
  return fmt::format("node(id={} labels={} key={} props={} weight={} created_at={} updated_at={} vectors={})",
                     bool_text(s.id), bool_text(s.labels), bool_text(s.key), props_text(s.props),
                     bool_text(s.weight), bool_text(s.created_at), bool_text(s.updated_at), vectors_text(s.vectors));
}

std::string edge_selection(const GraphSelectedEdgeProjection& s) {
  return fmt::format(
      "edge(id={} from={} to={} label={} props={} weight={} created_at={} updated_at={} valid_from={} valid_to={})",
      bool_text(s.id), bool_text(s.from), bool_text(s.to), bool_text(s.label), props_text(s.props),
      bool_text(s.weight), bool_text(s.created_at), bool_text(s.updated_at), bool_text(s.valid_from),
      bool_text(s.valid_to));
}

// Variant alternatives are tested in order: auto, id-only, element detail. Anything else is taken
// to be a selected projection, which is itself a node, edge or path selection.
std::string projection_text(const GraphOutputProjection& p) {
  if (std::holds_alternative<GraphOutputAuto>(p)) return "auto";
  if (std::holds_alternative<GraphOutputIdOnly>(p)) return "id_only";
  if (const GraphElementDetail* d = std::get_if<GraphElementDetail>(&p)) {
    switch (*d) {
      case GraphElementDetail::IdOnly:
        return "element(id_only)";
      case GraphElementDetail::Compact:
        return "element(compact)";
      case GraphElementDetail::Full:
        return "element(full)";
    }
  }
  const GraphSelectedProjection& s = std::get<GraphSelectedProjection>(p);
  if (const auto* n = std::get_if<GraphSelectedNodeProjection>(&s)) return "selected " + node_selection(*n);
  if (const auto* e = std::get_if<GraphSelectedEdgeProjection>(&s)) return "selected " + edge_selection(*e);
  const auto& path = std::get<GraphSelectedPathProjection>(s);
  // A path projection's node and edge selections are optional, and each prints "none" when absent.
  return fmt::format("selected path(node_ids={} edge_ids={} nodes={} edges={})", bool_text(path.node_ids),
                     bool_text(path.edge_ids), path.nodes ? node_selection(*path.nodes) : "none",
                     path.edges ? edge_selection(*path.edges) : "none");
}

std::string opt_text(const std::optional<std::string>& s) { return s ? *s : "none"; }

// Each piece is handled as an edge, a variable-length pattern or an optional group, tested in that
// order. indent counts nesting levels at two spaces each, so indent 1 gives a two-space pad.
void write_pieces(std::string& out, const std::vector<GraphPatternPiece>& pieces, int indent) {
  const std::string pad(static_cast<std::size_t>(indent) * 2, ' ');
  for (const GraphPatternPiece& piece : pieces) {
    if (const GraphEdgePattern* e = piece.edge()) {
      out += fmt::format("{}edge alias={} from={} to={} direction={} labels=[{}] filter={}\n", pad,
                         opt_text(e->alias), e->from_alias, e->to_alias, direction_text(e->direction),
                         fmt::join(e->label_filter, ","), bool_text(e->filter.has_value()));
    } else if (const GraphVariableLengthPattern* v = piece.variable_length()) {
      // Hop bounds print as min..max, so min_hops 1 and max_hops 3 give "hops=1..3". Path and edge
      // aliases print "none" when unset.
      out += fmt::format(
          "{}variable_length path={} edge={} from={} to={} direction={} labels=[{}] filter={} hops={}..{}\n", pad,
          opt_text(v->path_alias), opt_text(v->edge_alias), v->from_alias, v->to_alias, direction_text(v->direction),
          fmt::join(v->label_filter, ","), bool_text(v->filter.has_value()), v->min_hops, v->max_hops);
    } else {
      // The group line gives the count of its direct pieces only. Those pieces then follow on
      // their own lines at indent + 1, so nested groups show as deeper indentation.
      const GraphOptionalGroup& g = *piece.optional();
      out += fmt::format("{}optional pieces={} where={}\n", pad, g.pieces.size(),
                         g.where_ ? graph_expr_debug(*g.where_) : "none");
      write_pieces(out, g.pieces, indent + 1);
    }
  }
}

}  // namespace

// The options line lists every limit on one line, so a test can check all of them with a single
// comparison.
std::string graph_request_debug(const GraphRowQuery& q) {
  std::string out;
  const GraphRowOptions& o = q.options;
  out += fmt::format(
      "options allow_full_scan={} max_intermediate_bindings={} max_frontier={} max_path_hops={} "
      "max_paths_per_start={} max_page_limit={} max_order_materialization={} max_cursor_bytes={} "
      "max_query_bytes={} include_plan={} profile={}\n",
      bool_text(o.allow_full_scan), o.max_intermediate_bindings, o.max_frontier, o.max_path_hops,
      o.max_paths_per_start, o.max_page_limit, o.max_order_materialization, o.max_cursor_bytes, o.max_query_bytes,
      bool_text(o.include_plan), bool_text(o.profile));
  // The raw limit and the effective limit are printed side by side. The effective limit comes from
  // graph_page_effective_limit using both the page and the options, so a test can see how a
  // missing or large limit is resolved.
  out += fmt::format("page skip={} limit={} effective_limit={} cursor={}\n", q.page.skip,
                     q.page.limit ? fmt::format("{}", *q.page.limit) : "none", graph_page_effective_limit(q.page, o),
                     opt_text(q.page.cursor));
  out += "output " + q.output.debug_repr() + "\n";
  out += fmt::format("at_epoch {}\n", q.at_epoch ? fmt::format("{}", *q.at_epoch) : "none");
  // Params appear in the map's own iteration order, one line each, with the value's debug_repr.
  for (const auto& [name, value] : q.params) out += fmt::format("param {}={}\n", name, value.debug_repr());
  for (const GraphNodePattern& n : q.nodes) {
    std::string labels = "none";
    // Only the All mode prints "all"; every other mode prints "any". For example, mode All with
    // labels A and B gives "all[A,B]". A node with no label filter prints "none".
    if (n.label_filter) {
      labels = fmt::format("{}[{}]", n.label_filter->mode == LabelFilterMode::All ? "all" : "any",
                           fmt::join(n.label_filter->labels, ","));
    }
    std::vector<std::string> keys;
    // Key lookups are shown as label:key, for example "Person:alice".
    for (const NodeKeyQuery& k : n.keys) keys.push_back(k.label + ":" + k.key);
    out += fmt::format("node {} labels={} ids=[{}] keys=[{}] filter={}\n", n.alias, labels, fmt::join(n.ids, ","),
                       fmt::join(keys, ","), bool_text(n.filter.has_value()));
  }
  write_pieces(out, q.pieces, 0);
  out += fmt::format("where {}\n", q.where_ ? graph_expr_debug(*q.where_) : "none");
  // An absent return list prints "return none", while a present but empty one prints "return 0
  // items", so tests can tell the two apart.
  if (!q.return_items) {
    out += "return none\n";
  } else {
    out += fmt::format("return {} items\n", q.return_items->size());
    for (const GraphProjectItem& item : *q.return_items) {
      out += fmt::format("  {} as {} projection {}\n", graph_expr_debug(item.expr), opt_text(item.alias),
                         projection_text(item.projection));
    }
  }
  // Any direction other than Asc prints "desc".
  for (const GraphOrderItem& item : q.order_by) {
    out += fmt::format("order {} {}\n", graph_expr_debug(item.expr),
                       item.direction == GraphOrderDirection::Asc ? "asc" : "desc");
  }
  return out;
}

}  // namespace velvaroot::py
