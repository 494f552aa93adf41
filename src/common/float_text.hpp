// Float texts of the debug forms (property values, graph values and their explain lines).
#pragma once

#include <string>

namespace velvaroot {

// The debug text of a float: the shortest digits that read back as the same value at its own width, laid
// out positionally with at least one fractional digit for zero and 1e-4 <= |x| < 1e16 ("2.0", "-0.0",
// "0.0001"), in scientific form otherwise ("1e16", "1.5e-7": no plus sign, no zero padding); "NaN", "inf",
// "-inf".
void append_float_debug(std::string& out, double x);
void append_float32_debug(std::string& out, float x);

}  // namespace velvaroot
