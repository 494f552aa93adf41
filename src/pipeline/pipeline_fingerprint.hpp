// Pipeline fingerprints: four 128-bit digests that a pipeline cursor carries, so that it resumes only the
// request that produced it. The query fingerprint covers the stages (every stage's normalized content,
// nested CALL bodies, union branches and EXISTS bodies included), the order fingerprint the terminal
// ordering, the output fingerprint the columns and how rows are returned, the params fingerprint the
// values of the referenced parameters. A page folds its time point and skip into the query fingerprint.
//
// Each is 128-bit FNV-1a from a starting state of its own, over the canonical byte stream of the graph-row
// fingerprints (rows/plan/fingerprint.hpp), whose writers are reused for patterns, expressions, order
// items, projections and values. Stage content, per stage a code byte then:
//
//   Match (1)         optional flag; node patterns; pieces; optional WHERE; optional candidate WHERE
//   Project (2)       kind byte (With 1, Return 2); distinct flag; items (1 for *, else 2 and the list of
//                     expression, optional alias, projection); optional WHERE; order items; optional
//                     skip; optional limit
//   Union (3)         all flag; branch count, then per branch its stage list and its output column names
//   ShortestPath (4)  optional flag; alias; mode byte (One 1, All 2); from and to endpoints (Alias 1,
//                     NodeId 2, NodeKey 3, Expr 4, then the alias text, the id, label and key texts, or the
//                     expression); direction byte (Outgoing 1, Incoming 2, Both 3); edge label names
//                     sorted by bytes without repeats (the compiled form); min and max hops as 8-byte
//                     unsigned integers; optional weight field; optional max cost (f64 bits); optional
//                     max paths
//   Call (5)          import aliases; the body's stage list; the body's output column names
//
// An EXISTS expression writes, after its expression code, its import aliases, its body's stage list and
// its body's output column names.
//
// A CALL body and a union branch run with the outer request's params, time point, page and options, so only
// their stages and columns enter. Items nested beyond kGraphMaxNesting levels (counted across nested requests) write
// 0xFF in place of the deeper levels; compilation refuses such requests before fingerprinting them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/engine_error.hpp"
#include "pipeline/pipeline_request.hpp"
#include "rows/plan/fingerprint.hpp"

namespace velvaroot {

struct GraphPipelineFingerprints {
  GraphFingerprint query = 0;
  GraphFingerprint order = 0;
  GraphFingerprint output = 0;
  GraphFingerprint params = 0;
  friend bool operator==(const GraphPipelineFingerprints&, const GraphPipelineFingerprints&) = default;
};

// The stage-list walker: the count, then per stage its kind byte and content. `depth` is the nesting level
// of the list within the whole request.
void fingerprint_write_pipeline_stages(GraphFingerprintStream& s, std::span<const GraphPipelineStage> stages,
                                       std::size_t depth = 0);

// The columns a query returns, as its fingerprint writes them for nested bodies: those of the last Return
// stage ("*" for RETURN *; per item its alias, else "n", "n.name" or "n.id" for a binding, property or
// field access, else "<expr>"); none without a Return stage.
std::vector<std::string> pipeline_output_column_names(const GraphPipelineQuery& query);

// The four fingerprints of a compiled request: `output_columns` are the compiled output column names,
// `referenced` the referenced parameters in name order, `terminal_order_keys` the number of compiled
// terminal order keys. Pure; never fails. compact_rows and unreferenced parameters enter none of them.
GraphPipelineFingerprints graph_pipeline_fingerprints(const GraphPipelineQuery& query,
                                                      std::span<const std::string> output_columns,
                                                      const GraphParamBindings& referenced,
                                                      std::uint64_t terminal_order_keys);

// A page's fingerprints: the compiled ones with the query fingerprint replaced by a digest of at_epoch,
// skip and the compiled query fingerprint, so a cursor only resumes the paging run that wrote it. Union
// branches and nested runs pass at_epoch and skip 0.
GraphPipelineFingerprints graph_pipeline_fingerprint(const GraphPipelineFingerprints& compiled,
                                                     std::int64_t at_epoch, std::uint64_t skip);

}  // namespace velvaroot
