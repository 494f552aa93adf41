// VelvaRoot methods: secondary property indexes.
#include "velvaroot_frame.hpp"

namespace velvaroot::py {

std::span<const NumberedMethod> index_methods() { return {}; }

}  // namespace velvaroot::py
