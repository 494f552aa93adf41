// Write transactions on an open database, for callers above the engine. The type lives with the
// engine's transaction machinery, so that a statement executor below this layer can run a whole
// statement in one transaction.
#pragma once

#include "engine/txn/write_txn.hpp"
