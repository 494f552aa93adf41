// VelvaRoot methods: label catalogue, node and edge writes, batches and graph patches.
#include "velvaroot_frame.hpp"

namespace velvaroot::py {

std::span<const NumberedMethod> write_methods() { return {}; }

}  // namespace velvaroot::py
