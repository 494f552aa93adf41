// The names of the property value kinds, in PropKind order: the JSON and MessagePack forms carry them as
// variant tags, and the debug text shows them.
#pragma once

#include <array>
#include <string_view>

#include "common/property_value.hpp"

namespace velvaroot {

inline constexpr std::array<std::string_view, kPropKindCount> kPropKindNames = {
    "Null", "Bool", "Int", "UInt", "Float", "String", "Bytes", "Array", "Map"};

}  // namespace velvaroot
