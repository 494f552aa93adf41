// Secondary property index operations of an open database, as the binding calls them (client/indexes.hpp).
#pragma once

#include "client/indexes.hpp"
