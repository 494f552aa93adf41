// Node and edge queries of an open database (filters, ordering, pages of values or ids) and the explain
// of the plan a query would run.
#pragma once

#include "api/values.hpp"
#include "query/edge_execution.hpp"
#include "query/node_query.hpp"
#include "query/query_explain.hpp"
