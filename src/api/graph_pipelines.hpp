// Graph pipelines as the binding sees them: the request that pipeline dictionaries become, its text
// form, the statistics a page reports and the explain record of a pipeline.
#pragma once

#include "api/graph_rows.hpp"
#include "pipeline/pipeline_explain.hpp"
#include "pipeline/pipeline_page.hpp"
#include "pipeline/pipeline_request.hpp"
#include "pipeline/pipeline_request_text.hpp"
