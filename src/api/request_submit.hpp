// Submitting one coordinator request through a database reference and taking its reply apart.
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

}  // namespace velvaroot
