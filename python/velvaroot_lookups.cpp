// VelvaRoot methods: lookups by id, key and edge triple.
#include "velvaroot_frame.hpp"

namespace velvaroot::py {

std::span<const NumberedMethod> lookup_methods() { return {}; }

}  // namespace velvaroot::py
