// Graph pipeline requests as Python gives them: the request dictionary of query_graph_pipeline and
// explain_graph_pipeline, with its stages (match, project/with/return, shortest_path, call, union), page,
// parameters, output and options. The same reader serves nested requests: union branches, call queries and
// the bodies of `exists` expressions.
//
// Only shapes and Python types are checked here; whether the stages fit together and respect the limits is
// the pipeline compiler's judgement. Keys the reader does not read are ignored (at the top level, in
// options, and in every stage, endpoint and key dictionary); a key holding None counts as absent.
//
// Nested requests and the expressions inside them count nesting levels together: a request is one level
// deeper than the stage or expression that holds it, and an expression's operands go one level deeper
// still. Beyond kGraphMaxNesting levels the read stops with ValueError ("{} nesting exceeds {} levels"
// for a request, the expression reader's message for an expression), so no Python input can run the stack
// out, here or in the engine's walks.
//
// All functions run with the interpreter lock held and keep no state; the first failure ends the read.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "api/graph_pipelines.hpp"
#include "core/py_errors.hpp"

namespace velvaroot::py {

// A request object (a dict, or an object whose to_dict() returns one) converted into the engine's request.
PyResult<GraphPipelineQuery> parse_graph_pipeline_request(PyObject* request, std::size_t depth = 0);
PyResult<GraphPipelineQuery> parse_graph_pipeline(PyObject* dict, std::size_t depth = 0);

// The stage readers; `label` is the stage's ("graph pipeline stages[2]").
PyResult<GraphPipelineMatchStage> parse_match_stage(PyObject* dict, const std::string& label, std::size_t depth);
PyResult<GraphProjectStage> parse_project_stage(PyObject* dict, const std::string& label, std::string_view kind,
                                                std::size_t depth);
PyResult<GraphShortestPathStage> parse_path_stage(PyObject* dict, const std::string& label, std::size_t depth);
PyResult<GraphUnionStage> parse_union_stage(PyObject* dict, const std::string& label, std::size_t depth);
// Also the reader of the `exists` expression form. `depth` is the level of the body's query.
PyResult<GraphSubqueryStage> parse_subquery_stage(PyObject* dict, const std::string& label, std::size_t depth);
PyResult<GraphShortestPathEndpoint> parse_path_endpoint(PyObject* value, const std::string& label, std::size_t depth);

}  // namespace velvaroot::py
