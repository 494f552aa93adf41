// Graph-row values and expressions as the binding sees them: the expression tree that request
// dictionaries become, its diagnostic text, the nesting cap both share, and the output values (nodes,
// edges, paths and plain values) that pages hand back,
// and the explain of a request.
#pragma once

#include "api/values.hpp"
#include "rows/expr/expr.hpp"
#include "rows/expr/expr_debug.hpp"
#include "rows/plan/plan_explain.hpp"
#include "rows/plan/request.hpp"
#include "rows/plan/row_explain.hpp"
#include "rows/values/value.hpp"
