// Schema requests from Python: schema literals, node and edge schema dicts, graph schemas and alter
// operations; and the dicts a stored schema is shown as, of the same shape as the dicts that declare it, so
// that a schema read back can be passed in again unchanged.
//
// The parsers check shape and Python types only (which keys exist, the type of each value, the spelling of
// enumerated texts, defaults of absent keys); what the rules mean is the engine's to check. Every error is a
// Python exception raised at the first failure in reading order, with the context texts of the messages
// ("node schema properties['age'] numeric_min"). Interpreter lock held; nothing is kept between calls.
#pragma once

#include <vector>

#include "api/database_schemas.hpp"
#include "core/py_errors.hpp"
#include "core/py_ref.hpp"

namespace velvaroot::py {

// One literal of an enum list or a bound: None, bool, a signed 64-bit int, {'type': 'uint', 'value': n}, a
// finite float, str, bytes/bytearray, list/tuple, dict (string keys).
PyResult<PropValue> parse_schema_literal(PyObject* value);
PyResult<SchemaValueType> parse_schema_value_type(PyObject* item);
// The reverse; a UInt comes back in the typed form.
PyResult<OwnedRef> schema_literal_to_py(const PropValue& value);

// `schema` is a dict (or subclass); the caller has checked.
PyResult<NodeSchema> parse_node_schema(PyObject* schema);
PyResult<EdgeSchema> parse_edge_schema(PyObject* schema);
PyResult<GraphSchema> parse_graph_schema(PyObject* schema);
// The operations argument of alter_graph_schema: a list or tuple of operation dicts.
PyResult<std::vector<GraphSchemaAlteration>> parse_graph_schema_operations(PyObject* operations);

// The description dicts: every key present, absent rules as None.
PyResult<OwnedRef> node_schema_to_py_dict(const NodeSchema& schema);
PyResult<OwnedRef> edge_schema_to_py_dict(const EdgeSchema& schema);

}  // namespace velvaroot::py
