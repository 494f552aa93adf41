// Graph pipelines as the binding sees them: the request that pipeline dictionaries become, its text
// form, and the statistics a page reports.
#pragma once

#include "api/graph_rows.hpp"
#include "pipeline/pipeline_page.hpp"
#include "pipeline/pipeline_request.hpp"
