// `pipeline_probe(what, *args)`: reaches the graph pipeline conversions that no database method calls yet.
//
//   ("request", request)   -> the text form of the pipeline request the object parses into
//   ("caps", request)      -> the limits dictionary of the parsed request's options
//   ("stats", profiled)    -> the statistics dictionary of a page whose counters are 1, 2, 3, ... in field
//                             order, except db_hits, which is the largest unsigned 64-bit value; elapsed_us
//                             123 when profiled, else absent; effective_at_epoch -5; warnings "w1", "w2"
#include "pipeline_probe.hpp"

#include <string>

#include "requests/graph_pipeline_dicts.hpp"
#include "core/py_convert.hpp"
#include "core/py_dispatch.hpp"
#include "requests/request_graph_pipeline.hpp"

namespace velvaroot::py {

namespace {

PendingException bad(const std::string& what) {
  return lazy_type_error("pipeline_probe: " + what);
}

PyResult<OwnedRef> probe(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs != 2 || kwnames != nullptr) return py_fail(bad("pipeline_probe(what, argument)"));
  PyResult<std::string_view> what = extract_str(args[0]);
  VR_TRY(what);
  if (*what == "request" || *what == "caps") {
    PyResult<GraphPipelineQuery> query = parse_graph_pipeline_request(args[1]);
    VR_TRY(query);
    if (*what == "caps") return pipeline_options_to_py_dict(query->options);
    return str_from_utf8(graph_pipeline_query_debug(*query));
  }
  if (*what == "stats") {
    GraphPipelineStats stats;
    std::uint64_t n = 0;
    for (std::uint64_t* counter :
         {&stats.rows_returned, &stats.rows_entered_pipeline, &stats.rows_after_filter, &stats.intermediate_rows,
          &stats.pipeline_rows_materialized, &stats.groups, &stats.collect_items, &stats.union_branches,
          &stats.union_dedup_keys, &stats.subquery_invocations, &stats.subquery_cache_hits,
          &stats.shortest_path_pairs, &stats.shortest_path_cache_hits}) {
      *counter = ++n;
    }
    stats.db_hits = UINT64_MAX;
    if (args[1] == Py_True) stats.elapsed_us = 123;
    stats.effective_at_epoch = -5;
    stats.warnings = {"w1", "w2"};
    return pipeline_stats_to_py_dict(stats);
  }
  return py_fail(bad("unknown probe " + std::string(*what)));
}

}  // namespace

PyObject* pipeline_probe_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return fastcall_entry<probe>(module, args, nargs, kwnames);
}

}  // namespace velvaroot::py
