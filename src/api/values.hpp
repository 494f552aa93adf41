// The values and records of the public surface: errors and results, property values and maps, node and
// edge records with their ids, and directions. The named records reads return (labels given by name) come
// with the lookups (api/database_lookups.hpp).
#pragma once

#include "common/direction.hpp"
#include "common/engine_error.hpp"
#include "common/property_value.hpp"
#include "common/records.hpp"
