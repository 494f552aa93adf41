// The engine's real EngineServices: what the coordinator dispatches to once a database is open. Commits go
// through commit_ops, flushing and write admission through flush control, close through the flush worker.
// Requests of subsystems this build does not provide yet are refused with InvalidOperation
// "{kind} is not supported by this engine build".
#pragma once

#include <memory>

#include "engine/coordinator/coordinator.hpp"
#include "engine/engine_extensions.hpp"

namespace velvaroot {

std::shared_ptr<EngineServices> make_engine_services(std::shared_ptr<const EngineExtensions> extensions);

// The extensions that services made by make_engine_services carry; null for any other implementation.
std::shared_ptr<const EngineExtensions> engine_services_extensions(const EngineServices& services);

}  // namespace velvaroot
