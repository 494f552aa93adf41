// The sink of the engine's warning lines (common/warnings.hpp): the binding routes them to its language's
// own warning machinery.
#pragma once

#include "common/warnings.hpp"
