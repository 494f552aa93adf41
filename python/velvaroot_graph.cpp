// VelvaRoot methods: neighbour listings and degrees.
#include <span>

#include "velvaroot_frame.hpp"

namespace velvaroot::py {

// No method of this area is in the table yet.
std::span<const NumberedMethod> graph_methods() { return {}; }

}  // namespace velvaroot::py
