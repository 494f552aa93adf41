// A readable dump of a parsed graph-row request, so that tests can check what each field became.
#pragma once

#include <string>

#include "api/graph_rows.hpp"

namespace velvaroot::py {

std::string graph_request_debug(const GraphRowQuery& query);

}  // namespace velvaroot::py
