// VelvaRoot methods: traversal, connectivity, degree and edge-weight aggregates of one node, connected
// components, personalized PageRank, subgraph extraction and adjacency export.
//
// Every body converts its arguments in signature order (the direction text is parsed after the others,
// then node label filters), takes the engine reference, and runs the engine operation over one admitted
// read with the interpreter lock released. Results are built only after the lock is taken back.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "api/graph.hpp"
#include "requests/graph_args.hpp"
#include "results/graph_results.hpp"
#include "results/named_record_views.hpp"
#include "results/page_results.hpp"
#include "core/doc_text.hpp"
#include "core/py_lists.hpp"
#include "results/range_cursors.hpp"
#include "results/record_views.hpp"
#include "requests/request_labels.hpp"
#include "results/result_fields.hpp"
#include "core/velvaroot_args.hpp"
#include "core/velvaroot_frame.hpp"

namespace velvaroot::py {

namespace {

// The text before the "--" line follows CPython's text-signature convention: Python shows it as
// the method's signature, with $self marking the bound instance, and strips it from __doc__. The
// same string builds the ArgumentSpec below, so the body's slots follow this parameter order after
// $self: start 0, max_depth 1, min_depth 2, direction 3, edge_label_filter 4,
// emit_node_label_filter 5, at_epoch 6, decay_lambda 7, limit 8, cursor 9. Reordering parameters
// here moves every index used in velvaroot_traverse. The VR_DOC_* macros must expand to string
// literals so that they join by literal concatenation.
constexpr const char* kTraverseDoc =
    "traverse($self, start, max_depth, *, min_depth=1, direction=\"outgoing\", edge_label_filter=None, "
    "emit_node_label_filter=None, at_epoch=None, decay_lambda=None, limit=None, cursor=None)\n--\n\n"
    "Walk the graph breadth-first from a node and return one page of the nodes reached.\n"
    "\n"
    "Args:\n"
    "    start: the start node id (int).\n"
    "    max_depth: the deepest level to reach (int, hops from start).\n"
    "    min_depth: int, default 1: the shallowest level to report (0 reports start too).\n"
    VR_DOC_ARG_DIRECTION
    VR_DOC_ARG_EDGE_LABEL_FILTER
    VR_DOC_ARG_NODE_LABEL_FILTER("emit_node_label_filter")
    "        It only selects which reached nodes are reported; the walk goes through all nodes.\n"
    VR_DOC_ARG_AT_EPOCH
    "    decay_lambda: None (default: no scores) or a rate >= 0: each hit scores exp(-decay_lambda * depth).\n"
    "    limit: None (default: all) or the most hits of this page.\n"
    "    cursor: None (default: from the start) or the TraversalCursor of the previous page's\n"
    "        next_cursor.\n"
    "\n"
    "Returns:\n"
    "    TraversalPageResult: items (list[TraversalHit]: node_id, depth, via_edge_id, score) and\n"
    "    next_cursor (TraversalCursor or None).\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_TYPES
    "    OverflowError: an id or count is negative or too large.\n"
    VR_DOC_RAISES_DIRECTION
    VR_DOC_RAISES_ENGINE;
// Slots after $self: start_node_id 0, max_depth 1, direction 2, edge_label_filter 3,
// node_label_filter 4, at_epoch 5. Unlike traverse, this signature has no min_depth, limit or
// cursor, so the whole subgraph comes back in one result.
constexpr const char* kExtractSubgraphDoc =
    "extract_subgraph($self, start_node_id, max_depth, *, direction=\"outgoing\", edge_label_filter=None, "
    "node_label_filter=None, at_epoch=None)\n--\n\n"
    "Collect the nodes within max_depth hops of a node and the edges between them.\n"
    "\n"
    "Args:\n"
    "    start_node_id: the start node id (int).\n"
    "    max_depth: how many hops to expand (int).\n"
    VR_DOC_ARG_DIRECTION
    VR_DOC_ARG_EDGE_LABEL_FILTER
    VR_DOC_ARG_NODE_LABEL_FILTER("node_label_filter")
    VR_DOC_ARG_AT_EPOCH
    "\n"
    "Returns:\n"
    "    Subgraph: nodes (list[NodeView]) and edges (list[EdgeView]).\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_TYPES
    "    OverflowError: an id or count is negative or too large.\n"
    VR_DOC_RAISES_DIRECTION
    VR_DOC_RAISES_ENGINE;
// Shared by all three aggregate methods, along with the two docs below: node_id 0, direction 1,
// edge_label_filter 2, at_epoch 3. velvaroot_degree_aggregate reads these slots for every Kind, so
// the three signatures must keep the same parameter order.
constexpr const char* kDegreeDoc =
    "degree($self, node_id, *, direction=\"outgoing\", edge_label_filter=None, at_epoch=None)\n--\n\n"
    "Count the edges of a node.\n"
    "\n"
    "Args:\n"
    "    node_id: the node id (int).\n"
    VR_DOC_ARG_DIRECTION
    VR_DOC_ARG_EDGE_LABEL_FILTER
    VR_DOC_ARG_AT_EPOCH
    "\n"
    "Returns:\n"
    "    int: the number of edges valid at at_epoch (0 for an absent node).\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_TYPES
    "    OverflowError: an id or count is negative or too large.\n"
    VR_DOC_RAISES_DIRECTION
    VR_DOC_RAISES_ENGINE;
// Same slot layout as degree; only the converted field of the engine result differs.
constexpr const char* kSumEdgeWeightsDoc =
    "sum_edge_weights($self, node_id, *, direction=\"outgoing\", edge_label_filter=None, at_epoch=None)\n--\n\n"
    "Sum the weights of the edges of a node.\n"
    "\n"
    "Args:\n"
    "    node_id: the node id (int).\n"
    VR_DOC_ARG_DIRECTION
    VR_DOC_ARG_EDGE_LABEL_FILTER
    VR_DOC_ARG_AT_EPOCH
    "\n"
    "Returns:\n"
    "    float: the sum (0.0 without edges).\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_TYPES
    "    OverflowError: an id or count is negative or too large.\n"
    VR_DOC_RAISES_DIRECTION
    VR_DOC_RAISES_ENGINE;
// Same slot layout as degree; the None return comes from the zero-degree check in the result
// builder, not from the engine.
constexpr const char* kAvgEdgeWeightDoc =
    "avg_edge_weight($self, node_id, *, direction=\"outgoing\", edge_label_filter=None, at_epoch=None)\n--\n\n"
    "Average the weights of the edges of a node.\n"
    "\n"
    "Args:\n"
    "    node_id: the node id (int).\n"
    VR_DOC_ARG_DIRECTION
    VR_DOC_ARG_EDGE_LABEL_FILTER
    VR_DOC_ARG_AT_EPOCH
    "\n"
    "Returns:\n"
    "    float | None: the mean weight, or None when the node has no such edge.\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_TYPES
    "    OverflowError: an id or count is negative or too large.\n"
    VR_DOC_RAISES_DIRECTION
    VR_DOC_RAISES_ENGINE;
// Slots: from_id 0, to_id 1, direction 2, edge_label_filter 3, at_epoch 4, max_depth 5.
constexpr const char* kIsConnectedDoc =
    "is_connected($self, from_id, to_id, *, direction=\"outgoing\", edge_label_filter=None, at_epoch=None, "
    "max_depth=None)\n--\n\n"
    "Tell whether a path leads from one node to another.\n"
    "\n"
    "Args:\n"
    "    from_id: the start node id (int).\n"
    "    to_id: the target node id (int).\n"
    VR_DOC_ARG_DIRECTION
    VR_DOC_ARG_EDGE_LABEL_FILTER
    VR_DOC_ARG_AT_EPOCH
    "    max_depth: None (default: no limit) or the most hops a path may have.\n"
    "\n"
    "Returns:\n"
    "    bool: True when to_id is reachable from from_id.\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_TYPES
    "    OverflowError: an id or count is negative or too large.\n"
    VR_DOC_RAISES_DIRECTION
    VR_DOC_RAISES_ENGINE;
// Slots: seed_node_ids 0, algorithm 1, damping_factor 2, max_iterations 3, epsilon 4,
// approx_residual_tolerance 5, edge_label_filter 6, max_results 7. The defaults named here are
// applied in the binding body through value_or, so passing None behaves the same as passing the
// stated default.
constexpr const char* kPersonalizedPagerankDoc =
    "personalized_pagerank($self, seed_node_ids, *, algorithm=None, damping_factor=None, max_iterations=None, "
    "epsilon=None, approx_residual_tolerance=None, edge_label_filter=None, max_results=None)\n--\n\n"
    "Rank nodes by personalized PageRank around a set of seed nodes (edges followed outgoing).\n"
    "\n"
    "Args:\n"
    "    seed_node_ids: a sequence of node ids the random walk restarts from.\n"
    "    algorithm: None or \"exact\" (default: power iteration) or \"approx\" (forward push).\n"
    "    damping_factor: None (default 0.85) or the probability of following an edge.\n"
    "    max_iterations: None (default 20) or the most iterations.\n"
    "    epsilon: None (default 1e-6) or the convergence threshold of the exact algorithm.\n"
    "    approx_residual_tolerance: None (default 1e-5) or the residual bound of the approximate one.\n"
    VR_DOC_ARG_EDGE_LABEL_FILTER
    "    max_results: None (default: all) or the most ranked nodes to return.\n"
    "\n"
    "Returns:\n"
    "    PprResult: node_ids and scores (parallel lists, best first), iterations, converged,\n"
    "    algorithm (\"exact\" or \"approx\") and approx (PprApproxMeta, or None for \"exact\").\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_TYPES
    "    ValueError: an unknown algorithm.\n"
    VR_DOC_RAISES_ENGINE;
// All parameters are keyword-only: node_label_filter 0, edge_label_filter 1, include_weights 2.
// Unlike the other methods, this one takes no at_epoch and no direction.
constexpr const char* kExportAdjacencyDoc =
    "export_adjacency($self, *, node_label_filter=None, edge_label_filter=None, include_weights=True)\n--\n\n"
    "Export the graph as an adjacency list: every node, and its outgoing edges valid now.\n"
    "\n"
    "Args:\n"
    VR_DOC_ARG_NODE_LABEL_FILTER("node_label_filter")
    VR_DOC_ARG_EDGE_LABEL_FILTER
    "    include_weights: bool, default True: whether each ExportEdge carries its weight.\n"
    "\n"
    "Returns:\n"
    "    AdjacencyExport: node_ids, node_labels, node_label_indexes, edge_labels and edges\n"
    "    (list[ExportEdge]: from_id, to_id, edge_label_index, weight).\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_TYPES
    VR_DOC_RAISES_ENGINE;
// Slots: edge_label_filter 0, node_label_filter 1, at_epoch 2. This layout is what
// component_options reads when its first slot is 0.
constexpr const char* kConnectedComponentsDoc =
    "connected_components($self, *, edge_label_filter=None, node_label_filter=None, at_epoch=None)\n--\n\n"
    "Weakly connected components over the visible graph.\n"
    "\n"
    "Returns a dict mapping each visible node ID to its component ID\n"
    "(the minimum node ID in that component). WCC treats all edges as\n"
    "undirected. Isolated nodes become singleton components.\n"
    "\n"
    "Args:\n"
    VR_DOC_ARG_EDGE_LABEL_FILTER
    VR_DOC_ARG_NODE_LABEL_FILTER("node_label_filter")
    VR_DOC_ARG_AT_EPOCH
    "\n"
    "Returns:\n"
    "    dict[int, int]: node id to component id.\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_TYPES
    VR_DOC_RAISES_ENGINE;
// Slots: node_id 0, then the same three filters as connected_components, shifted one place. That
// is why component_options is called with first set to 1.
constexpr const char* kComponentOfDoc =
    "component_of($self, node_id, *, edge_label_filter=None, node_label_filter=None, at_epoch=None)\n--\n\n"
    "Returns the sorted list of node IDs in the same weakly connected\n"
    "component as the given node. Returns an empty list if the node\n"
    "doesn't exist, is deleted, or is hidden by prune policy.\n"
    "\n"
    "Args:\n"
    "    node_id: the node id (int).\n"
    VR_DOC_ARG_EDGE_LABEL_FILTER
    VR_DOC_ARG_NODE_LABEL_FILTER("node_label_filter")
    VR_DOC_ARG_AT_EPOCH
    "\n"
    "Returns:\n"
    "    list[int]: the member ids, ascending, node_id included.\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_TYPES
    VR_DOC_RAISES_ENGINE;

// An unsigned 32-bit count given as an int (None is not accepted).
PyResult<std::uint32_t> u32_arg(PyObject* object, std::string_view name) {
  // extract_unsigned is given UINT32_MAX as the upper bound. A negative value or a value above the
  // bound comes back as an error, which the docs report as OverflowError.
  PyResult<std::uint64_t> value = extract_unsigned(object, UINT32_MAX);
  // The raw conversion error is wrapped with the parameter name, so the message says which
  // argument failed.
  if (!value) return py_fail(argument_error(name, std::move(value.error())));
  // The cast relies on the UINT32_MAX bound above, so it cannot drop high bits.
  return static_cast<std::uint32_t>(*value);
}

// None (or absent): no filter; otherwise a label filter dict, its messages led by `context`.
PyResult<std::optional<NodeLabelFilter>> node_label_filter_arg(PyObject* object, std::string_view context) {
  // nullptr means the keyword was not passed at all, and Py_None means it was passed explicitly as
  // None. Both give an empty optional, which tells the engine not to filter by node label.
  if (object == nullptr || object == Py_None) return std::optional<NodeLabelFilter>{};
  // The context string, for example "traverse emit_node_label_filter", leads any message from
  // parse_label_filter, so one parser can report errors for several methods.
  PyResult<NodeLabelFilter> filter = parse_label_filter(object, context);
  VR_TRY(filter);
  return std::optional<NodeLabelFilter>{std::move(*filter)};
}

// Builds a Python int from the full unsigned 64-bit range, so degree counts above the signed limit
// still convert. checked_new takes the new reference, as it does for every object created in this
// file.
OwnedRef u64_to_py(std::uint64_t value) {
  return checked_new(PyLong_FromUnsignedLongLong(value));
}
// Builds a Python float for the weight sum and the average.
OwnedRef f64_to_py(double value) {
  return checked_new(PyFloat_FromDouble(value));
}

// ---- traverse ----

PyResult<OwnedRef> velvaroot_traverse(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The spec is built once per process, from the docstring, on the first call. Later calls reuse
  // it.
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "traverse", kTraverseDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  // An omitted optional argument appears as a nullptr slot, not as None. The checks below depend
  // on that difference.
  const BoundArguments& a = *bound;
  PyResult<std::uint64_t> start = id_arg(a[0], "start");
  VR_TRY(start);
  PyResult<std::uint32_t> max_depth = u32_arg(a[1], "max_depth");
  VR_TRY(max_depth);
  TraverseOptions options;
  // min_depth is only set when it was passed; otherwise TraverseOptions keeps its own default.
  // None is rejected rather than treated as omitted, because u32_arg accepts only ints.
  if (a[2] != nullptr) {
    PyResult<std::uint32_t> min_depth = u32_arg(a[2], "min_depth");
    VR_TRY(min_depth);
    options.min_depth = *min_depth;
  }
  // Only the raw text is taken here; turning it into a Direction waits until the other arguments
  // have converted.
  PyResult<std::string> direction = direction_text_arg(a[3], "direction");
  VR_TRY(direction);
  PyResult<std::vector<std::string>> labels = edge_label_filter_arg(a[4], "edge_label_filter");
  VR_TRY(labels);
  options.edge_label_filter = std::move(*labels);
  PyResult<std::optional<std::int64_t>> at_epoch = optional_time_arg(a[6], "at_epoch");
  VR_TRY(at_epoch);
  options.at_epoch = *at_epoch;
  PyResult<std::optional<double>> decay = optional_f64_arg(a[7], "decay_lambda");
  VR_TRY(decay);
  options.decay_lambda = *decay;
  PyResult<std::optional<std::uint64_t>> limit = optional_u64_arg(a[8], "limit");
  VR_TRY(limit);
  options.limit = *limit;
  // A cursor of None and an absent cursor both start the walk from the beginning.
  if (a[9] != nullptr && a[9] != Py_None) {
    // borrow_py_ref checks the object against the TraversalCursor class, so any other type fails
    // here and is reported under the name "cursor".
    auto cursor = borrow_py_ref<TraversalCursorValue>(g_traversal_cursor_class, a[9]);
    if (!cursor) return py_fail(argument_error("cursor", std::move(cursor.error())));
    // Only depth and last_node_id cross into the engine. These are the same two fields that
    // next_cursor is built from below, so a page's next_cursor passed back in resumes the walk
    // after that page's last hit.
    options.cursor = TraversalCursor{cursor->value().depth, cursor->value().last_node_id};
  }
  // Because this runs after the cursor check, a call with both a bad cursor and a bad direction
  // reports the cursor error.
  PyResult<Direction> parsed = direction_from_text(*direction);
  VR_TRY(parsed);
  options.direction = *parsed;
  // The emit filter only decides which reached nodes are reported; the docs state that the walk
  // itself still goes through every node.
  PyResult<std::optional<NodeLabelFilter>> emit = node_label_filter_arg(a[5], "traverse emit_node_label_filter");
  VR_TRY(emit);
  options.emit_node_label_filter = std::move(*emit);
  // The engine lambda captures start, max_depth and options by reference. This is sound because
  // with_engine runs it before this function returns. The second lambda receives the page by value
  // and therefore runs only when the engine succeeds.
  return finish(with_engine(self, [&](Database& db) { return traverse(db, *start, *max_depth, options); }),
                [](TraversalPage&& page) {
                  // Each engine hit is copied field for field into a TraversalHitValue, keeping
                  // the engine's order. A score is present only when decay_lambda was given.
                  TraversalPageResultValue value;
                  value.items.reserve(page.items.size());
                  for (const TraversalHit& hit : page.items) {
                    value.items.push_back(TraversalHitValue{hit.node_id, hit.depth, hit.via_edge_id, hit.score});
                  }
                  // An absent next_cursor becomes None in Python, which marks the last page.
                  if (page.next_cursor) {
                    value.next_cursor = TraversalCursorValue{page.next_cursor->depth, page.next_cursor->last_node_id};
                  }
                  // create_py_object takes ownership of the built value and wraps it in the
                  // TraversalPageResult class.
                  return create_py_object(g_traversal_page_result_class, std::move(value));
                });
}

// ---- extract_subgraph ----

PyResult<OwnedRef> velvaroot_extract_subgraph(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                              PyObject* kwnames) {
  // The parse order below mirrors traverse: ids and depth first, then direction text, edge labels
  // and at_epoch. The direction is parsed last among those, and the node label filter is converted
  // after it.
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "extract_subgraph", kExtractSubgraphDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  const BoundArguments& a = *bound;
  PyResult<std::uint64_t> start = id_arg(a[0], "start_node_id");
  VR_TRY(start);
  PyResult<std::uint32_t> max_depth = u32_arg(a[1], "max_depth");
  VR_TRY(max_depth);
  PyResult<std::string> direction = direction_text_arg(a[2], "direction");
  VR_TRY(direction);
  // Default-constructed request fields stay in effect for anything not set below.
  SubgraphRequest request;
  PyResult<std::vector<std::string>> labels = edge_label_filter_arg(a[3], "edge_label_filter");
  VR_TRY(labels);
  request.edge_label_filter = std::move(*labels);
  // at_epoch is read from slot 5, skipping node_label_filter in slot 4. That filter is converted
  // after the direction is parsed.
  PyResult<std::optional<std::int64_t>> at_epoch = optional_time_arg(a[5], "at_epoch");
  VR_TRY(at_epoch);
  request.at_epoch = *at_epoch;
  PyResult<Direction> parsed = direction_from_text(*direction);
  VR_TRY(parsed);
  request.direction = *parsed;
  // Unlike traverse, this filter limits which nodes are included in the subgraph, not just which
  // are reported.
  PyResult<std::optional<NodeLabelFilter>> filter = node_label_filter_arg(a[4], "extract_subgraph node_label_filter");
  VR_TRY(filter);
  request.node_label_filter = std::move(*filter);
  // The subgraph arrives by rvalue and is owned by the builder, so its node and edge records can
  // be moved into their views instead of copied.
  return finish(with_engine(self, [&](Database& db) { return extract_subgraph(db, *start, *max_depth, request); }),
                [](NamedSubgraph&& subgraph) {
                  SubgraphValue value;
                  value.nodes.reserve(subgraph.nodes.size());
                  // Nodes and edges keep the engine's order; each vector is reserved to its final
                  // size before it is filled.
                  for (NamedNodeRecord& node : subgraph.nodes) value.nodes.push_back(node_view_value(std::move(node)));
                  value.edges.reserve(subgraph.edges.size());
                  for (NamedEdgeRecord& edge : subgraph.edges) value.edges.push_back(edge_view_value(std::move(edge)));
                  return create_py_object(g_subgraph_class, std::move(value));
                });
}

// ---- degree, sum_edge_weights, avg_edge_weight ----

enum class Aggregate : std::uint8_t { Degree, Sum, Average };

// One body serves degree, sum_edge_weights and avg_edge_weight. Kind is a template parameter, so
// each of the three method entries is a separate instantiation with its own static doc, name and
// spec. All three make the same engine call, node_degree, and differ only in which field of
// DegreeAndWeight they return.
template <Aggregate Kind>
PyResult<OwnedRef> velvaroot_degree_aggregate(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                              PyObject* kwnames) {
  // Chosen at compile time from Kind. Because this local is static per instantiation, the three
  // methods never share a spec.
  static const char* const doc =
      Kind == Aggregate::Degree ? kDegreeDoc : (Kind == Aggregate::Sum ? kSumEdgeWeightsDoc : kAvgEdgeWeightDoc);
  static const char* const name =
      Kind == Aggregate::Degree ? "degree" : (Kind == Aggregate::Sum ? "sum_edge_weights" : "avg_edge_weight");
  // The name given here must match the method name written in the chosen doc's signature line.
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", name, doc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  const BoundArguments& a = *bound;
  // The request carries the node id, direction, edge labels and epoch. No other field is set here.
  NodeDegreeRequest request;
  PyResult<std::uint64_t> node = id_arg(a[0], "node_id");
  VR_TRY(node);
  request.node_id = *node;
  PyResult<std::string> direction = direction_text_arg(a[1], "direction");
  VR_TRY(direction);
  PyResult<std::vector<std::string>> labels = edge_label_filter_arg(a[2], "edge_label_filter");
  VR_TRY(labels);
  request.edge_label_filter = std::move(*labels);
  PyResult<std::optional<std::int64_t>> at_epoch = optional_time_arg(a[3], "at_epoch");
  VR_TRY(at_epoch);
  request.at_epoch = *at_epoch;
  PyResult<Direction> parsed = direction_from_text(*direction);
  VR_TRY(parsed);
  request.direction = *parsed;
  return finish(with_engine(self, [&](Database& db) { return node_degree(db, request); }),
                [](DegreeAndWeight&& aggregate) -> PyResult<OwnedRef> {
                  // if constexpr keeps only one branch in each instantiation, so the lambda's
                  // declared PyResult<OwnedRef> return type is what unifies the three cases.
                  if constexpr (Kind == Aggregate::Degree) {
                    return u64_to_py(aggregate.degree);
                  } else if constexpr (Kind == Aggregate::Sum) {
                    return f64_to_py(aggregate.weight_sum);
                  } else {
                    // A degree of 0 returns None instead of dividing by zero. Example: degree 4
                    // with weight_sum 10.0 gives 2.5; degree 0 with weight_sum 0.0 gives None.
                    if (aggregate.degree == 0) return none_result();
                    return f64_to_py(aggregate.weight_sum / static_cast<double>(aggregate.degree));
                  }
                });
}

// ---- is_connected ----

PyResult<OwnedRef> velvaroot_is_connected(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Both ids are converted before the request is built, so a bad to_id is reported before any
  // direction or filter error.
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "is_connected", kIsConnectedDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  const BoundArguments& a = *bound;
  PyResult<std::uint64_t> from = id_arg(a[0], "from_id");
  VR_TRY(from);
  PyResult<std::uint64_t> to = id_arg(a[1], "to_id");
  VR_TRY(to);
  ConnectivityRequest request;
  PyResult<std::string> direction = direction_text_arg(a[2], "direction");
  VR_TRY(direction);
  PyResult<std::vector<std::string>> labels = edge_label_filter_arg(a[3], "edge_label_filter");
  VR_TRY(labels);
  request.edge_label_filter = std::move(*labels);
  PyResult<std::optional<std::int64_t>> at_epoch = optional_time_arg(a[4], "at_epoch");
  VR_TRY(at_epoch);
  request.at_epoch = *at_epoch;
  // Unlike traverse's max_depth, this one may be None, which leaves the request's max_depth empty
  // and places no limit on path length.
  PyResult<std::optional<std::uint32_t>> max_depth = optional_u32_arg(a[5], "max_depth");
  VR_TRY(max_depth);
  request.max_depth = *max_depth;
  PyResult<Direction> parsed = direction_from_text(*direction);
  VR_TRY(parsed);
  request.direction = *parsed;
  // The result is one of the interpreter's shared True and False objects; no new object is made.
  return finish(with_engine(self, [&](Database& db) { return is_connected(db, *from, *to, request); }),
                [](bool connected) { return OwnedRef::borrow(connected ? Py_True : Py_False); });
}

// ---- personalized_pagerank ----

PyResult<PprAlgorithm> parse_ppr_algorithm(const std::optional<std::string>& text) {
  // No text (None or omitted) selects the exact algorithm. Besides the two documented names, the
  // longer names "exact_power_iteration" and "approx_forward_push" are also accepted. Matching is
  // exact and case-sensitive, so "Exact" fails.
  if (!text || *text == "exact" || *text == "exact_power_iteration") return PprAlgorithm::Exact;
  // Anything other than the four accepted strings falls through to the error below.
  if (*text == "approx" || *text == "approx_forward_push") return PprAlgorithm::Approx;
  // The message quotes the rejected text, for example "Invalid algorithm 'fast'. Must be 'exact'
  // or 'approx'.", and lists only the two short names.
  return py_fail(lazy_value_error(fmt::format("Invalid algorithm '{}'. Must be 'exact' or 'approx'.", *text)));
}

// Rather than parsing the algorithm text at once, this method reads it as a plain optional string
// and resolves it only after every numeric and filter argument has converted. A type error
// therefore wins over an unknown algorithm name.
PyResult<OwnedRef> velvaroot_personalized_pagerank(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                   PyObject* kwnames) {
  static const ArgumentSpec spec =
      ArgumentSpec::from_signature("VelvaRoot", "personalized_pagerank", kPersonalizedPagerankDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  const BoundArguments& a = *bound;
  // Any sequence conversion error is reported under "seed_node_ids". An empty sequence is not
  // rejected here, so its handling is left to the engine.
  PyResult<std::vector<std::uint64_t>> seeds = extract_id_sequence(a[0]);
  if (!seeds) return py_fail(argument_error("seed_node_ids", std::move(seeds.error())));
  PyResult<std::optional<std::string>> algorithm = optional_str_arg(a[1], "algorithm");
  VR_TRY(algorithm);
  PprOptions options;
  PyResult<std::optional<double>> damping = optional_f64_arg(a[2], "damping_factor");
  VR_TRY(damping);
  // The defaults are filled in here, so PprOptions always reaches the engine with concrete
  // numbers. Example: damping_factor=None becomes 0.85 and max_iterations=None becomes 20.
  // max_results alone stays optional, meaning no cap.
  options.damping_factor = damping->value_or(0.85);
  PyResult<std::optional<std::uint32_t>> iterations = optional_u32_arg(a[3], "max_iterations");
  VR_TRY(iterations);
  options.max_iterations = iterations->value_or(20);
  PyResult<std::optional<double>> epsilon = optional_f64_arg(a[4], "epsilon");
  VR_TRY(epsilon);
  options.epsilon = epsilon->value_or(1e-6);
  PyResult<std::optional<double>> tolerance = optional_f64_arg(a[5], "approx_residual_tolerance");
  VR_TRY(tolerance);
  options.approx_residual_tolerance = tolerance->value_or(1e-5);
  PyResult<std::vector<std::string>> labels = edge_label_filter_arg(a[6], "edge_label_filter");
  VR_TRY(labels);
  options.edge_label_filter = std::move(*labels);
  PyResult<std::optional<std::uint64_t>> max_results = optional_u64_arg(a[7], "max_results");
  VR_TRY(max_results);
  options.max_results = *max_results;
  // This is the last argument step; the dereferenced optional<string> is passed on as-is, so an
  // omitted algorithm reaches the parser as an empty optional.
  PyResult<PprAlgorithm> chosen = parse_ppr_algorithm(*algorithm);
  VR_TRY(chosen);
  options.algorithm = *chosen;
  // Seeds and options are captured by reference and read inside with_engine before this call
  // returns.
  return finish(with_engine(self, [&](Database& db) { return personalized_pagerank(db, *seeds, options); }),
                [](PersonalizedPageRankResult&& result) {
                  PprResultValue value;
                  value.node_ids.reserve(result.ranking.size());
                  value.scores.reserve(result.ranking.size());
                  // Each (node, score) pair is split across two lists at the same index, so
                  // node_ids[k] scores scores[k], in the engine's ranking order.
                  for (const auto& [node, score] : result.ranking) {
                    value.node_ids.push_back(node);
                    value.scores.push_back(score);
                  }
                  value.iterations = result.iterations;
                  value.converged = result.converged;
                  // The reported name is taken from the result's algorithm field and is always one
                  // of the two short names, even when a long alias was passed in.
                  value.algorithm = result.algorithm == PprAlgorithm::Exact ? "exact" : "approx";
                  // approx metadata is copied only when the engine supplied it; otherwise the
                  // field stays None, which the docs tie to "exact".
                  if (result.approx) {
                    value.approx = PprApproxMetaValue{result.approx->residual_tolerance, result.approx->pushes,
                                                      result.approx->max_remaining_residual};
                  }
                  return create_py_object(g_ppr_result_class, std::move(value));
                });
}

// ---- export_adjacency ----

PyResult<OwnedRef> velvaroot_export_adjacency(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                              PyObject* kwnames) {
  // Unlike the other methods, export_adjacency has no direction or epoch to convert, so it
  // converts edge labels, then include_weights, then the node filter.
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "export_adjacency", kExportAdjacencyDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  const BoundArguments& a = *bound;
  // include_weights keeps the request's own default unless the argument is passed; the docs give
  // that default as True.
  AdjacencyExportRequest request;
  PyResult<std::vector<std::string>> labels = edge_label_filter_arg(a[1], "edge_label_filter");
  VR_TRY(labels);
  request.edge_label_filter = std::move(*labels);
  // Only a passed value is checked. extract_bool's errors are reported under "include_weights",
  // and None is handed to extract_bool like any other value.
  if (a[2] != nullptr) {
    PyResult<bool> weights = extract_bool(a[2]);
    if (!weights) return py_fail(argument_error("include_weights", std::move(weights.error())));
    request.include_weights = *weights;
  }
  // The node filter in slot 0 is converted last, after the edge filter in slot 1, following the
  // rule of converting node label filters after the others.
  PyResult<std::optional<NodeLabelFilter>> filter = node_label_filter_arg(a[0], "export_adjacency node_label_filter");
  VR_TRY(filter);
  request.node_label_filter = std::move(*filter);
  return finish(with_engine(self, [&](Database& db) { return export_adjacency(db, request); }),
                [](AdjacencyExport&& exported) {
                  // The node lists and label tables are moved whole into the value. Only edges are
                  // rebuilt, because their weight type changes.
                  AdjacencyExportValue value;
                  value.node_ids = std::move(exported.node_ids);
                  value.node_labels = std::move(exported.node_labels);
                  value.node_label_indexes = std::move(exported.node_label_indexes);
                  value.edge_labels = std::move(exported.edge_labels);
                  value.edges.reserve(exported.edges.size());
                  // Edges keep the engine's order. edge_label_index points into edge_labels.
                  for (const ExportedEdge& edge : exported.edges) {
                    std::optional<double> weight;
                    // An edge weight, when present, is converted to double for the Python float;
                    // an absent weight, as the docs tie to include_weights=False, stays None.
                    if (edge.weight) weight = static_cast<double>(*edge.weight);
                    value.edges.push_back(ExportEdgeValue{edge.from, edge.to, edge.edge_label_index, weight});
                  }
                  return create_py_object(g_adjacency_export_class, std::move(value));
                });
}

// ---- connected_components, component_of ----

// node id -> component id. A component id is its smallest member, met as a key before any other member
// (the map ascends by node id), so every value reuses that key's int instead of making one per node.
PyResult<OwnedRef> component_dict(const ComponentMap& components) {
  // The dict owns every key and value it stores. PyDict_SetItem does not steal references, so each
  // local OwnedRef can release its own reference at the end of its iteration.
  OwnedRef dict = checked_new(PyDict_New());
  // These pointers stay valid after key goes out of scope only because the dict still holds a
  // reference to each inserted key. keys[j] is the key of components[j].
  std::vector<PyObject*> keys;  // borrowed: the dict holds them
  keys.reserve(components.size());
  // Example: for [(1,1),(2,1),(5,5),(7,5)], node 1 maps to its own key, node 2 finds entry 0 and
  // reuses keys[0], node 5 maps to itself, and node 7 finds entry 2 and reuses keys[2]. The dict
  // ends up holding two int objects as values instead of four.
  for (std::size_t i = 0; i < components.size(); ++i) {
    const auto [node, component] = components[i];
    OwnedRef key = checked_new(PyLong_FromUnsignedLongLong(node));
    OwnedRef value;
    // A node that is its own component's id uses its key object as the value too.
    if (component == node) {
      value = OwnedRef::borrow(key.get());
    } else {
      const auto end = components.begin() + static_cast<std::ptrdiff_t>(i);
      // The binary search covers only entries already inserted, [0, i), and so relies on ascending
      // node ids. Each lookup takes O(log i) steps.
      const auto first = std::lower_bound(components.begin(), end, component,
                                          [](const auto& entry, NodeId id) { return entry.first < id; });
      // If the component id is not among the earlier keys, a fresh int is made, so the value is
      // correct either way; only the sharing is lost.
      value = first != end && first->first == component
                  ? OwnedRef::borrow(keys[static_cast<std::size_t>(first - components.begin())])
                  : checked_new(PyLong_FromUnsignedLongLong(component));
    }
    // On failure, the pending Python exception is fetched into the error result. The partly filled
    // dict is then released with its OwnedRef.
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return py_fail(PendingException::fetch());
    // Pushed after the insert, so keys[i] exists only for entries that reached the dict and the
    // indexes used above always stay aligned.
    keys.push_back(key.get());
  }
  return dict;
}

// Slots of edge_label_filter, node_label_filter and at_epoch, in that order from `first`.
PyResult<ComponentOptions> component_options(const BoundArguments& a, std::size_t first, std::string_view context) {
  // The slots are read in the order edge labels, at_epoch, then the node filter, so a bad epoch is
  // reported before a bad node filter even though the node filter comes first in the signature.
  ComponentOptions options;
  PyResult<std::vector<std::string>> labels = edge_label_filter_arg(a[first], "edge_label_filter");
  VR_TRY(labels);
  options.edge_label_filter = std::move(*labels);
  // first + 2 is at_epoch in both signatures: slot 2 for connected_components and slot 3 for
  // component_of.
  PyResult<std::optional<std::int64_t>> at_epoch = optional_time_arg(a[first + 2], "at_epoch");
  VR_TRY(at_epoch);
  options.at_epoch = *at_epoch;
  PyResult<std::optional<NodeLabelFilter>> filter = node_label_filter_arg(a[first + 1], context);
  VR_TRY(filter);
  options.node_label_filter = std::move(*filter);
  return options;
}

// There are no positional parameters, so component_options reads from slot 0. The resulting dict
// holds one entry per visible node.
PyResult<OwnedRef> velvaroot_connected_components(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                  PyObject* kwnames) {
  static const ArgumentSpec spec =
      ArgumentSpec::from_signature("VelvaRoot", "connected_components", kConnectedComponentsDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  // The context string names this method in node-filter messages, because component_options is
  // shared with component_of.
  PyResult<ComponentOptions> options = component_options(*bound, 0, "connected_components node_label_filter");
  VR_TRY(options);
  return finish(with_engine(self, [&](Database& db) { return connected_components(db, *options); }),
                [](ComponentMap&& components) { return component_dict(components); });
}

// The member ids are returned as a plain list; the docs say it is ascending and includes node_id
// itself.
PyResult<OwnedRef> velvaroot_component_of(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "component_of", kComponentOfDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  PyResult<std::uint64_t> node = id_arg((*bound)[0], "node_id");
  VR_TRY(node);
  // Slot 0 holds node_id, so the shared options start at slot 1.
  PyResult<ComponentOptions> options = component_options(*bound, 1, "component_of node_label_filter");
  VR_TRY(options);
  // The builder moves the member vector into the list converter, and its explicit return type
  // matches the PyResult expected by finish.
  return finish(
      with_engine(self, [&](Database& db) { return component_of(db, *node, *options); }),
      [](std::vector<NodeId>&& members) -> PyResult<OwnedRef> { return u64_vec_to_py_list(std::move(members)); });
}

// METH_FASTCALL with METH_KEYWORDS is CPython's vectorcall calling convention: positional
// arguments arrive as an array with a count, and keyword names as a tuple. This is the (args,
// nargs, kwnames) shape every velvaroot_* function here takes.
constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

// Each entry pairs a number with the method record: its Python name, a fastcall adapter around the
// PyResult-returning body, the flags, and the same doc string the body's ArgumentSpec was built
// from. The three aggregate entries point at different instantiations of one template.
const NumberedMethod kGraphAlgorithmMethods[] = {
    {78, {"traverse", fastcall_method<velvaroot_traverse>(), kFastcall, kTraverseDoc}},
    {80, {"extract_subgraph", fastcall_method<velvaroot_extract_subgraph>(), kFastcall, kExtractSubgraphDoc}},
    {82, {"degree", fastcall_method<velvaroot_degree_aggregate<Aggregate::Degree>>(), kFastcall, kDegreeDoc}},
    {83,
     {"sum_edge_weights", fastcall_method<velvaroot_degree_aggregate<Aggregate::Sum>>(), kFastcall,
      kSumEdgeWeightsDoc}},
    {84,
     {"avg_edge_weight", fastcall_method<velvaroot_degree_aggregate<Aggregate::Average>>(), kFastcall,
      kAvgEdgeWeightDoc}},
    {87, {"is_connected", fastcall_method<velvaroot_is_connected>(), kFastcall, kIsConnectedDoc}},
    {109,
     {"personalized_pagerank", fastcall_method<velvaroot_personalized_pagerank>(), kFastcall,
      kPersonalizedPagerankDoc}},
    {110, {"export_adjacency", fastcall_method<velvaroot_export_adjacency>(), kFastcall, kExportAdjacencyDoc}},
    {111,
     {"connected_components", fastcall_method<velvaroot_connected_components>(), kFastcall, kConnectedComponentsDoc}},
    {112, {"component_of", fastcall_method<velvaroot_component_of>(), kFastcall, kComponentOfDoc}},
};

}  // namespace

// The span views a static array, so it stays valid for the life of the program.
std::span<const NumberedMethod> graph_algorithm_methods() {
  return kGraphAlgorithmMethods;
}

}  // namespace velvaroot::py
