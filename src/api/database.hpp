// The database handle of the public surface: open (with DatabaseOptions), close, release, statistics and
// the maintenance requests (sync, flush, ingest mode, compaction).
//
// api/ is the whole surface the binding builds on: it includes headers from api/ only. Beside this header,
// values.hpp holds the values and records every request passes, and each request area has one header of
// its own: database_writes, database_lookups, database_reads (scans and finds), database_indexes,
// database_schemas, database_txn, graph, search, queries and scrub. The request facades themselves live in
// client/, one layer down, where the language and the pipelines call them too.
#pragma once

#include "engine/database.hpp"
