// Schema operations of an open database, as the binding calls them (client/schemas.hpp).
#pragma once

#include "client/schemas.hpp"
