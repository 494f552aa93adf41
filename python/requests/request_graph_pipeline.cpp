/*
 * Builds a GraphPipelineQuery from a graph pipeline request dictionary. parse_graph_pipeline reads
 * the options, then the page (skip, limit, cursor), then each entry of stages, dispatching on its
 * kind to the match, project, shortest-path, call or union parser, and last of all params,
 * at_epoch and output through the shared graph-row readers. Call and union stages reparse a whole
 * pipeline request through parse_graph_pipeline_request, and expressions can reach
 * parse_subquery_stage through read_exists_body. The depth argument is therefore threaded through
 * every parser and checked against kGraphMaxNesting at each pipeline and subquery. Fields are read
 * in a fixed order and the first failure is returned, so that order decides which error the user
 * sees.
 */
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

// Absent or None reads as false; any other value must pass the request bool conversion.
PyResult<bool> flag(PyObject* dict, std::string_view key) {
  PyResult<std::optional<bool>> v = get_optional_bool_field(dict, key);
  VR_TRY(v);
  return v->value_or(false);
}

// The subquery reader handed to parse_expression. It parses a body with parse_subquery_stage at
// the depth it is given, so bodies inside expressions meet the same nesting check as call stages,
// and it shares the result as an immutable shared_ptr.
PyResult<std::shared_ptr<const GraphSubqueryStage>> read_exists_body(PyObject* body, const std::string& label,
                                                                      std::size_t depth) {
  PyResult<GraphSubqueryStage> stage = parse_subquery_stage(body, label, depth);
  VR_TRY(stage);
  return std::make_shared<const GraphSubqueryStage>(std::move(*stage));
}

// Every expression in this file goes through here, so all of them use read_exists_body for their
// subquery bodies.
PyResult<GraphExpr> expression(PyObject* value, const std::string& label, std::size_t depth) {
  return parse_expression(value, label, &read_exists_body, depth);
}

// An optional expression under `key`, labelled "{label} {key}".
PyResult<std::optional<GraphExpr>> optional_expression(PyObject* dict, std::string_view key, const std::string& label,
                                                       std::size_t depth) {
  // Absent or None gives nullopt without parsing; the label grows by the key, for example "graph
  // pipeline stages[0] where".
  PyResult<OwnedRef> held = get_optional_field(dict, key);
  VR_TRY(held);
  if (!*held) return std::optional<GraphExpr>{};
  PyResult<GraphExpr> e = expression(held->get(), fmt::format("{} {}", label, key), depth);
  VR_TRY(e);
  return std::optional<GraphExpr>(std::move(*e));
}

// A depth equal to kGraphMaxNesting is still accepted; one more is refused under the caller's
// label.
PyStatus check_depth(const std::string& label, std::size_t depth) {
  if (depth <= kGraphMaxNesting) return {};
  return py_fail(lazy_value_error(fmt::format("{} nesting exceeds {} levels", label, kGraphMaxNesting)));
}

// Reads the request's "options" dict into GraphPipelineOptions, and absent or None keeps every
// default. Only the keys listed below are read; other keys are not refused here. Counts use the
// strict unsigned field reader with the bare key as their context text, so a bad value's message
// starts with, say, "max_rows" and not with the pipeline label.
PyResult<GraphPipelineOptions> parse_options(PyObject* dict) {
  GraphPipelineOptions out;
  PyResult<OwnedRef> held = get_optional_field(dict, "options");
  VR_TRY(held);
  if (!*held) return out;
  PyObject* options = held->get();
  VR_TRY(require_dict(options));
  auto read_flag = [&](std::string_view key, bool& target) -> PyStatus {
    PyResult<bool> v = flag(options, key);
    VR_TRY(v);
    target = *v;
    return {};
  };
  auto count = [&](std::string_view key, std::uint64_t& target) -> PyStatus {
    PyResult<std::optional<std::uint64_t>> v = get_optional_strict_u64_field(options, key, key);
    VR_TRY(v);
    // An absent or None count leaves the default in place, so only a given value, 0 included,
    // overwrites it.
    if (*v) target = **v;
    return {};
  };
  VR_TRY(read_flag("allow_full_scan", out.allow_full_scan));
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
    VR_TRY(count(key, *target));
  }
  // max_path_hops is read as an unsigned 8-bit value between the two count loops, and that
  // position in the reading order decides which error comes first.
  PyResult<std::optional<std::uint8_t>> hops = get_optional_strict_u8_field(options, "max_path_hops", "max_path_hops");
  VR_TRY(hops);
  if (*hops) out.max_path_hops = **hops;
  for (auto [key, target] : {std::pair<std::string_view, std::uint64_t*>{"max_paths_per_start", &out.max_paths_per_start},
                             {"max_order_materialization", &out.max_order_materialization},
                             {"max_skip", &out.max_skip},
                             {"max_cursor_bytes", &out.max_cursor_bytes},
                             {"max_query_bytes", &out.max_query_bytes},
                             {"max_param_bytes", &out.max_param_bytes},
                             {"max_ast_depth", &out.max_ast_depth},
                             {"max_literal_items", &out.max_literal_items}}) {
    VR_TRY(count(key, *target));
  }
  VR_TRY(read_flag("include_plan", out.include_plan));
  VR_TRY(read_flag("profile", out.profile));
  return out;
}

// An unsigned 64-bit integer through the interpreter's index protocol; bool is an integer here.
PyResult<std::uint64_t> index_u64(PyObject* value) {
  // Unlike the strict conversions, bool passes here as 0 or 1. A negative or over-64-bit value
  // raises the interpreter's OverflowError, and a non-integer raises its TypeError.
  OwnedRef index = OwnedRef::steal(PyNumber_Index(value));
  if (!index) return py_fail(PendingException::fetch());
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) return py_fail(PendingException::fetch());
  return static_cast<std::uint64_t>(v);
}

// "TypeName: message" of an exception, for the union branch wrapping.
std::string exception_text(PendingException error) {
  // Restoring hands the exception back to the interpreter so it can be fetched and normalized into
  // an instance whose str() is meaningful. The exception is consumed, and every failure below is
  // discarded, so no error is left set on return.
  std::move(error).restore();
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  OwnedRef type_ref = OwnedRef::steal(type);
  OwnedRef value_ref = OwnedRef::steal(value);
  OwnedRef traceback_ref = OwnedRef::steal(traceback);
  // A type whose __name__ cannot be read or converted is named "Exception".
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
  // A ValueError carrying "graph pipeline limit must be > 0" gives "ValueError: graph pipeline
  // limit must be > 0". When str() fails, or its text cannot be converted, the type name is kept
  // with a fixed placeholder.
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

// Accepts a dict or an object with to_dict() through resolve_request_dict; the resolved dictionary
// is held while parse_graph_pipeline reads it.
PyResult<GraphPipelineQuery> parse_graph_pipeline_request(PyObject* request, std::size_t depth) {
  PyResult<OwnedRef> dict = resolve_request_dict(request, "graph pipeline");
  VR_TRY(dict);
  return parse_graph_pipeline(dict->get(), depth);
}

PyResult<GraphPipelineQuery> parse_graph_pipeline(PyObject* dict, std::size_t depth) {
  // The depth check comes before any field is read, so an over-deep branch or subquery body fails
  // with the "graph pipeline request nesting exceeds" message.
  VR_TRY(check_depth("graph pipeline request", depth));
  GraphPipelineQuery query;
  // Options are read first because the page limit defaults to options.max_rows.
  PyResult<GraphPipelineOptions> options = parse_options(dict);
  VR_TRY(options);
  query.options = *options;
  // skip defaults to 0.
  PyResult<std::optional<std::uint64_t>> skip = get_optional_strict_u64_field(dict, "skip", "graph pipeline skip");
  VR_TRY(skip);
  query.page.skip = skip->value_or(0);
  PyResult<std::optional<std::uint64_t>> limit = get_optional_strict_u64_field(dict, "limit", "graph pipeline limit");
  VR_TRY(limit);
  query.page.limit = limit->value_or(query.options.max_rows);
  PyResult<std::optional<std::string>> cursor = get_optional_string_field(dict, "cursor");
  VR_TRY(cursor);
  query.page.cursor = std::move(*cursor);
  // The zero check runs after the cursor is read, so a cursor of the wrong type is reported first.
  // Both a limit of 0 and a missing limit with max_rows 0 are refused.
  if (*query.page.limit == 0) return py_fail(lazy_value_error_static("graph pipeline limit must be > 0"));

  PyResult<OwnedRef> stages = get_optional_field(dict, "stages");
  VR_TRY(stages);
  // stages is required, and None counts as absent. Each stage must be a dict with a required
  // string kind.
  if (!*stages) return py_fail(lazy_value_error_static("graph pipeline request requires stages"));
  PyStatus ok = for_each_list_item(stages->get(), [&](PyObject* item, std::size_t i) -> PyStatus {
    // Each stage's label, such as "graph pipeline stages[2]", starts every message raised inside
    // that stage.
    const std::string label = fmt::format("graph pipeline stages[{}]", i);
    if (PyStatus is_dict = require_dict(item); !is_dict) return is_dict;
    PyResult<std::string> kind = get_required_string_field(item, "kind");
    VR_TRY(kind);
    GraphPipelineStage stage;
    if (*kind == "match") {
      PyResult<GraphPipelineMatchStage> m = parse_match_stage(item, label, depth);
      VR_TRY(m);
      stage.stage = std::move(*m);
    } else if (*kind == "project" || *kind == "with" || *kind == "return") {
      PyResult<GraphProjectStage> p = parse_project_stage(item, label, *kind, depth);
      VR_TRY(p);
      stage.stage = std::move(*p);
    } else if (*kind == "shortest_path" || *kind == "shortestPath") {
      PyResult<GraphShortestPathStage> sp = parse_path_stage(item, label, depth);
      VR_TRY(sp);
      stage.stage = std::move(*sp);
    } else if (*kind == "call") {
      // A call stage's subquery counts one nesting level deeper than its pipeline; match, project
      // and shortest-path stages stay at the pipeline's depth.
      PyResult<GraphSubqueryStage> c = parse_subquery_stage(item, label, depth + 1);
      VR_TRY(c);
      stage.stage = std::move(*c);
    } else if (*kind == "union") {
      // parse_union_stage adds the extra level itself, for each branch.
      PyResult<GraphUnionStage> u = parse_union_stage(item, label, depth);
      VR_TRY(u);
      stage.stage = std::move(*u);
    } else {
      return py_fail(lazy_value_error(fmt::format(
          "{} kind must be 'match', 'project', 'with', 'return', 'shortest_path', 'call', or 'union', got '{}'", label,
          *kind)));
    }
    query.stages.push_back(std::move(stage));
    return {};
  });
  VR_TRY(ok);

  // params, at_epoch and output are read only after every stage has parsed, so a stage error is
  // reported before any of theirs.
  PyResult<GraphParamMap> params = parse_request_params(dict);
  VR_TRY(params);
  query.params = std::move(*params);
  PyResult<std::optional<std::int64_t>> at_epoch = parse_at_epoch(dict, "graph pipeline at_epoch");
  VR_TRY(at_epoch);
  query.at_epoch = *at_epoch;
  PyResult<GraphOutputOptions> output = parse_output_options(dict);
  VR_TRY(output);
  query.output = *output;
  return query;
}

// nodes and pieces are optional lists whose entries must be dicts, and each entry's label carries
// its index, as in "graph pipeline stages[0] nodes[1]". Absent fields leave the stage's defaults.
PyResult<GraphPipelineMatchStage> parse_match_stage(PyObject* dict, const std::string& label, std::size_t depth) {
  GraphPipelineMatchStage out;
  PyResult<OwnedRef> nodes = get_optional_field(dict, "nodes");
  VR_TRY(nodes);
  if (*nodes) {
    PyStatus ok = for_each_list_item(nodes->get(), [&](PyObject* item, std::size_t i) -> PyStatus {
      if (PyStatus is_dict = require_dict(item); !is_dict) return is_dict;
      PyResult<GraphNodePattern> node = parse_node_pattern(item, fmt::format("{} nodes[{}]", label, i));
      VR_TRY(node);
      out.nodes.push_back(std::move(*node));
      return {};
    });
    VR_TRY(ok);
  }
  PyResult<OwnedRef> pieces = get_optional_field(dict, "pieces");
  VR_TRY(pieces);
  if (*pieces) {
    PyStatus ok = for_each_list_item(pieces->get(), [&](PyObject* item, std::size_t i) -> PyStatus {
      if (PyStatus is_dict = require_dict(item); !is_dict) return is_dict;
      PyResult<GraphPatternPiece> piece = parse_pattern_piece(item, fmt::format("{} pieces[{}]", label, i));
      VR_TRY(piece);
      out.pieces.push_back(std::move(*piece));
      return {};
    });
    VR_TRY(ok);
  }
  // The two filters are expressions labelled "{label} where" and "{label}
  // optional_candidate_where", parsed at the stage's depth.
  PyResult<bool> optional = flag(dict, "optional");
  VR_TRY(optional);
  out.optional = *optional;
  PyResult<std::optional<GraphExpr>> where = optional_expression(dict, "where", label, depth);
  VR_TRY(where);
  out.where_ = std::move(*where);
  PyResult<std::optional<GraphExpr>> candidate = optional_expression(dict, "optional_candidate_where", label, depth);
  VR_TRY(candidate);
  out.optional_candidate_where = std::move(*candidate);
  return out;
}

// Reads one projection stage: its kind, then its items, then distinct, where, order_by, skip and
// limit, in that order.
PyResult<GraphProjectStage> parse_project_stage(PyObject* dict, const std::string& label, std::string_view kind,
                                                std::size_t depth) {
  GraphProjectStage out;
  // "with" fixes the kind. "project" takes it from project_kind, where "return" or an absent or
  // None value leaves the stage's default kind. A "return" stage never reads project_kind and
  // keeps the default as well.
  if (kind == "with") {
    out.kind = GraphProjectKind::With;
  } else if (kind == "project") {
    PyResult<OwnedRef> held = get_optional_field(dict, "project_kind");
    VR_TRY(held);
    if (*held) {
      PyResult<std::string> text = extract_request_string(held->get());
      VR_TRY(text);
      if (*text == "with") {
        out.kind = GraphProjectKind::With;
      } else if (*text != "return") {
        return py_fail(
            lazy_value_error(fmt::format("{} project_kind must be 'with' or 'return', got '{}'", label, *text)));
      }
    }
  }

  PyResult<OwnedRef> items = get_optional_field(dict, "items");
  VR_TRY(items);
  // A str items must be "star" or "*" and leaves out.items as it was, just as an absent items
  // does; only a list fills out.items, and any other type goes to the list reader.
  if (*items && PyUnicode_Check(items->get())) {
    PyResult<std::string> text = extract_request_string(items->get());
    VR_TRY(text);
    if (*text != "star" && *text != "*") {
      return py_fail(lazy_value_error(fmt::format("{} items string must be 'star' or '*'", label)));
    }
  } else if (*items) {
    // Items collect into a local vector and reach out.items only once every entry has parsed.
    std::vector<GraphProjectItem> list;
    PyStatus ok = for_each_list_item(items->get(), [&](PyObject* item, std::size_t i) -> PyStatus {
      const std::string item_label = fmt::format("{} items[{}]", label, i);
      if (PyStatus is_dict = require_dict(item); !is_dict) return is_dict;
      PyResult<OwnedRef> expr_obj = get_optional_field(item, "expr");
      VR_TRY(expr_obj);
      // expr is required for each item, with None counting as missing. alias and projection are
      // read through parse_item_alias and parse_projection with the item's label, after the
      // expression.
      if (!*expr_obj) return py_fail(lazy_value_error(fmt::format("{} requires expr", item_label)));
      PyResult<GraphExpr> expr = expression(expr_obj->get(), item_label + " expr", depth);
      VR_TRY(expr);
      PyResult<std::optional<std::string>> alias = parse_item_alias(item, item_label);
      VR_TRY(alias);
      PyResult<GraphOutputProjection> projection = parse_projection(item, item_label);
      VR_TRY(projection);
      list.push_back(GraphProjectItem{std::move(*expr), std::move(*alias), std::move(*projection)});
      return {};
    });
    VR_TRY(ok);
    out.items = std::move(list);
  }

  PyResult<bool> distinct = flag(dict, "distinct");
  VR_TRY(distinct);
  out.distinct = *distinct;
  PyResult<std::optional<GraphExpr>> where = optional_expression(dict, "where", label, depth);
  VR_TRY(where);
  out.where_ = std::move(*where);
  PyResult<std::vector<GraphOrderItem>> order = parse_order_by(dict);
  VR_TRY(order);
  out.order_by = std::move(*order);
  // Here skip and limit are expressions, unlike the request-level skip and limit, which are strict
  // unsigned integers.
  PyResult<std::optional<GraphExpr>> skip = optional_expression(dict, "skip", label, depth);
  VR_TRY(skip);
  out.skip = std::move(*skip);
  PyResult<std::optional<GraphExpr>> limit = optional_expression(dict, "limit", label, depth);
  VR_TRY(limit);
  out.limit = std::move(*limit);
  return out;
}

// Reads a shortest-path stage. direction, mode, weight_field, edge_label_filter and max_paths are
// optional; output_path_alias, from, to, min_hops and max_hops are required, with None treated as
// missing.
PyResult<GraphShortestPathStage> parse_path_stage(PyObject* dict, const std::string& label, std::size_t depth) {
  GraphShortestPathStage out;
  PyResult<std::optional<std::string>> direction = get_optional_string_field(dict, "direction");
  VR_TRY(direction);
  if (*direction) {
    PyResult<Direction> d = parse_direction(**direction);
    VR_TRY(d);
    out.direction = *d;
  }
  PyResult<std::optional<std::string>> mode = get_optional_string_field(dict, "mode");
  VR_TRY(mode);
  if (*mode) {
    // "one" and an absent mode leave the default mode; only "all" changes it.
    if (**mode == "all") {
      out.mode = GraphShortestPathMode::All;
    } else if (**mode != "one") {
      return py_fail(lazy_value_error(fmt::format("{} mode must be 'one' or 'all', got '{}'", label, **mode)));
    }
  }
  PyResult<OwnedRef> cost = get_optional_field(dict, "max_cost");
  VR_TRY(cost);
  if (*cost) {
    // max_cost takes whatever PyFloat_AsDouble takes: floats, ints, bools and objects with
    // __float__ or __index__. 10**400 raises the interpreter's OverflowError, and NaN or an
    // infinity is refused on the next line.
    const double v = PyFloat_AsDouble(cost->get());
    if (v == -1.0 && PyErr_Occurred() != nullptr) return py_fail(PendingException::fetch());
    if (!std::isfinite(v)) return py_fail(lazy_value_error(fmt::format("{} max_cost must be finite", label)));
    out.max_cost = v;
  }
  PyResult<bool> optional = flag(dict, "optional");
  VR_TRY(optional);
  out.optional = *optional;
  PyResult<std::string> alias = get_required_string_field(dict, "output_path_alias");
  VR_TRY(alias);
  out.output_path_alias = std::move(*alias);
  // from is parsed before to; each endpoint is labelled "{label} from" or "{label} to" and parsed
  // at the stage's depth.
  for (auto [key, target] : {std::pair<std::string_view, GraphShortestPathEndpoint*>{"from", &out.from}, {"to", &out.to}}) {
    PyResult<OwnedRef> held = get_optional_field(dict, key);
    VR_TRY(held);
    if (!*held) return py_fail(lazy_value_error(fmt::format("{} requires {}", label, key)));
    PyResult<GraphShortestPathEndpoint> endpoint = parse_path_endpoint(held->get(), fmt::format("{} {}", label, key), depth);
    VR_TRY(endpoint);
    *target = std::move(*endpoint);
  }
  PyResult<std::optional<std::vector<std::string>>> labels = get_optional_string_list_field(dict, "edge_label_filter");
  VR_TRY(labels);
  if (*labels) out.edge_label_filter = std::move(**labels);
  for (auto [key, target] : {std::pair<std::string_view, std::uint8_t*>{"min_hops", &out.min_hops},
                             {"max_hops", &out.max_hops}}) {
    // Both hop bounds are required and read with the strict 8-bit reader, each under its own
    // labelled context; no ordering between min_hops and max_hops is checked here.
    PyResult<std::optional<std::uint8_t>> hops = get_optional_strict_u8_field(dict, key, fmt::format("{} {}", label, key));
    VR_TRY(hops);
    if (!*hops) return py_fail(lazy_value_error(fmt::format("{} requires {}", label, key)));
    *target = **hops;
  }
  PyResult<std::optional<std::string>> weight = get_optional_string_field(dict, "weight_field");
  VR_TRY(weight);
  out.weight_field = std::move(*weight);
  // max_paths stays nullopt when it is absent or None.
  PyResult<std::optional<std::uint64_t>> max_paths =
      get_optional_strict_u64_field(dict, "max_paths", fmt::format("{} max_paths", label));
  VR_TRY(max_paths);
  out.max_paths = *max_paths;
  return out;
}

// A str is taken as an alias and an integer-like value as a node id. If either conversion fails,
// for instance -1 or 2**64 as an id, its error is dropped; because the value is not a dict, the
// TypeError "{label} must be an endpoint" is raised instead.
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
  // count_present_keys counts a key even when its value is None, so {"alias": None} passes the
  // exactly-one check; every getter below then treats None as absent, and the lookup ends at the
  // final "requires expr" error.
  PyResult<std::size_t> present = count_present_keys(value, kForms);
  VR_TRY(present);
  if (*present != 1) {
    return py_fail(
        lazy_value_error(fmt::format("{} must contain exactly one of alias, node_id, node_key, or expr", label)));
  }
  PyResult<OwnedRef> alias = get_optional_field(value, "alias");
  VR_TRY(alias);
  if (*alias) {
    PyResult<std::string> text = extract_request_string(alias->get());
    VR_TRY(text);
    return GraphShortestPathEndpoint{GraphEndpointAlias{std::move(*text)}};
  }
  PyResult<OwnedRef> node_id = get_optional_field(value, "node_id");
  VR_TRY(node_id);
  // Inside the dict form, a failing node_id conversion is passed on and not replaced.
  if (*node_id) {
    PyResult<std::uint64_t> id = index_u64(node_id->get());
    VR_TRY(id);
    return GraphShortestPathEndpoint{GraphEndpointNodeId{*id}};
  }
  PyResult<OwnedRef> node_key = get_optional_field(value, "node_key");
  VR_TRY(node_key);
  if (*node_key) {
    // node_key must be a dict holding the string fields label and key, both required.
    VR_TRY(require_dict(node_key->get()));
    PyResult<std::string> key_label = get_required_string_field(node_key->get(), "label");
    VR_TRY(key_label);
    PyResult<std::string> key = get_required_string_field(node_key->get(), "key");
    VR_TRY(key);
    return GraphShortestPathEndpoint{GraphEndpointNodeKey{std::move(*key_label), std::move(*key)}};
  }
  PyResult<OwnedRef> expr = get_optional_field(value, "expr");
  VR_TRY(expr);
  if (*expr) {
    PyResult<GraphExpr> e = expression(expr->get(), label + " expr", depth);
    VR_TRY(e);
    return GraphShortestPathEndpoint{GraphEndpointExpr{std::move(*e)}};
  }
  return py_fail(lazy_value_error(fmt::format("{} requires expr", label)));
}

// branches is required. Each branch is a full pipeline request, a dict or an object with
// to_dict(), parsed one level deeper.
PyResult<GraphUnionStage> parse_union_stage(PyObject* dict, const std::string& label, std::size_t depth) {
  GraphUnionStage out;
  PyResult<OwnedRef> branches = get_optional_field(dict, "branches");
  VR_TRY(branches);
  if (!*branches) return py_fail(lazy_value_error(fmt::format("{} requires branches", label)));
  PyStatus ok = for_each_list_item(branches->get(), [&](PyObject* item, std::size_t i) -> PyStatus {
    PyResult<GraphPipelineQuery> branch = parse_graph_pipeline_request(item, depth + 1);
    // A branch failure of any class is replaced by a ValueError whose message carries the branch
    // index and the original as "TypeName: message", for example "graph pipeline stages[1]
    // branches[0]: ValueError: graph pipeline limit must be > 0".
    if (!branch) {
      return py_fail(lazy_value_error(
          fmt::format("{} branches[{}]: {}", label, i, exception_text(std::move(branch.error())))));
    }
    out.branches.push_back(std::move(*branch));
    return {};
  });
  VR_TRY(ok);
  // all reads as false when it is absent or None.
  PyResult<bool> all = flag(dict, "all");
  VR_TRY(all);
  out.all = *all;
  return out;
}

// Checks depth under the stage's own label before reading anything; a call stage passes its
// pipeline depth plus one. The body then passes through parse_graph_pipeline_request at the same
// depth, which repeats the check under the pipeline label.
PyResult<GraphSubqueryStage> parse_subquery_stage(PyObject* dict, const std::string& label, std::size_t depth) {
  VR_TRY(check_depth(label, depth));
  GraphSubqueryStage out;
  // query is required, and None counts as missing.
  PyResult<OwnedRef> query = get_optional_field(dict, "query");
  VR_TRY(query);
  if (!*query) return py_fail(lazy_value_error(fmt::format("{} requires query", label)));
  PyResult<GraphPipelineQuery> body = parse_graph_pipeline_request(query->get(), depth);
  VR_TRY(body);
  out.query = std::move(*body);
  // import_aliases is optional; when it is absent or None, the subquery keeps its default import
  // list.
  PyResult<std::optional<std::vector<std::string>>> imports = get_optional_string_list_field(dict, "import_aliases");
  VR_TRY(imports);
  if (*imports) out.import_aliases = std::move(**imports);
  return out;
}

}  // namespace velvaroot::py
