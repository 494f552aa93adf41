// Reaching the engine behind a database reference: submitting one coordinator request and taking its
// reply apart, or admitting a read.
#pragma once

#include <string_view>
#include <utility>

#include "common/engine_error.hpp"
#include "engine/coordinator/coordinator.hpp"
#include "engine/database.hpp"
#include "engine/engine_state.hpp"

namespace velvaroot {

// Submits `op` through the engine behind `db`: the reply of the kind the caller expects, or its error; a
// released reference is a closed database, any other reply kind the coordinator's internal fault.
template <class Expected>
Result<Expected> submit_request(Database& db, CoreWriteOp op, std::string_view what) {
  DatabaseEngine* engine = db.engine();
  if (engine == nullptr) return fail(EngineError::database_closed());
  return expect_reply<Expected>(engine->submit_core_write_request(std::move(op)), what);
}

// Admits one read on the engine behind `db`; a released reference is a closed database.
inline Result<ReadGuard> admit_read(Database& db,
                                    DatabaseEngine::ReadReach reach = DatabaseEngine::ReadReach::Anything) {
  DatabaseEngine* engine = db.engine();
  if (engine == nullptr) return fail(EngineError::database_closed());
  return engine->begin_read(reach);
}

}  // namespace velvaroot
