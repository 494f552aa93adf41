// Graph-row values and GQL result values for Python: plain values as their Python counterparts, node and
// edge ids as ints, and nodes, edges and paths as dicts of a fixed key order holding only the fields the
// value carries (a field a projection left out is absent, never None).
//
//   node  id, labels, key, props, weight, created_at, updated_at, dense_vector, sparse_vector
//   edge  id, from_id, to_id, label, props, weight, created_at, updated_at, valid_from, valid_to
//   path  node_ids, edge_ids, then nodes and edges when the path carries them
//
// Weights and vector components are 32-bit floats widened exactly (0.1 reads back as 0.10000000149011612);
// a sparse vector is a list of (dimension, weight) tuples; props keep the map's order.
//
// Run with the interpreter lock held and build new objects only; the first failure (a stored text that is
// not UTF-8, an interpreter failure) abandons the value and releases what was built of it.
#pragma once

#include "api/gql.hpp"
#include "api/graph_rows.hpp"
#include "core/py_errors.hpp"
#include "core/py_ref.hpp"

namespace velvaroot::py {

PyResult<OwnedRef> graph_row_value_to_py(const GraphValue& value);
PyResult<OwnedRef> graph_row_node_to_py_dict(const GraphNodeValue& node);
PyResult<OwnedRef> graph_row_edge_to_py_dict(const GraphEdgeValue& edge);
PyResult<OwnedRef> graph_row_path_to_py_dict(const GraphPathValue& path);

// GQL result values take the same forms; they carry no id kinds (a bare id is already an int).
PyResult<OwnedRef> gql_value_to_py(const GqlValue& value);
PyResult<OwnedRef> gql_node_to_py_dict(const GqlNodeValue& node);
PyResult<OwnedRef> gql_edge_to_py_dict(const GqlEdgeValue& edge);
PyResult<OwnedRef> gql_path_to_py_dict(const GqlPathValue& path);

// The limits of a GQL read for its plan's "caps": allow_full_scan, then max_rows,
// max_intermediate_bindings, max_skip, max_query_bytes, max_param_bytes, max_ast_depth, max_literal_items.
PyResult<OwnedRef> gql_limits_to_py_dict(const GqlExecutionOptions& options);

}  // namespace velvaroot::py
