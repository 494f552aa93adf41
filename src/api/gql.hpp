// GQL statements of an open database: the call's options, its parameters and the result values.
#pragma once

#include "api/values.hpp"
#include "gql/gql_options.hpp"
#include "gql/gql_params.hpp"
#include "gql/gql_value.hpp"
