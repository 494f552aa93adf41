// GQL statements of an open database: the call's options, its parameters, the statement dispatcher that
// runs one statement (gql_execute_statement), the explain that tells how it would run (gql_explain_statement),
// the parse that names the parameters a text references (gql_parse_collect_params), and the result values
// and plan records both hand back. The dispatcher and the explain take no lock of their own: callers
// holding the Python interpreter lock release it around them; the parse runs with it held.
#pragma once

#include "api/values.hpp"
#include "common/param_caps.hpp"  // the binding words its parameter checks as the engine does
#include "gql/exec/execute.hpp"
#include "gql/explain/explain.hpp"
#include "gql/check/options.hpp"
#include "gql/check/params.hpp"
#include "gql/parser/parser.hpp"
#include "gql/lower/result.hpp"
#include "gql/lower/stats.hpp"
#include "gql/check/value.hpp"
