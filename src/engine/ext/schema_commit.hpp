// Schema validation of a commit: the planned ops checked against the engine's compiled schemas before a
// byte is logged.
//
// In order, the first violation ending the check:
//   1. every node the commit writes (each once, in the order its ops first name it; a node deleted after it
//      was written is skipped), its final version against the schemas of its labels;
//   2. every edge the commit writes, likewise; edges whose schema has an endpoint rule are remembered;
//   3. the endpoints of the remembered edges are resolved once each: a node the commit writes has its final
//      labels, a node it deletes is missing, any other node is looked up in the stored data;
//   4. the remembered edges' endpoint rules;
//   5. when some schema has endpoint rules: stored edges incident to a node the commit deletes, or to a node
//      whose labels change in a token some endpoint rule names, are checked again (in batches of at most
//      4096 ids) unless the commit itself deletes or writes them.
// A violation is InvalidOperation with the violation's message ("schema violation: ..."); a failed read of
// the stored data is returned as it is. Nothing changes either way.
//
// Coordinator thread, runtime mutex held. A runtime without schemas costs one flag test.
#pragma once

#include <span>

#include "common/engine_error.hpp"
#include "wal/wal_op.hpp"

namespace velvaroot {

struct EngineRuntime;

Status check_commit_schemas(const EngineRuntime& runtime, std::span<const WalOp> ops);

}  // namespace velvaroot
