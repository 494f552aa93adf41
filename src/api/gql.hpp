// GQL statements of an open database: the call's options, its parameters, the statement dispatcher that
// runs one statement (gql_execute_statement), the explain that tells how it would run (gql_explain_statement),
// the parse that names the parameters a text references (gql_parse_collect_params), and the result values
// and plan records both hand back. The dispatcher and the explain take no lock of their own: callers
// holding the Python interpreter lock release it around them; the parse runs with it held.
#pragma once

#include "api/values.hpp"
#include "gql/gql_execute.hpp"
#include "gql/gql_explain.hpp"
#include "gql/gql_options.hpp"
#include "gql/gql_params.hpp"
#include "gql/gql_parser.hpp"
#include "gql/gql_result.hpp"
#include "gql/gql_stats.hpp"
#include "gql/gql_value.hpp"
