// Vector search over an open database: dense, sparse and hybrid requests and their hits.
#pragma once

#include "api/values.hpp"
#include "search/vector_search.hpp"
