// Write transactions on an open database, as the binding uses them (client/txn.hpp).
#pragma once

#include "client/txn.hpp"
