// Write transactions between Python and the engine: the reference dictionaries by which a WriteTxn names
// nodes and edges, the operation list of WriteTxn.stage, and the dictionaries its reads return.
//
// Node reference: exactly one of {'id': int}, {'labels': str or [str], 'key': str} (one label) or
// {'local': alias}. Edge reference: exactly one of {'id': int}, {'from': node ref, 'to': node ref,
// 'label': str} or {'local': alias}. Keys not named are ignored; a key holding None counts as present. A
// {'local': ...} always names an alias: slots are never shown to Python.
//
// All functions run with the interpreter lock held, keep no state and never touch a transaction, so every
// malformed reference or operation is reported before the transaction is locked (also on a closed one)
// and a stage() list that fails to convert stages nothing.
#pragma once

#include <string_view>
#include <vector>

#include "api/database_txn.hpp"
#include "core/py_errors.hpp"
#include "core/py_ref.hpp"

namespace velvaroot::py {

// `dict` must be a dict (or subclass); the caller has checked. ValueError for a wrong combination of keys
// ("node ref must be exactly one of {'id'}, {'labels', 'key'}, or {'local'}", "node key ref requires
// labels", "node key ref requires key", "node key ref labels must contain exactly one label"), TypeError
// for a value of the wrong type, the interpreter's OverflowError for an id out of range.
PyResult<TxnNodeRef> parse_node_ref(PyObject* dict);

// As parse_node_ref for edges ("edge ref must be exactly one of ...", "edge ref requires from", "edge ref
// requires to", "edge ref requires label"); the endpoints' own errors pass unchanged.
PyResult<TxnEdgeRef> parse_edge_ref(PyObject* dict);

// The operations of a stage() list, in list order; the first malformed element ends the conversion.
// `list` must be a list (or subclass); the caller has checked.
PyResult<std::vector<TxnOp>> parse_txn_operations(PyObject* list);

// References written back: {'id': n}, {'labels': [label], 'key': k}, {'local': alias} ({'local': None}
// for a slot); an edge triple as {'from': ..., 'to': ..., 'label': ...}.
PyResult<OwnedRef> node_ref_to_py_dict(const TxnNodeRef& ref);
PyResult<OwnedRef> edge_ref_to_py_dict(const TxnEdgeRef& ref);

// A transaction read as a dict with a fixed key order; absent values (an id not yet given, times of a
// staged record, vectors, validity bounds) are None, never missing keys.
// Node: id, local, labels, key, props, created_at, updated_at, weight, dense_vector, sparse_vector.
PyResult<OwnedRef> txn_node_to_py_dict(const TxnNodeView& view);
// Edge: id, local, from, to, label, props, created_at, updated_at, weight, valid_from, valid_to.
PyResult<OwnedRef> txn_edge_to_py_dict(const TxnEdgeView& view);

}  // namespace velvaroot::py
