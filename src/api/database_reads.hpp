// The scans, pages, finds and prune-policy requests of an open database, as the binding calls them
// (client/reads.hpp).
#pragma once

#include "client/reads.hpp"
