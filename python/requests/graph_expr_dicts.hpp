// Expression dictionaries: the Python form of graph-row and pipeline expressions (filters, projected
// values, ordering keys, function and aggregate arguments) read into one GraphExpr.
//
// An expression is a plain value (a literal) or an expression object: a dict with exactly one of the
// discriminant keys "bytes", "list", "map", "param", "binding", "property", "node_field", "edge_field",
// "path_field", "fn", "aggregate", "exists", "op", "case", "is_null", "is_not_null". Only the shape is
// checked here; aliases, parameters, arities and types are the compiler's matter.
//
// Every message begins with the label of the value at fault: the caller's label ("graph row where"),
// extended per level (" left", " list[2]", " map.k", " args[0]", " case branches[1] when", ...), so a
// failure deep inside names its whole path. Labels are written out only when a message needs one.
//
// Expressions nest at most kGraphMaxNesting levels below the outermost one (every operand, item, argument
// and branch is one level), as the compiler and the evaluators walk them; a deeper one, a dict that
// contains itself included, is ValueError "{} expression nesting exceeds {} levels".
//
// Runs with the interpreter lock held; keeps no state; the first failure ends the conversion.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "api/graph_rows.hpp"
#include "core/py_errors.hpp"

namespace velvaroot::py {

// Reads the body of an `exists` form (a dict) under its label: the subquery reader of pipeline requests.
// `depth` is the nesting level of the body (one more than the expression's), which the reader keeps
// counting so that expressions and nested requests together stay within kGraphMaxNesting levels.
using GraphSubqueryReader = PyResult<std::shared_ptr<const GraphSubqueryStage>> (*)(PyObject* body,
                                                                                       const std::string& label,
                                                                                       std::size_t depth);

// Literals: None, bool, integers (from 0 UInt, negative Int, beyond both 64-bit ranges a float), finite
// floats, str, bytes; dicts are expression objects; anything else is TypeError "{} must be a graph
// expression". Without a subquery reader the `exists` form is NotImplementedError "{} exists subqueries
// are not accepted here".
// `depth` is the nesting level the outermost value starts at (that of the request it belongs to).
PyResult<GraphExpr> parse_expression(PyObject* value, std::string_view label,
                                     GraphSubqueryReader subquery_reader = nullptr, std::size_t depth = 0);

}  // namespace velvaroot::py
