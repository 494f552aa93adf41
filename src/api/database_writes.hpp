// The write requests of an open database, as the binding calls them (client/writes.hpp).
#pragma once

#include "client/writes.hpp"
