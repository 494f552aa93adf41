// VelvaRoot methods: beginning a write transaction.
#include "velvaroot_frame.hpp"

namespace velvaroot::py {

std::span<const NumberedMethod> txn_methods() { return {}; }

}  // namespace velvaroot::py
