#include "requests/request_graph_pipeline.hpp"

#include <fmt/core.h>

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "requests/graph_expr_dicts.hpp"
#include "core/py_convert.hpp"
#include "requests/request_dict.hpp"
#include "requests/request_graph_rows.hpp"

namespace velvaroot::py {

namespace {

PyResult<bool> flag(PyObject* dict, std::string_view key) {
  PyResult<std::optional<bool>> v = get_optional_bool_field(dict, key);
  if (!v) return py_fail(std::move(v.error()));
  return v->value_or(false);
}

PyResult<std::shared_ptr<const GraphSubqueryStage>> read_exists_body(PyObject* body, const std::string& label,
                                                                      std::size_t depth) {
  PyResult<GraphSubqueryStage> stage = parse_subquery_stage(body, label, depth);
  if (!stage) return py_fail(std::move(stage.error()));
  return std::make_shared<const GraphSubqueryStage>(std::move(*stage));
}

PyResult<GraphExpr> expression(PyObject* value, const std::string& label, std::size_t depth) {
  return parse_expression(value, label, &read_exists_body, depth);
}

// An optional expression under `key`, labelled "{label} {key}".
PyResult<std::optional<GraphExpr>> optional_expression(PyObject* dict, std::string_view key, const std::string& label,
                                                       std::size_t depth) {
  PyResult<OwnedRef> held = get_optional_field(dict, key);
  if (!held) return py_fail(std::move(held.error()));
  if (!*held) return std::optional<GraphExpr>{};
  PyResult<GraphExpr> e = expression(held->get(), fmt::format("{} {}", label, key), depth);
  if (!e) return py_fail(std::move(e.error()));
  return std::optional<GraphExpr>(std::move(*e));
}

PyStatus check_depth(const std::string& label, std::size_t depth) {
  if (depth <= kGraphMaxNesting) return {};
  return py_fail(lazy_value_error(fmt::format("{} nesting exceeds {} levels", label, kGraphMaxNesting)));
}

PyResult<GraphPipelineOptions> parse_options(PyObject* dict) {
  GraphPipelineOptions out;
  PyResult<OwnedRef> held = get_optional_field(dict, "options");
  if (!held) return py_fail(std::move(held.error()));
  if (!*held) return out;
  PyObject* options = held->get();
  if (PyStatus ok = require_dict(options); !ok) return py_fail(std::move(ok.error()));
  auto read_flag = [&](std::string_view key, bool& target) -> PyStatus {
    PyResult<bool> v = flag(options, key);
    if (!v) return py_fail(std::move(v.error()));
    target = *v;
    return {};
  };
  auto count = [&](std::string_view key, std::uint64_t& target) -> PyStatus {
    PyResult<std::optional<std::uint64_t>> v = get_optional_strict_u64_field(options, key, key);
    if (!v) return py_fail(std::move(v.error()));
    if (*v) target = **v;
    return {};
  };
  if (PyStatus ok = read_flag("allow_full_scan", out.allow_full_scan); !ok) return py_fail(std::move(ok.error()));
  for (auto [key, target] : {std::pair<std::string_view, std::uint64_t*>{"max_rows", &out.max_rows},
                             {"max_pipeline_rows", &out.max_pipeline_rows},
                             {"max_groups", &out.max_groups},
                             {"max_collect_items", &out.max_collect_items},
                             {"max_union_branches", &out.max_union_branches},
                             {"max_subquery_invocations", &out.max_subquery_invocations},
                             {"max_subquery_depth", &out.max_subquery_depth},
                             {"max_shortest_path_pairs", &out.max_shortest_path_pairs},
                             {"max_intermediate_bindings", &out.max_intermediate_bindings},
                             {"max_frontier", &out.max_frontier}}) {
    if (PyStatus ok = count(key, *target); !ok) return py_fail(std::move(ok.error()));
  }
  PyResult<std::optional<std::uint8_t>> hops = get_optional_strict_u8_field(options, "max_path_hops", "max_path_hops");
  if (!hops) return py_fail(std::move(hops.error()));
  if (*hops) out.max_path_hops = **hops;
  for (auto [key, target] : {std::pair<std::string_view, std::uint64_t*>{"max_paths_per_start", &out.max_paths_per_start},
                             {"max_order_materialization", &out.max_order_materialization},
                             {"max_skip", &out.max_skip},
                             {"max_cursor_bytes", &out.max_cursor_bytes},
                             {"max_query_bytes", &out.max_query_bytes},
                             {"max_param_bytes", &out.max_param_bytes},
                             {"max_ast_depth", &out.max_ast_depth},
                             {"max_literal_items", &out.max_literal_items}}) {
    if (PyStatus ok = count(key, *target); !ok) return py_fail(std::move(ok.error()));
  }
  if (PyStatus ok = read_flag("include_plan", out.include_plan); !ok) return py_fail(std::move(ok.error()));
  if (PyStatus ok = read_flag("profile", out.profile); !ok) return py_fail(std::move(ok.error()));
  return out;
}

// An unsigned 64-bit integer through the interpreter's index protocol; bool is an integer here.
PyResult<std::uint64_t> index_u64(PyObject* value) {
  OwnedRef index = OwnedRef::steal(PyNumber_Index(value));
  if (!index) return py_fail(PendingException::fetch());
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) return py_fail(PendingException::fetch());
  return static_cast<std::uint64_t>(v);
}

// "TypeName: message" of an exception, for the union branch wrapping.
std::string exception_text(PendingException error) {
  std::move(error).restore();
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  OwnedRef type_ref = OwnedRef::steal(type);
  OwnedRef value_ref = OwnedRef::steal(value);
  OwnedRef traceback_ref = OwnedRef::steal(traceback);
  std::string name = "Exception";
  if (type_ref) {
    OwnedRef n = OwnedRef::steal(PyObject_GetAttrString(type_ref.get(), "__name__"));
    PyResult<std::string> text = n ? extract_request_string(n.get()) : PyResult<std::string>(py_fail(PendingException::fetch()));
    if (text) {
      name = std::move(*text);
    } else {
      discard_py_error(std::move(text.error()));
    }
  }
  OwnedRef str = OwnedRef::steal(value_ref ? PyObject_Str(value_ref.get()) : nullptr);
  if (str) {
    PyResult<std::string> text = extract_request_string(str.get());
    if (text) return name + ": " + *text;
    discard_py_error(std::move(text.error()));
  } else if (PyErr_Occurred() != nullptr) {
    discard_py_error(PendingException::fetch());
  }
  return name + ": <exception str() failed>";
}

}  // namespace

PyResult<GraphPipelineQuery> parse_graph_pipeline_request(PyObject* request, std::size_t depth) {
  PyResult<OwnedRef> dict = resolve_request_dict(request, "graph pipeline");
  if (!dict) return py_fail(std::move(dict.error()));
  return parse_graph_pipeline(dict->get(), depth);
}

PyResult<GraphPipelineQuery> parse_graph_pipeline(PyObject* dict, std::size_t depth) {
  if (PyStatus ok = check_depth("graph pipeline request", depth); !ok) return py_fail(std::move(ok.error()));
  GraphPipelineQuery query;
  PyResult<GraphPipelineOptions> options = parse_options(dict);
  if (!options) return py_fail(std::move(options.error()));
  query.options = *options;
  PyResult<std::optional<std::uint64_t>> skip = get_optional_strict_u64_field(dict, "skip", "graph pipeline skip");
  if (!skip) return py_fail(std::move(skip.error()));
  query.page.skip = skip->value_or(0);
  PyResult<std::optional<std::uint64_t>> limit = get_optional_strict_u64_field(dict, "limit", "graph pipeline limit");
  if (!limit) return py_fail(std::move(limit.error()));
  query.page.limit = limit->value_or(query.options.max_rows);
  PyResult<std::optional<std::string>> cursor = get_optional_string_field(dict, "cursor");
  if (!cursor) return py_fail(std::move(cursor.error()));
  query.page.cursor = std::move(*cursor);
  if (*query.page.limit == 0) return py_fail(lazy_value_error_static("graph pipeline limit must be > 0"));

  PyResult<OwnedRef> stages = get_optional_field(dict, "stages");
  if (!stages) return py_fail(std::move(stages.error()));
  if (!*stages) return py_fail(lazy_value_error_static("graph pipeline request requires stages"));
  PyStatus ok = for_each_list_item(stages->get(), [&](PyObject* item, std::size_t i) -> PyStatus {
    const std::string label = fmt::format("graph pipeline stages[{}]", i);
    if (PyStatus is_dict = require_dict(item); !is_dict) return is_dict;
    PyResult<std::string> kind = get_required_string_field(item, "kind");
    if (!kind) return py_fail(std::move(kind.error()));
    GraphPipelineStage stage;
    if (*kind == "match") {
      PyResult<GraphPipelineMatchStage> m = parse_match_stage(item, label, depth);
      if (!m) return py_fail(std::move(m.error()));
      stage.stage = std::move(*m);
    } else if (*kind == "project" || *kind == "with" || *kind == "return") {
      PyResult<GraphProjectStage> p = parse_project_stage(item, label, *kind, depth);
      if (!p) return py_fail(std::move(p.error()));
      stage.stage = std::move(*p);
    } else if (*kind == "shortest_path" || *kind == "shortestPath") {
      PyResult<GraphShortestPathStage> sp = parse_path_stage(item, label, depth);
      if (!sp) return py_fail(std::move(sp.error()));
      stage.stage = std::move(*sp);
    } else if (*kind == "call") {
      PyResult<GraphSubqueryStage> c = parse_subquery_stage(item, label, depth + 1);
      if (!c) return py_fail(std::move(c.error()));
      stage.stage = std::move(*c);
    } else if (*kind == "union") {
      PyResult<GraphUnionStage> u = parse_union_stage(item, label, depth);
      if (!u) return py_fail(std::move(u.error()));
      stage.stage = std::move(*u);
    } else {
      return py_fail(lazy_value_error(fmt::format(
          "{} kind must be 'match', 'project', 'with', 'return', 'shortest_path', 'call', or 'union', got '{}'", label,
          *kind)));
    }
    query.stages.push_back(std::move(stage));
    return {};
  });
  if (!ok) return py_fail(std::move(ok.error()));

  PyResult<GraphParamMap> params = parse_request_params(dict);
  if (!params) return py_fail(std::move(params.error()));
  query.params = std::move(*params);
  PyResult<std::optional<std::int64_t>> at_epoch = parse_at_epoch(dict, "graph pipeline at_epoch");
  if (!at_epoch) return py_fail(std::move(at_epoch.error()));
  query.at_epoch = *at_epoch;
  PyResult<GraphOutputOptions> output = parse_output_options(dict);
  if (!output) return py_fail(std::move(output.error()));
  query.output = *output;
  return query;
}

PyResult<GraphPipelineMatchStage> parse_match_stage(PyObject* dict, const std::string& label, std::size_t depth) {
  GraphPipelineMatchStage out;
  PyResult<OwnedRef> nodes = get_optional_field(dict, "nodes");
  if (!nodes) return py_fail(std::move(nodes.error()));
  if (*nodes) {
    PyStatus ok = for_each_list_item(nodes->get(), [&](PyObject* item, std::size_t i) -> PyStatus {
      if (PyStatus is_dict = require_dict(item); !is_dict) return is_dict;
      PyResult<GraphNodePattern> node = parse_node_pattern(item, fmt::format("{} nodes[{}]", label, i));
      if (!node) return py_fail(std::move(node.error()));
      out.nodes.push_back(std::move(*node));
      return {};
    });
    if (!ok) return py_fail(std::move(ok.error()));
  }
  PyResult<OwnedRef> pieces = get_optional_field(dict, "pieces");
  if (!pieces) return py_fail(std::move(pieces.error()));
  if (*pieces) {
    PyStatus ok = for_each_list_item(pieces->get(), [&](PyObject* item, std::size_t i) -> PyStatus {
      if (PyStatus is_dict = require_dict(item); !is_dict) return is_dict;
      PyResult<GraphPatternPiece> piece = parse_pattern_piece(item, fmt::format("{} pieces[{}]", label, i));
      if (!piece) return py_fail(std::move(piece.error()));
      out.pieces.push_back(std::move(*piece));
      return {};
    });
    if (!ok) return py_fail(std::move(ok.error()));
  }
  PyResult<bool> optional = flag(dict, "optional");
  if (!optional) return py_fail(std::move(optional.error()));
  out.optional = *optional;
  PyResult<std::optional<GraphExpr>> where = optional_expression(dict, "where", label, depth);
  if (!where) return py_fail(std::move(where.error()));
  out.where_ = std::move(*where);
  PyResult<std::optional<GraphExpr>> candidate = optional_expression(dict, "optional_candidate_where", label, depth);
  if (!candidate) return py_fail(std::move(candidate.error()));
  out.optional_candidate_where = std::move(*candidate);
  return out;
}

PyResult<GraphProjectStage> parse_project_stage(PyObject* dict, const std::string& label, std::string_view kind,
                                                std::size_t depth) {
  GraphProjectStage out;
  if (kind == "with") {
    out.kind = GraphProjectKind::With;
  } else if (kind == "project") {
    PyResult<OwnedRef> held = get_optional_field(dict, "project_kind");
    if (!held) return py_fail(std::move(held.error()));
    if (*held) {
      PyResult<std::string> text = extract_request_string(held->get());
      if (!text) return py_fail(std::move(text.error()));
      if (*text == "with") {
        out.kind = GraphProjectKind::With;
      } else if (*text != "return") {
        return py_fail(
            lazy_value_error(fmt::format("{} project_kind must be 'with' or 'return', got '{}'", label, *text)));
      }
    }
  }

  PyResult<OwnedRef> items = get_optional_field(dict, "items");
  if (!items) return py_fail(std::move(items.error()));
  if (*items && PyUnicode_Check(items->get())) {
    PyResult<std::string> text = extract_request_string(items->get());
    if (!text) return py_fail(std::move(text.error()));
    if (*text != "star" && *text != "*") {
      return py_fail(lazy_value_error(fmt::format("{} items string must be 'star' or '*'", label)));
    }
  } else if (*items) {
    std::vector<GraphProjectItem> list;
    PyStatus ok = for_each_list_item(items->get(), [&](PyObject* item, std::size_t i) -> PyStatus {
      const std::string item_label = fmt::format("{} items[{}]", label, i);
      if (PyStatus is_dict = require_dict(item); !is_dict) return is_dict;
      PyResult<OwnedRef> expr_obj = get_optional_field(item, "expr");
      if (!expr_obj) return py_fail(std::move(expr_obj.error()));
      if (!*expr_obj) return py_fail(lazy_value_error(fmt::format("{} requires expr", item_label)));
      PyResult<GraphExpr> expr = expression(expr_obj->get(), item_label + " expr", depth);
      if (!expr) return py_fail(std::move(expr.error()));
      PyResult<std::optional<std::string>> alias = parse_item_alias(item, item_label);
      if (!alias) return py_fail(std::move(alias.error()));
      PyResult<GraphOutputProjection> projection = parse_projection(item, item_label);
      if (!projection) return py_fail(std::move(projection.error()));
      list.push_back(GraphProjectItem{std::move(*expr), std::move(*alias), std::move(*projection)});
      return {};
    });
    if (!ok) return py_fail(std::move(ok.error()));
    out.items = std::move(list);
  }

  PyResult<bool> distinct = flag(dict, "distinct");
  if (!distinct) return py_fail(std::move(distinct.error()));
  out.distinct = *distinct;
  PyResult<std::optional<GraphExpr>> where = optional_expression(dict, "where", label, depth);
  if (!where) return py_fail(std::move(where.error()));
  out.where_ = std::move(*where);
  PyResult<std::vector<GraphOrderItem>> order = parse_order_by(dict);
  if (!order) return py_fail(std::move(order.error()));
  out.order_by = std::move(*order);
  PyResult<std::optional<GraphExpr>> skip = optional_expression(dict, "skip", label, depth);
  if (!skip) return py_fail(std::move(skip.error()));
  out.skip = std::move(*skip);
  PyResult<std::optional<GraphExpr>> limit = optional_expression(dict, "limit", label, depth);
  if (!limit) return py_fail(std::move(limit.error()));
  out.limit = std::move(*limit);
  return out;
}

PyResult<GraphShortestPathStage> parse_path_stage(PyObject* dict, const std::string& label, std::size_t depth) {
  GraphShortestPathStage out;
  PyResult<std::optional<std::string>> direction = get_optional_string_field(dict, "direction");
  if (!direction) return py_fail(std::move(direction.error()));
  if (*direction) {
    PyResult<Direction> d = parse_direction(**direction);
    if (!d) return py_fail(std::move(d.error()));
    out.direction = *d;
  }
  PyResult<std::optional<std::string>> mode = get_optional_string_field(dict, "mode");
  if (!mode) return py_fail(std::move(mode.error()));
  if (*mode) {
    if (**mode == "all") {
      out.mode = GraphShortestPathMode::All;
    } else if (**mode != "one") {
      return py_fail(lazy_value_error(fmt::format("{} mode must be 'one' or 'all', got '{}'", label, **mode)));
    }
  }
  PyResult<OwnedRef> cost = get_optional_field(dict, "max_cost");
  if (!cost) return py_fail(std::move(cost.error()));
  if (*cost) {
    const double v = PyFloat_AsDouble(cost->get());
    if (v == -1.0 && PyErr_Occurred() != nullptr) return py_fail(PendingException::fetch());
    if (!std::isfinite(v)) return py_fail(lazy_value_error(fmt::format("{} max_cost must be finite", label)));
    out.max_cost = v;
  }
  PyResult<bool> optional = flag(dict, "optional");
  if (!optional) return py_fail(std::move(optional.error()));
  out.optional = *optional;
  PyResult<std::string> alias = get_required_string_field(dict, "output_path_alias");
  if (!alias) return py_fail(std::move(alias.error()));
  out.output_path_alias = std::move(*alias);
  for (auto [key, target] : {std::pair<std::string_view, GraphShortestPathEndpoint*>{"from", &out.from}, {"to", &out.to}}) {
    PyResult<OwnedRef> held = get_optional_field(dict, key);
    if (!held) return py_fail(std::move(held.error()));
    if (!*held) return py_fail(lazy_value_error(fmt::format("{} requires {}", label, key)));
    PyResult<GraphShortestPathEndpoint> endpoint = parse_path_endpoint(held->get(), fmt::format("{} {}", label, key), depth);
    if (!endpoint) return py_fail(std::move(endpoint.error()));
    *target = std::move(*endpoint);
  }
  PyResult<std::optional<std::vector<std::string>>> labels = get_optional_string_list_field(dict, "edge_label_filter");
  if (!labels) return py_fail(std::move(labels.error()));
  if (*labels) out.edge_label_filter = std::move(**labels);
  for (auto [key, target] : {std::pair<std::string_view, std::uint8_t*>{"min_hops", &out.min_hops},
                             {"max_hops", &out.max_hops}}) {
    PyResult<std::optional<std::uint8_t>> hops = get_optional_strict_u8_field(dict, key, fmt::format("{} {}", label, key));
    if (!hops) return py_fail(std::move(hops.error()));
    if (!*hops) return py_fail(lazy_value_error(fmt::format("{} requires {}", label, key)));
    *target = **hops;
  }
  PyResult<std::optional<std::string>> weight = get_optional_string_field(dict, "weight_field");
  if (!weight) return py_fail(std::move(weight.error()));
  out.weight_field = std::move(*weight);
  PyResult<std::optional<std::uint64_t>> max_paths =
      get_optional_strict_u64_field(dict, "max_paths", fmt::format("{} max_paths", label));
  if (!max_paths) return py_fail(std::move(max_paths.error()));
  out.max_paths = *max_paths;
  return out;
}

PyResult<GraphShortestPathEndpoint> parse_path_endpoint(PyObject* value, const std::string& label, std::size_t depth) {
  if (PyUnicode_Check(value)) {
    PyResult<std::string> text = extract_request_string(value);
    if (text) return GraphShortestPathEndpoint{GraphEndpointAlias{std::move(*text)}};
    discard_py_error(std::move(text.error()));
  }
  if (PyIndex_Check(value)) {
    PyResult<std::uint64_t> id = index_u64(value);
    if (id) return GraphShortestPathEndpoint{GraphEndpointNodeId{*id}};
    discard_py_error(std::move(id.error()));
  }
  if (!PyDict_Check(value)) return py_fail(lazy_type_error(fmt::format("{} must be an endpoint", label)));
  static constexpr std::string_view kForms[] = {"alias", "node_id", "node_key", "expr"};
  PyResult<std::size_t> present = count_present_keys(value, kForms);
  if (!present) return py_fail(std::move(present.error()));
  if (*present != 1) {
    return py_fail(
        lazy_value_error(fmt::format("{} must contain exactly one of alias, node_id, node_key, or expr", label)));
  }
  PyResult<OwnedRef> alias = get_optional_field(value, "alias");
  if (!alias) return py_fail(std::move(alias.error()));
  if (*alias) {
    PyResult<std::string> text = extract_request_string(alias->get());
    if (!text) return py_fail(std::move(text.error()));
    return GraphShortestPathEndpoint{GraphEndpointAlias{std::move(*text)}};
  }
  PyResult<OwnedRef> node_id = get_optional_field(value, "node_id");
  if (!node_id) return py_fail(std::move(node_id.error()));
  if (*node_id) {
    PyResult<std::uint64_t> id = index_u64(node_id->get());
    if (!id) return py_fail(std::move(id.error()));
    return GraphShortestPathEndpoint{GraphEndpointNodeId{*id}};
  }
  PyResult<OwnedRef> node_key = get_optional_field(value, "node_key");
  if (!node_key) return py_fail(std::move(node_key.error()));
  if (*node_key) {
    if (PyStatus ok = require_dict(node_key->get()); !ok) return py_fail(std::move(ok.error()));
    PyResult<std::string> key_label = get_required_string_field(node_key->get(), "label");
    if (!key_label) return py_fail(std::move(key_label.error()));
    PyResult<std::string> key = get_required_string_field(node_key->get(), "key");
    if (!key) return py_fail(std::move(key.error()));
    return GraphShortestPathEndpoint{GraphEndpointNodeKey{std::move(*key_label), std::move(*key)}};
  }
  PyResult<OwnedRef> expr = get_optional_field(value, "expr");
  if (!expr) return py_fail(std::move(expr.error()));
  if (*expr) {
    PyResult<GraphExpr> e = expression(expr->get(), label + " expr", depth);
    if (!e) return py_fail(std::move(e.error()));
    return GraphShortestPathEndpoint{GraphEndpointExpr{std::move(*e)}};
  }
  return py_fail(lazy_value_error(fmt::format("{} requires expr", label)));
}

PyResult<GraphUnionStage> parse_union_stage(PyObject* dict, const std::string& label, std::size_t depth) {
  GraphUnionStage out;
  PyResult<OwnedRef> branches = get_optional_field(dict, "branches");
  if (!branches) return py_fail(std::move(branches.error()));
  if (!*branches) return py_fail(lazy_value_error(fmt::format("{} requires branches", label)));
  PyStatus ok = for_each_list_item(branches->get(), [&](PyObject* item, std::size_t i) -> PyStatus {
    PyResult<GraphPipelineQuery> branch = parse_graph_pipeline_request(item, depth + 1);
    if (!branch) {
      return py_fail(lazy_value_error(
          fmt::format("{} branches[{}]: {}", label, i, exception_text(std::move(branch.error())))));
    }
    out.branches.push_back(std::move(*branch));
    return {};
  });
  if (!ok) return py_fail(std::move(ok.error()));
  PyResult<bool> all = flag(dict, "all");
  if (!all) return py_fail(std::move(all.error()));
  out.all = *all;
  return out;
}

PyResult<GraphSubqueryStage> parse_subquery_stage(PyObject* dict, const std::string& label, std::size_t depth) {
  if (PyStatus ok = check_depth(label, depth); !ok) return py_fail(std::move(ok.error()));
  GraphSubqueryStage out;
  PyResult<OwnedRef> query = get_optional_field(dict, "query");
  if (!query) return py_fail(std::move(query.error()));
  if (!*query) return py_fail(lazy_value_error(fmt::format("{} requires query", label)));
  PyResult<GraphPipelineQuery> body = parse_graph_pipeline_request(query->get(), depth);
  if (!body) return py_fail(std::move(body.error()));
  out.query = std::move(*body);
  PyResult<std::optional<std::vector<std::string>>> imports = get_optional_string_list_field(dict, "import_aliases");
  if (!imports) return py_fail(std::move(imports.error()));
  if (*imports) out.import_aliases = std::move(**imports);
  return out;
}

}  // namespace velvaroot::py
