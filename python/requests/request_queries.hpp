// Node and edge query requests as Python gives them: the request dictionaries of query_nodes,
// query_node_ids, query_edges, query_edge_ids and their explain twins, with their filter trees.
//
// Only the form of each field is checked here (types, presence, the operator families of a filter leaf);
// every judgement about the query as a whole (whether it names a driving input, whether keys have one
// label, whether a range bound is a finite number) is the engine's, made when it prepares the query. The
// request dictionaries ignore unknown top-level keys; filter objects refuse them.
//
// Filter trees are read recursively, one level of C++ stack per level of "and", "or" and "not". The
// parsers refuse a tree deeper than the engine's own filter depth cap with ValueError before the engine
// is reached, so neither the parse, nor the engine's walks, nor the destruction of the parsed tree can
// run the stack out.
//
// All functions run with the interpreter lock held and keep no state. Messages begin with the context
// text the caller passes ("node query filter and[1]").
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "api/queries.hpp"
#include "core/py_errors.hpp"
#include "core/py_ref.hpp"

namespace velvaroot::py {

// The deepest filter tree accepted: a leaf directly in the request is level 1.
inline constexpr int kMaxRequestFilterDepth = 128;

// A request object (a dict, or an object whose to_dict() returns one) converted into the engine's query.
PyResult<NodeQuery> parse_node_query_request(PyObject* request);
PyResult<EdgeQuery> parse_edge_query_request(PyObject* request);

// The same on a request dictionary.
PyResult<NodeQuery> parse_node_query(PyObject* dict);
PyResult<EdgeQuery> parse_edge_query(PyObject* dict);

// Field readers shared with the other request parsers; `ctx` is the complete context text of the field
// ("node query ids", "edge query limit").
PyResult<std::vector<std::uint64_t>> parse_id_list(PyObject* dict, std::string_view key, std::string_view ctx);
// Absent, None or 0: no limit.
PyResult<std::optional<std::uint64_t>> parse_limit_field(PyObject* dict, std::string_view ctx);
PyResult<std::optional<std::uint64_t>> parse_after_field(PyObject* dict, std::string_view ctx);
PyResult<std::optional<NodeLabelFilter>> parse_label_filter_field(PyObject* dict, std::string_view ctx);
// `ctx` is the request's context ("node query"); the filter's own is "{ctx} filter". The node form
// refuses the retired "where" and "predicates" first; the edge form leaves that to its caller.
PyResult<std::optional<NodeFilter>> parse_node_filter_field(PyObject* dict, std::string_view ctx);
PyResult<std::optional<EdgeFilter>> parse_edge_filter_field(PyObject* dict, std::string_view ctx);

// One filter tree object.
PyResult<NodeFilter> parse_node_filter(PyObject* object, std::string_view ctx);
PyResult<EdgeFilter> parse_edge_filter(PyObject* object, std::string_view ctx);

}  // namespace velvaroot::py
