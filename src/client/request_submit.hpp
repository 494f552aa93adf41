// Reaching the engine behind a database reference: submitting one coordinator request and taking its
// reply apart, or admitting a read. Only client/ builds coordinator requests: the language, the pipelines
// and api/ go through the facades of this layer.
#pragma once

#include <string_view>
#include <utility>

#include "common/engine_error.hpp"
#include "engine/coordinator/coordinator.hpp"
#include "engine/database.hpp"
#include "engine/engine_state.hpp"

namespace velvaroot {

// Submits `op` through `engine` (or the engine behind `db`): the reply of the kind the caller expects, or
// its error; a released reference is a closed database, any other reply kind the coordinator's internal
// fault.
template <class Expected>
Result<Expected> submit_request(DatabaseEngine& engine, CoreWriteOp op, std::string_view what) {
  return expect_reply<Expected>(engine.submit_core_write_request(std::move(op)), what);
}

template <class Expected>
Result<Expected> submit_request(Database& db, CoreWriteOp op, std::string_view what) {
  DatabaseEngine* engine = db.engine();
  if (engine == nullptr) return fail(EngineError::database_closed());
  return submit_request<Expected>(*engine, std::move(op), what);
}

// Runs `fn` on the engine behind `db`; a released reference is a closed database.
template <class Fn>
auto on_database(Database& db, Fn&& fn) -> decltype(fn(std::declval<DatabaseEngine&>())) {
  DatabaseEngine* engine = db.engine();
  if (engine == nullptr) return fail(EngineError::database_closed());
  return fn(*engine);
}

// Admits one read on the engine behind `db`; a released reference is a closed database.
inline Result<ReadGuard> admit_read(Database& db,
                                    DatabaseEngine::ReadReach reach = DatabaseEngine::ReadReach::Anything) {
  DatabaseEngine* engine = db.engine();
  if (engine == nullptr) return fail(EngineError::database_closed());
  return engine->begin_read(reach);
}

}  // namespace velvaroot
