// Which side of a node an adjacency walk follows.
#pragma once

#include <cstdint>

namespace velvaroot {

// Outgoing follows edges whose `from` is the node, Incoming those whose `to` is, Both the two in turn.
enum class Direction : std::uint8_t { Outgoing = 0, Incoming = 1, Both = 2 };

}  // namespace velvaroot
