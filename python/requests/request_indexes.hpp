// Secondary index descriptions: the `spec` dict of ensure_* and drop_*_property_index, checked for shape
// and metadata field names. The engine then checks the field list as a whole (1 to 8 fields, no repeats,
// no empty property key).
//
// Every message begins "invalid secondary index: ". TypeError for a spec, field list or field of the wrong
// type; ValueError for everything else. Runs with the interpreter lock held and keeps nothing.
#pragma once

#include <string_view>

#include "api/database_indexes.hpp"
#include "core/py_errors.hpp"

namespace velvaroot::py {

// `edge` selects the metadata names of edge indexes.
PyResult<PropertyIndexSpec> parse_property_index_spec(PyObject* spec, bool edge);

PyResult<NodeMetadataField> parse_node_metadata_field(std::string_view name);
PyResult<EdgeMetadataField> parse_edge_metadata_field(std::string_view name);

}  // namespace velvaroot::py
