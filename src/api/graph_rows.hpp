// Graph-row values and expressions as the binding sees them: the expression tree that request
// dictionaries become, its diagnostic text, the nesting cap both share, and the output values (nodes,
// edges, paths and plain values) that pages hand back,
// and the explain of a request.
#pragma once

#include "api/values.hpp"
#include "rows/graph_expr.hpp"
#include "rows/graph_expr_debug.hpp"
#include "rows/graph_plan_explain.hpp"
#include "rows/graph_request.hpp"
#include "rows/graph_row_explain.hpp"
#include "rows/graph_value.hpp"
