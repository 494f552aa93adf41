// The engine's real EngineServices: what the coordinator dispatches to once a database is open. Commits go
// through commit_ops, flushing and write admission through flush control, close through the flush worker.
// Requests of subsystems this build does not provide yet are refused with InvalidOperation
// "{kind} is not supported by this engine build".
#pragma once

#include <memory>

#include "engine/coordinator.hpp"
#include "engine/engine_extensions.hpp"

namespace velvaroot {

std::shared_ptr<EngineServices> make_engine_services(std::shared_ptr<const EngineExtensions> extensions);

}  // namespace velvaroot
