// Point lookups and the label catalogue of an open database, as the binding calls them (client/lookups.hpp).
#pragma once

#include "client/lookups.hpp"
