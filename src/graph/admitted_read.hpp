// Running one piece of graph work under one admitted read of an open database.
//
// The read is admitted before the work starts and ended on every path out (the guard's destructor), so a
// close that begins meanwhile waits for the work instead of tearing the view down under it.
#pragma once

#include <utility>

#include "engine/database.hpp"
#include "engine/engine_state.hpp"

namespace velvaroot {

// Runs `work(view, read_seq)` on the view published at admission. DatabaseClosed when the handle holds no
// engine; the admission's own error (a closing engine) otherwise.
template <class Work>
auto with_admitted_read(Database& db, Work&& work) -> decltype(work(std::declval<const ReadView&>(), SeqNo{})) {
  DatabaseEngine* engine = db.engine();
  if (engine == nullptr) return fail(EngineError::database_closed());
  auto guard = engine->begin_read();
  if (!guard) return fail(std::move(guard.error()));
  const ReadView& view = guard->view();
  return work(view, view.published_seq());
}

}  // namespace velvaroot
