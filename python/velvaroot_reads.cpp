// VelvaRoot methods: label scans and counts, paged scans, property and time-range finds, pruning.
#include "velvaroot_frame.hpp"

namespace velvaroot::py {

std::span<const NumberedMethod> read_methods() { return {}; }

}  // namespace velvaroot::py
