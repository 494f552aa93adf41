// One page of a graph-row request over an open database, as the binding calls it (client/graph_rows.hpp).
#pragma once

#include "client/graph_rows.hpp"
