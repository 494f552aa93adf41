// VelvaRoot methods: node and edge queries, graph rows and graph pipelines, and their explains.
//
// The request is parsed before the engine is taken, so a malformed request raises its parse error even on
// a closed database. The engine work (admission, preparation, planning, execution, reporting index
// failures) runs with the interpreter lock released; the views handed to Python are filled there too, and
// only the Python objects are made after the lock is taken back.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "api/database_graph_pipelines.hpp"
#include "api/database_graph_rows.hpp"
#include "api/graph_rows.hpp"
#include "api/queries.hpp"
#include "requests/graph_pipeline_dicts.hpp"
#include "results/graph_row_plan_dicts.hpp"
#include "core/doc_text.hpp"
#include "core/id_array.hpp"
#include "results/named_record_views.hpp"
#include "results/page_results.hpp"
#include "results/query_plan_dicts.hpp"
#include "requests/request_graph_pipeline.hpp"
#include "requests/request_graph_rows.hpp"
#include "requests/request_queries.hpp"
#include "core/velvaroot_args.hpp"
#include "core/velvaroot_frame.hpp"

namespace velvaroot::py {

namespace {

// Every query method uses the vector calling convention with keyword names, matching the (self,
// args, nargs, kwnames) shape of the functions below.
constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

// Each doc string below starts with a "name($self, request)\n--\n\n" header that CPython exposes
// as the text signature. bind_request hands that same header to ArgumentSpec::from_signature, so
// each method binds one argument, read as bound[0].
constexpr const char* kQueryNodeIdsDoc =
    "query_node_ids($self, request)\n--\n\n"
    "Run a node query and return one page of matching node ids, ascending.\n"
    "\n"
    "Args:\n"
    "    request: a node query dict (or an object with to_dict()): \"label_filter\" ({\"labels\": [...],\n"
    "        \"mode\": \"all\" | \"any\"}), \"ids\" ([int]), \"keys\" ([str]), \"filter\" (a filter tree such as\n"
    "        {\"property\": \"age\", \"gte\": 30}), \"limit\", \"after\" (a node id), \"allow_full_scan\" (bool).\n"
    "        A query needs an anchor (ids, keys, label_filter or an indexed filter) unless\n"
    "        allow_full_scan is True. See docs/requests.md.\n"
    "\n"
    "Returns:\n"
    "    IdPageResult: items (IdArray) and next_cursor (the \"after\" of the next page, or None).\n"
    "\n"
    "Raises:\n"
    "    TypeError, ValueError: a malformed request; the message names the field.\n"
    "    VelvaRootError: the database is closed, or the query has no anchor and allow_full_scan is\n"
    "        not set.\n";
// Same request shape as query_node_ids; only the result differs, a list of full node views instead
// of an id array.
constexpr const char* kQueryNodesDoc =
    "query_nodes($self, request)\n--\n\n"
    "Run a node query and return one page of matching nodes, ascending by id.\n"
    "\n"
    "Args:\n"
    "    request: a node query dict (or an object with to_dict()): \"label_filter\" ({\"labels\": [...],\n"
    "        \"mode\": \"all\" | \"any\"}), \"ids\" ([int]), \"keys\" ([str]), \"filter\" (a filter tree such as\n"
    "        {\"property\": \"age\", \"gte\": 30}), \"limit\", \"after\" (a node id), \"allow_full_scan\" (bool).\n"
    "        A query needs an anchor (ids, keys, label_filter or an indexed filter) unless\n"
    "        allow_full_scan is True. See docs/requests.md.\n"
    "\n"
    "Returns:\n"
    "    NodePageResult: items (list[NodeView]) and next_cursor (int or None).\n"
    "\n"
    "Raises:\n"
    "    TypeError, ValueError: a malformed request; the message names the field.\n"
    "    VelvaRootError: the database is closed, or the query has no anchor and allow_full_scan is\n"
    "        not set.\n";
// Edge request fields differ from node ones (label, from_ids, to_ids, endpoint_ids and edge-only
// filter selectors), but the page shape and the "after" cursor work the same way.
constexpr const char* kQueryEdgeIdsDoc =
    "query_edge_ids($self, request)\n--\n\n"
    "Run an edge query and return one page of matching edge ids, ascending.\n"
    "\n"
    "Args:\n"
    "    request: an edge query dict (or an object with to_dict()): \"label\" (str), \"ids\", \"from_ids\",\n"
    "        \"to_ids\", \"endpoint_ids\" ([int]), \"filter\" (a filter tree; edges also have \"weight\",\n"
    "        \"valid_at\", \"valid_from\", \"valid_to\" selectors), \"limit\", \"after\" (an edge id),\n"
    "        \"allow_full_scan\" (bool). See docs/requests.md.\n"
    "\n"
    "Returns:\n"
    "    IdPageResult: items (IdArray) and next_cursor (int or None).\n"
    "\n"
    "Raises:\n"
    "    TypeError, ValueError: a malformed request; the message names the field.\n"
    "    VelvaRootError: the database is closed, or the query has no anchor and allow_full_scan is\n"
    "        not set.\n";
// Edge counterpart of kQueryNodesDoc: the page holds EdgeView items, ascending by id.
constexpr const char* kQueryEdgesDoc =
    "query_edges($self, request)\n--\n\n"
    "Run an edge query and return one page of matching edges, ascending by id.\n"
    "\n"
    "Args:\n"
    "    request: an edge query dict (or an object with to_dict()): \"label\" (str), \"ids\", \"from_ids\",\n"
    "        \"to_ids\", \"endpoint_ids\" ([int]), \"filter\" (a filter tree; edges also have \"weight\",\n"
    "        \"valid_at\", \"valid_from\", \"valid_to\" selectors), \"limit\", \"after\" (an edge id),\n"
    "        \"allow_full_scan\" (bool). See docs/requests.md.\n"
    "\n"
    "Returns:\n"
    "    EdgePageResult: items (list[EdgeView]) and next_cursor (int or None).\n"
    "\n"
    "Raises:\n"
    "    TypeError, ValueError: a malformed request; the message names the field.\n"
    "    VelvaRootError: the database is closed, or the query has no anchor and allow_full_scan is\n"
    "        not set.\n";
// The explain methods take the same request as the matching query and use the same parse function,
// so a request that explains without a parse error parses identically when run.
constexpr const char* kExplainNodeQueryDoc =
    "explain_node_query($self, request)\n--\n\n"
    "Plan a node query without running it and describe the plan.\n"
    "\n"
    "Args:\n"
    "    request: a node query dict (or an object with to_dict()): \"label_filter\" ({\"labels\": [...],\n"
    "        \"mode\": \"all\" | \"any\"}), \"ids\" ([int]), \"keys\" ([str]), \"filter\" (a filter tree such as\n"
    "        {\"property\": \"age\", \"gte\": 30}), \"limit\", \"after\" (a node id), \"allow_full_scan\" (bool).\n"
    "        A query needs an anchor (ids, keys, label_filter or an indexed filter) unless\n"
    "        allow_full_scan is True. See docs/requests.md.\n"
    "\n"
    "Returns:\n"
    "    dict: \"kind\" \"node_query\", the chosen candidate source, the estimated candidates and the\n"
    "    residual filter.\n"
    "\n"
    "Raises:\n"
    "    TypeError, ValueError: a malformed request; the message names the field.\n"
    "    VelvaRootError: the database is closed, or the query has no anchor and allow_full_scan is\n"
    "        not set.\n";
// Edge twin of kExplainNodeQueryDoc; the returned dict reports "kind" "edge_query".
constexpr const char* kExplainEdgeQueryDoc =
    "explain_edge_query($self, request)\n--\n\n"
    "Plan an edge query without running it and describe the plan.\n"
    "\n"
    "Args:\n"
    "    request: an edge query dict (or an object with to_dict()): \"label\" (str), \"ids\", \"from_ids\",\n"
    "        \"to_ids\", \"endpoint_ids\" ([int]), \"filter\" (a filter tree; edges also have \"weight\",\n"
    "        \"valid_at\", \"valid_from\", \"valid_to\" selectors), \"limit\", \"after\" (an edge id),\n"
    "        \"allow_full_scan\" (bool). See docs/requests.md.\n"
    "\n"
    "Returns:\n"
    "    dict: \"kind\" \"edge_query\", the chosen candidate source, the estimated candidates and the\n"
    "    residual filter.\n"
    "\n"
    "Raises:\n"
    "    TypeError, ValueError: a malformed request; the message names the field.\n"
    "    VelvaRootError: the database is closed, or the query has no anchor and allow_full_scan is\n"
    "        not set.\n";
// output.compact_rows in this request decides whether rows come back as dicts from column to value
// or as lists.
constexpr const char* kQueryGraphRowsDoc =
    "query_graph_rows($self, request)\n--\n\n"
    "Match a graph pattern and return one page of rows.\n"
    "\n"
    "Args:\n"
    "    request: a graph-row request dict (or an object with to_dict()): \"nodes\" (node patterns\n"
    "        with aliases, label filters and filters), \"pieces\" (edges and variable-length paths\n"
    "        between aliases), \"where\", \"return\", \"order_by\", \"skip\", \"limit\" (default 1000),\n"
    "        \"cursor\", \"at_epoch\" (epoch ms), \"params\", \"output\" ({\"mode\", \"compact_rows\"}) and\n"
    "        \"options\" (allow_full_scan and caps such as max_intermediate_bindings). See\n"
    "        docs/requests.md.\n"
    "\n"
    "Returns:\n"
    "    dict: \"columns\" (list[str]), \"rows\" (dicts from column to value, or lists with\n"
    "    compact_rows), \"next_cursor\" (str or None), \"stats\" (dict) and \"plan\" (dict or None).\n"
    "\n"
    "Raises:\n"
    "    TypeError, ValueError: a malformed request; the message names the field.\n"
    "    VelvaRootError: the database is closed, a cap was exceeded (the message names the option to\n"
    "        raise), or the pattern has no anchor and allow_full_scan is not set.\n";
// Same request as query_graph_rows, but its Raises section uses the shared VR_DOC_RAISES_ENGINE
// text instead of listing cap and anchor errors.
constexpr const char* kExplainGraphRowsDoc =
    "explain_graph_rows($self, request)\n--\n\n"
    "Compile a graph pattern request and describe its plan without running it.\n"
    "\n"
    "Args:\n"
    "    request: a graph-row request dict (or an object with to_dict()): \"nodes\" (node patterns\n"
    "        with aliases, label filters and filters), \"pieces\" (edges and variable-length paths\n"
    "        between aliases), \"where\", \"return\", \"order_by\", \"skip\", \"limit\" (default 1000),\n"
    "        \"cursor\", \"at_epoch\" (epoch ms), \"params\", \"output\" ({\"mode\", \"compact_rows\"}) and\n"
    "        \"options\" (allow_full_scan and caps such as max_intermediate_bindings). See\n"
    "        docs/requests.md.\n"
    "\n"
    "Returns:\n"
    "    dict: \"columns\", \"effective_at_epoch\", \"fingerprint\", \"plan\", \"row_ops\", \"order\", \"cursor\",\n"
    "    \"projection\", \"caps\", \"summaries\", \"warnings\" and \"notes\".\n"
    "\n"
    "Raises:\n"
    "    TypeError, ValueError: a malformed request; the message names the field.\n"
    VR_DOC_RAISES_ENGINE;
// The pipeline request is a list of stages and uses the same output.compact_rows flag as graph
// rows to pick the row shape.
constexpr const char* kQueryGraphPipelineDoc =
    "query_graph_pipeline($self, request)\n--\n\n"
    "Run a multi-stage graph pipeline and return one page of rows.\n"
    "\n"
    "Args:\n"
    "    request: a graph pipeline dict (or an object with to_dict()): \"stages\" (a list of\n"
    "        {\"kind\": \"match\" | \"project\" | \"with\" | \"return\" | \"shortest_path\" | \"call\" |\n"
    "        \"union\", ...}), \"skip\", \"limit\", \"cursor\", \"at_epoch\", \"params\", \"output\" and\n"
    "        \"options\" (allow_full_scan and caps such as max_pipeline_rows and max_groups). See\n"
    "        docs/requests.md.\n"
    "\n"
    "Returns:\n"
    "    dict: \"columns\" (list[str]), \"rows\", \"next_cursor\" (str or None), \"stats\" (dict) and \"plan\"\n"
    "    (dict or None).\n"
    "\n"
    "Raises:\n"
    "    TypeError, ValueError: a malformed request; the message names the field.\n"
    "    VelvaRootError: the database is closed, or a cap was exceeded (the message names it).\n";
// Same request as query_graph_pipeline; the explain dict has one entry per stage under "stages".
constexpr const char* kExplainGraphPipelineDoc =
    "explain_graph_pipeline($self, request)\n--\n\n"
    "Compile a graph pipeline and describe its plan, stage by stage, without running it.\n"
    "\n"
    "Args:\n"
    "    request: a graph pipeline dict (or an object with to_dict()): \"stages\" (a list of\n"
    "        {\"kind\": \"match\" | \"project\" | \"with\" | \"return\" | \"shortest_path\" | \"call\" |\n"
    "        \"union\", ...}), \"skip\", \"limit\", \"cursor\", \"at_epoch\", \"params\", \"output\" and\n"
    "        \"options\" (allow_full_scan and caps such as max_pipeline_rows and max_groups). See\n"
    "        docs/requests.md.\n"
    "\n"
    "Returns:\n"
    "    dict: \"columns\", \"effective_at_epoch\", \"fingerprint\", \"stages\" (one dict per stage),\n"
    "    \"row_ops\", \"order\", \"cursor\", \"projection\", \"caps\", \"summaries\", \"stats\", \"warnings\", \"notes\".\n"
    "\n"
    "Raises:\n"
    "    TypeError, ValueError: a malformed request; the message names the field.\n"
    VR_DOC_RAISES_ENGINE;
// The parameter is named _request and documented as ignored, but binding still runs against this
// signature.
constexpr const char* kQueryPatternDoc =
    "query_pattern($self, _request)\n--\n\n"
    "Retired: pattern queries are graph-row queries now; use query_graph_rows.\n"
    "\n"
    "Args:\n"
    "    _request: ignored.\n"
    "\n"
    "Returns:\n"
    "    Never returns.\n"
    "\n"
    "Raises:\n"
    "    VelvaRootError: always (\"query_pattern is unsupported; use query_graph_rows\").\n";
// Same retired shape as kQueryPatternDoc, pointing callers to explain_graph_rows instead.
constexpr const char* kExplainPatternQueryDoc =
    "explain_pattern_query($self, _request)\n--\n\n"
    "Retired: use explain_graph_rows.\n"
    "\n"
    "Args:\n"
    "    _request: ignored.\n"
    "\n"
    "Returns:\n"
    "    Never returns.\n"
    "\n"
    "Raises:\n"
    "    VelvaRootError: always (\"explain_pattern_query is unsupported; use explain_graph_rows\").\n";

// Doc is the address of a doc-string constant rather than the string itself, because a string
// literal cannot be a template argument. Each distinct Doc gets its own instantiation and so its
// own static ArgumentSpec, built on the first call and reused afterward. name is read only on that
// first call.
template <const char* const* Doc>
PyResult<BoundArguments> bind_request(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                      const char* name) {
  // A function-local static is initialized once, even when two threads reach it together, by the
  // C++ rules for such statics.
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", name, *Doc);
  return bind_velvaroot_method(spec, self, args, nargs, kwnames);
}

// Flow shared by every query method: bind, parse the dict in bound[0], run the engine call inside
// with_engine, then convert the success in the finish lambda. The query is fully built before the
// engine lambda captures it by reference.
PyResult<OwnedRef> velvaroot_query_node_ids(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames) {
  PyResult<BoundArguments> bound = bind_request<&kQueryNodeIdsDoc>(self, args, nargs, kwnames, "query_node_ids");
  VR_TRY(bound);
  PyResult<NodeQuery> query = parse_node_query_request((*bound)[0]);
  VR_TRY(query);
  return finish(with_engine(self, [&](Database& db) { return run_node_id_query(db, *query); }),
                [](NodeIdQueryPage&& page) {
                  // The id vector is moved into an id buffer that backs the IdArray items, not
                  // copied element by element. next_cursor is copied as is and, per the doc, is
                  // None on the last page.
                  return create_py_object(g_id_page_result_class,
                                          IdPageResultValue{make_id_buffer(std::move(page.ids)), page.next_cursor});
                });
}

PyResult<OwnedRef> velvaroot_query_nodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyResult<BoundArguments> bound = bind_request<&kQueryNodesDoc>(self, args, nargs, kwnames, "query_nodes");
  VR_TRY(bound);
  PyResult<NodeQuery> query = parse_node_query_request((*bound)[0]);
  VR_TRY(query);
  // The explicit return type lets both branches, the forwarded engine error and the filled value,
  // convert to one Result type.
  auto work = [&](Database& db) -> Result<NodePageResultValue> {
    auto page = run_node_query(db, *query);
    // An engine failure is forwarded unchanged, so no partial page is converted.
    if (!page) return fail(std::move(page.error()));
    NodePageResultValue value;
    // Each NamedNodeRecord is moved into its view value, and reserve keeps the loop from
    // reallocating. A page of 3 nodes gives items of length 3, in the engine's order.
    value.items.reserve(page->nodes.size());
    for (NamedNodeRecord& node : page->nodes) value.items.push_back(node_view_value(std::move(node)));
    value.next_cursor = page->next_cursor;
    return value;
  };
  // By this point the value is complete, so the converter only wraps it in the node page class.
  return finish(with_engine(self, work), [](NodePageResultValue&& value) {
    return create_py_object(g_node_page_result_class, std::move(value));
  });
}

// Edge twin of velvaroot_query_node_ids: the same flow with parse_edge_query_request and
// run_edge_id_query, and the same IdPageResult class for the page.
PyResult<OwnedRef> velvaroot_query_edge_ids(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames) {
  PyResult<BoundArguments> bound = bind_request<&kQueryEdgeIdsDoc>(self, args, nargs, kwnames, "query_edge_ids");
  VR_TRY(bound);
  PyResult<EdgeQuery> query = parse_edge_query_request((*bound)[0]);
  VR_TRY(query);
  return finish(with_engine(self, [&](Database& db) { return run_edge_id_query(db, *query); }),
                [](EdgeIdQueryPage&& page) {
                  return create_py_object(g_id_page_result_class,
                                          IdPageResultValue{make_id_buffer(std::move(page.ids)), page.next_cursor});
                });
}

PyResult<OwnedRef> velvaroot_query_edges(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyResult<BoundArguments> bound = bind_request<&kQueryEdgesDoc>(self, args, nargs, kwnames, "query_edges");
  VR_TRY(bound);
  PyResult<EdgeQuery> query = parse_edge_query_request((*bound)[0]);
  VR_TRY(query);
  // Mirrors the node work lambda: it forwards the engine error, or else moves each NamedEdgeRecord
  // into an edge view value.
  auto work = [&](Database& db) -> Result<EdgePageResultValue> {
    auto page = run_edge_query(db, *query);
    if (!page) return fail(std::move(page.error()));
    EdgePageResultValue value;
    value.items.reserve(page->edges.size());
    for (NamedEdgeRecord& edge : page->edges) value.items.push_back(edge_view_value(std::move(edge)));
    value.next_cursor = page->next_cursor;
    return value;
  };
  return finish(with_engine(self, work), [](EdgePageResultValue&& value) {
    return create_py_object(g_edge_page_result_class, std::move(value));
  });
}

// Parses the same node query as query_node_ids but asks the engine only for a plan.
// query_plan_to_py_dict receives the explain by reference and builds the dict described in the
// doc.
PyResult<OwnedRef> velvaroot_explain_node_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                PyObject* kwnames) {
  PyResult<BoundArguments> bound =
      bind_request<&kExplainNodeQueryDoc>(self, args, nargs, kwnames, "explain_node_query");
  VR_TRY(bound);
  PyResult<NodeQuery> query = parse_node_query_request((*bound)[0]);
  VR_TRY(query);
  return finish(with_engine(self, [&](Database& db) { return explain_node_query(db, *query); }),
                [](QueryExplain&& explain) { return query_plan_to_py_dict(explain); });
}

// Edge version of the node explain; the same converter builds the dict for edge plans.
PyResult<OwnedRef> velvaroot_explain_edge_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                PyObject* kwnames) {
  PyResult<BoundArguments> bound =
      bind_request<&kExplainEdgeQueryDoc>(self, args, nargs, kwnames, "explain_edge_query");
  VR_TRY(bound);
  PyResult<EdgeQuery> query = parse_edge_query_request((*bound)[0]);
  VR_TRY(query);
  return finish(with_engine(self, [&](Database& db) { return explain_edge_query(db, *query); }),
                [](QueryExplain&& explain) { return query_plan_to_py_dict(explain); });
}

// The cursor is decoded before a read is admitted; the view, the compile and the explain run with the
// interpreter lock released.
PyResult<OwnedRef> velvaroot_query_graph_rows(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                              PyObject* kwnames) {
  PyResult<BoundArguments> bound = bind_request<&kQueryGraphRowsDoc>(self, args, nargs, kwnames, "query_graph_rows");
  VR_TRY(bound);
  // parse_graph_row_request does all request validation here, before the engine lambda runs. Its
  // TypeError or ValueError names the bad field, per the doc.
  PyResult<GraphRowQuery> query = parse_graph_row_request((*bound)[0]);
  VR_TRY(query);
  // compact_rows is copied out of the parsed request and captured by value, so the converter never
  // reaches back into query. True gives rows as lists; false gives dicts from column to value.
  const bool compact_rows = query->output.compact_rows;
  return finish(with_engine(self, [&](Database& db) { return query_graph_rows(db, *query); }),
                [compact_rows](GraphRowPage&& page) { return graph_row_page_to_py_dict(page, compact_rows); });
}

PyResult<OwnedRef> velvaroot_explain_graph_rows(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                PyObject* kwnames) {
  PyResult<BoundArguments> bound =
      bind_request<&kExplainGraphRowsDoc>(self, args, nargs, kwnames, "explain_graph_rows");
  VR_TRY(bound);
  PyResult<GraphRowQuery> query = parse_graph_row_request((*bound)[0]);
  VR_TRY(query);
  // graph_rows_explain_request compiles the request without running it. The converter turns the
  // explain into the dict of columns, plan, caps and notes that the doc lists.
  return finish(with_engine(self, [&](Database& db) { return graph_rows_explain_request(db, *query); }),
                [](GraphRowExplain&& explain) { return graph_row_plan_to_py_dict(explain); });
}

PyResult<OwnedRef> velvaroot_query_graph_pipeline(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                  PyObject* kwnames) {
  PyResult<BoundArguments> bound =
      bind_request<&kQueryGraphPipelineDoc>(self, args, nargs, kwnames, "query_graph_pipeline");
  VR_TRY(bound);
  // Same parse-before-engine order, with parse_graph_pipeline_request building the staged query.
  PyResult<GraphPipelineQuery> query = parse_graph_pipeline_request((*bound)[0]);
  VR_TRY(query);
  // Same compact_rows handling as query_graph_rows, passed to the pipeline page converter.
  const bool compact_rows = query->output.compact_rows;
  return finish(with_engine(self, [&](Database& db) { return query_graph_pipeline(db, *query); }),
                [compact_rows](GraphPipelinePage&& page) { return graph_pipeline_page_to_py_dict(page, compact_rows); });
}

// Like query_graph_pipeline: the request is parsed before the engine is taken, and the explain (with its
// compile, cursor checks and admitted read) runs with the interpreter lock released.
PyResult<OwnedRef> velvaroot_explain_graph_pipeline(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                    PyObject* kwnames) {
  PyResult<BoundArguments> bound =
      bind_request<&kExplainGraphPipelineDoc>(self, args, nargs, kwnames, "explain_graph_pipeline");
  VR_TRY(bound);
  PyResult<GraphPipelineQuery> query = parse_graph_pipeline_request((*bound)[0]);
  VR_TRY(query);
  // The plan converter emits one dict per stage under "stages", per the doc.
  return finish(with_engine(self, [&](Database& db) { return explain_graph_pipeline(db, *query); }),
                [](GraphPipelineExplain&& plan) { return graph_pipeline_plan_to_py_dict(plan); });
}

// The two retired pattern methods refuse without looking at the request or the engine.
PyResult<OwnedRef> velvaroot_query_pattern(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
  PyResult<BoundArguments> bound = bind_request<&kQueryPatternDoc>(self, args, nargs, kwnames, "query_pattern");
  // Binding still runs, so a call with the wrong arguments fails there before the unsupported
  // message is raised.
  VR_TRY(bound);
  // with_engine is never called, so this fixed message naming the replacement method is raised
  // even on a closed database.
  return py_fail(lazy_velvaroot_error_static("query_pattern is unsupported; use query_graph_rows"));
}

PyResult<OwnedRef> velvaroot_explain_pattern_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                   PyObject* kwnames) {
  PyResult<BoundArguments> bound =
      bind_request<&kExplainPatternQueryDoc>(self, args, nargs, kwnames, "explain_pattern_query");
  VR_TRY(bound);
  // Same refusal as query_pattern, naming explain_graph_rows as the replacement.
  return py_fail(lazy_velvaroot_error_static("explain_pattern_query is unsupported; use explain_graph_rows"));
}

// Registration table for this file's twelve methods. Each doc here is the same constant its
// bind_request instantiation used, so help text and binding match. The retired pattern methods
// stay listed so that calling them raises the replacement message.
const NumberedMethod kQueryMethods[] = {
    {49, {"query_node_ids", fastcall_method<velvaroot_query_node_ids>(), kFastcall, kQueryNodeIdsDoc}},
    {50, {"query_nodes", fastcall_method<velvaroot_query_nodes>(), kFastcall, kQueryNodesDoc}},
    {51, {"query_edge_ids", fastcall_method<velvaroot_query_edge_ids>(), kFastcall, kQueryEdgeIdsDoc}},
    {52, {"query_edges", fastcall_method<velvaroot_query_edges>(), kFastcall, kQueryEdgesDoc}},
    {54, {"explain_node_query", fastcall_method<velvaroot_explain_node_query>(), kFastcall, kExplainNodeQueryDoc}},
    {55, {"explain_edge_query", fastcall_method<velvaroot_explain_edge_query>(), kFastcall, kExplainEdgeQueryDoc}},
    {57, {"query_graph_rows", fastcall_method<velvaroot_query_graph_rows>(), kFastcall, kQueryGraphRowsDoc}},
    {58, {"explain_graph_rows", fastcall_method<velvaroot_explain_graph_rows>(), kFastcall, kExplainGraphRowsDoc}},
    {59,
     {"query_graph_pipeline", fastcall_method<velvaroot_query_graph_pipeline>(), kFastcall, kQueryGraphPipelineDoc}},
    {60,
     {"explain_graph_pipeline", fastcall_method<velvaroot_explain_graph_pipeline>(), kFastcall,
      kExplainGraphPipelineDoc}},
    {53, {"query_pattern", fastcall_method<velvaroot_query_pattern>(), kFastcall, kQueryPatternDoc}},
    {56,
     {"explain_pattern_query", fastcall_method<velvaroot_explain_pattern_query>(), kFastcall,
      kExplainPatternQueryDoc}},
};

}  // namespace

// Returns a view of the static table, which stays valid for the program's lifetime.
std::span<const NumberedMethod> query_methods() { return kQueryMethods; }

}  // namespace velvaroot::py
