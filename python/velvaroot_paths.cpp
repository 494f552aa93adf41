// VelvaRoot methods: shortest paths.
#include <span>

#include "velvaroot_frame.hpp"

namespace velvaroot::py {

// No method of this area is in the table yet.
std::span<const NumberedMethod> path_methods() { return {}; }

}  // namespace velvaroot::py
