// Stopping a running call: the stop flags that long engine loops poll, and the scope that installs them
// for the calling thread (common/interrupt.hpp).
#pragma once

#include "common/interrupt.hpp"
