// Records to write as Python gives them: node inputs and edge inputs (the dicts of batch_upsert_nodes,
// batch_upsert_edges and graph patches), the edge invalidation entries of graph patches, vectors, id lists
// and lists of property values.
//
// Only Python types and presence are checked here; the engine validates what the values mean (label names
// and counts, key length, vectors, weights, validity windows). A list is converted whole before anything
// is written: the first failing item ends the conversion, and the message does not say which item it was.
// Keys a dict holds beyond the ones read are ignored.
//
// All functions run with the interpreter lock held and keep no state.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "api/database_writes.hpp"
#include "api/values.hpp"
#include "core/py_errors.hpp"
#include "core/py_ref.hpp"

namespace velvaroot::py {

// The most entries a dense or sparse vector argument may have. A node's vector travels in one log frame,
// where every entry takes at least four bytes, so a longer one could never be stored, nor match a stored
// one in a search.
inline constexpr std::size_t kMaxVectorEntries = kMaxLoggedRequestBytes / sizeof(float);
// The most ids one call reads from an id sequence. Deletions carry their ids in one log frame, at least a
// byte each; reads are held to the same bound, so that a sequence claiming a huge length is refused
// before anything is read rather than read until memory runs out.
inline constexpr std::size_t kMaxIdsPerCall = kMaxLoggedRequestBytes;

// One dict of node input: labels (required, a sequence of str, context "Node input"), key (required str:
// ValueError "Node input missing 'key'" when absent), props (dict or None), weight (a number, default 1.0,
// narrowed to 32 bits), dense_vector and sparse_vector (when present, None included, converted as
// sequences). Read in that order.
PyResult<NodeInput> parse_node_input(PyObject* item);
// Every item of a Python list, in order.
PyResult<std::vector<NodeInput>> parse_node_inputs(PyObject* list);

// One dict of edge input: from_id, to_id (required unsigned 64-bit ints: ValueError "Edge input missing
// '{}'"), label (required str), props, weight, valid_from, valid_to (None meaning absent). Read in that
// order.
PyResult<EdgeInput> parse_edge_input(PyObject* item);
PyResult<std::vector<EdgeInput>> parse_edge_inputs(PyObject* list);

// ValueError "Missing 'edge_id'" and "Missing 'valid_to'": the invalidation entries' two required keys.
PendingException missing_edge_id_error();
PendingException missing_valid_to_error();

// The invalidate_edges list of a graph patch: dicts with edge_id (unsigned 64-bit) then valid_to (signed
// 64-bit), both required.
PyResult<std::vector<EdgeInvalidation>> parse_edge_invalidations(PyObject* list);

// A weight: the interpreter's float conversion (int, float, __float__, __index__), narrowed to the
// nearest 32-bit float with no range check (1e40 becomes infinity and the engine judges it).
PyResult<float> extract_weight(PyObject* object);

// A sequence (not a str) of numbers, each converted as a weight. One holding more than kMaxVectorEntries
// is ValueError "too many vector entries: the sequence holds {}, at most {} are accepted" (the same for
// the sparse form below).
PyResult<std::vector<float>> extract_dense_vector(PyObject* object);

// A sequence (not a str) of pairs: each a tuple of exactly two items, an unsigned 32-bit dimension and a
// number converted as a weight. A list pair is TypeError; a tuple of another length is raised with
// `length_error` ("expected tuple of length 2, but got tuple of length {}"): batch inputs report it as
// ValueError, the upsert_node argument as TypeError.
PyResult<std::vector<SparseEntry>> extract_sparse_vector(PyObject* object, ExcClass length_error);

// A sequence (not a str: TypeError "a str is not accepted as a sequence of ints") of unsigned 64-bit ids;
// a non-sequence is "'{}' object cannot be converted to 'Sequence'", an element's failure its own, and
// more than kMaxIdsPerCall ids ValueError "too many ids: the sequence holds {}, at most {} are accepted".
// An IdArray that the module returned is taken as it stands.
PyResult<std::vector<std::uint64_t>> extract_id_sequence(PyObject* object);

// Each element of a Python list converted by py_to_prop_value, in order.
PyResult<std::vector<PropValue>> py_list_to_prop_values(PyObject* list);

}  // namespace velvaroot::py
