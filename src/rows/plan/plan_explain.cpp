/*
 * Assembles the explain record of a compiled graph-row query from a builder that may already hold
 * physical plan nodes, row operations, notes and warnings. graph_row_logical_plan_explain first
 * appends the projection-need plan nodes, then the logical row operations in pipeline order, then
 * the notes. It then moves the builder's lists into a GraphRowExplain, together with the
 * fingerprint and the projection, order, cursor and cap summaries. The text helpers render lists,
 * optionals and booleans the same way in every detail string, and the counting helpers walk nested
 * pattern pieces to size the optional-apply and variable-length operations.
 */
#include "rows/plan/plan_explain.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/text_escape.hpp"
#include "rows/plan/compiled_query.hpp"
#include "rows/plan/fingerprint.hpp"
#include "rows/plan/row_needs.hpp"

namespace velvaroot {
namespace {

// A linear search keeps each text at its first insertion position and drops repeats, so pushing
// "a", "b", "a" leaves ["a", "b"].
void push_unique(std::vector<std::string>& list, std::string text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

// Counts entries, not fields: two node aliases, one edge alias and one hidden path give 4,
// whatever each entry asks to load.
std::uint64_t need_groups(const GraphOutputNeeds& needs) {
  return needs.nodes.size() + needs.edges.size() + needs.paths.size() + needs.hidden_edges.size() +
         needs.hidden_paths.size();
}

// Collects the keys of a name-keyed need map in the map's iteration order and drops the needs
// themselves, so explain_text_list can render them.
template <class Map>
std::vector<std::string> names_of(const Map& map) {
  std::vector<std::string> out;
  out.reserve(map.size());
  for (const auto& [name, value] : map) out.push_back(name);
  return out;
}
// Same as names_of, for maps keyed by numbers such as the hidden edge and hidden path needs.
template <class Map>
std::vector<std::uint64_t> numbers_of(const Map& map) {
  std::vector<std::uint64_t> out;
  out.reserve(map.size());
  for (const auto& [number, value] : map) out.push_back(number);
  return out;
}

// Renders one need class on one line; for example, one node alias and one hidden edge numbered 3
// give hidden_edges=[3] and groups=2, with the alias list debug-quoted.
std::string need_summary(const GraphOutputNeeds& needs) {
  return fmt::format("node_aliases={}; edge_aliases={}; path_aliases={}; hidden_edges={}; hidden_paths={}; groups={}",
                     explain_text_list(names_of(needs.nodes)), explain_text_list(names_of(needs.edges)),
                     explain_text_list(names_of(needs.paths)), explain_int_list(numbers_of(needs.hidden_edges)),
                     explain_int_list(numbers_of(needs.hidden_paths)), need_groups(needs));
}

// Each enumerator yields its own name, and a value outside the enum falls through to "Projected".
std::string_view output_mode_name(GraphOutputMode mode) {
  switch (mode) {
    case GraphOutputMode::Ids:
      return "Ids";
    case GraphOutputMode::Elements:
      return "Elements";
    case GraphOutputMode::Projected:
      break;
  }
  return "Projected";
}

// One walker serves both counts. With optional_groups true it counts each optional group at every
// depth; with it false it counts only variable-length pieces, including those inside optional
// groups. Edge pieces are never counted. For example, a top-level variable-length piece plus an
// optional group holding another gives 1 group and 2 variable-length pieces.
std::uint64_t count_pieces(std::span<const GraphPatternPiece> pieces, bool optional_groups, std::size_t depth) {
  std::uint64_t n = 0;
  for (const GraphPatternPiece& piece : pieces) {
    if (const auto* group = piece.optional()) {
      if (optional_groups) ++n;
      // Nesting was bounded when the request compiled; stop descending past that bound all the same.
      if (depth < kGraphMaxNesting) n += count_pieces(group->pieces, optional_groups, depth + 1);
    } else if (!optional_groups && piece.variable_length() != nullptr) {
      ++n;
    }
  }
  return n;
}

}  // namespace

// Both push helpers go through push_unique, so the builder's notes and warnings never hold the
// same text twice.
void explain_push_note(GraphRowExplainBuilder& builder, std::string note) { push_unique(builder.notes, std::move(note)); }
void explain_push_warning(GraphRowExplainBuilder& builder, std::string warning) {
  push_unique(builder.warnings, std::move(warning));
}

// Both entry points start at depth 0, so nested groups are followed down to kGraphMaxNesting.
std::uint64_t count_optional_groups(std::span<const GraphPatternPiece> pieces) { return count_pieces(pieces, true, 0); }
std::uint64_t count_variable_length_pieces(std::span<const GraphPatternPiece> pieces) {
  return count_pieces(pieces, false, 0);
}

// Without a logical row limit the requested page limit stands. Otherwise it is capped by the rows
// still allowed under the logical limit, clamped at zero so the subtraction cannot wrap. Limit 25
// with 20 rows emitted and page limit 10 gives 5; with 30 rows emitted it gives 0.
std::uint64_t graph_row_effective_page_limit(const CompiledGraphRowQuery& query, std::uint64_t rows_emitted_before_page) {
  if (!query.logical_row_limit) return query.page_limit;
  const std::uint64_t left =
      *query.logical_row_limit > rows_emitted_before_page ? *query.logical_row_limit - rows_emitted_before_page : 0;
  return std::min(left, query.page_limit);
}

// Elements are debug-quoted and joined with ", " inside brackets, and an empty span yields "[]".
std::string explain_text_list(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    append_debug_quoted(out, items[i]);
  }
  out += ']';
  return out;
}

// Numbers are joined with ", " inside brackets, as in [3, 7], and an empty span gives "[]".
std::string explain_int_list(std::span<const std::uint64_t> items) { return fmt::format("[{}]", fmt::join(items, ", ")); }

// Renders 5 as "Some(5)" and an absent value as "None".
std::string explain_optional(std::optional<std::uint64_t> value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

std::string_view explain_bool(bool value) { return value ? "true" : "false"; }

// Produces the full explain for one page. When builder is null, a local empty builder stands in,
// so the result holds only what this function adds. Otherwise the builder's plan, row ops and
// notes are moved out, while its warnings are copied. stats chooses between the planned-only cap
// note and the measured one.
GraphRowExplain graph_row_logical_plan_explain(const CompiledGraphRowQuery& query, std::int64_t effective_at_epoch,
                                               const GraphRowRunContext& run, GraphRowExplainBuilder* builder,
                                               const GraphRowRunStats* stats) {
  GraphRowExplainBuilder empty;
  GraphRowExplainBuilder& b = builder != nullptr ? *builder : empty;
  // The fingerprint is computed with the run's original skip rather than a per-page value, and
  // only the query fingerprint is shown, as hex.
  const GraphRowFingerprints fingerprints = graph_row_request_fingerprint(query, effective_at_epoch, run.original_skip);
  const GraphNeedGroups& needs = query.output_needs;

  // Adds one ProjectionNeeds plan node per need class, always in the fixed order verifier,
  // residual, order, output, after any nodes the builder already holds.
  const std::pair<GraphNeedClass, const GraphOutputNeeds*> classes[] = {{GraphNeedClass::Verifier, &needs.verifier},
                                                                        {GraphNeedClass::Residual, &needs.residual},
                                                                        {GraphNeedClass::Order, &needs.order},
                                                                        {GraphNeedClass::Output, &needs.output}};
  for (const auto& [cls, set] : classes) {
    push_explain_node(b.plan, "ProjectionNeeds",
                      fmt::format("need_class={}; {}", graph_need_class_name(cls), need_summary(*set)));
  }
  push_explain_node(b.plan, "FinalHydrationProjection",
                    fmt::format("final page hydration/projection only; output_mode={}; include_vectors={}; "
                                "compact_rows={}; columns={}",
                                output_mode_name(query.output.mode), explain_bool(query.output.include_vectors),
                                explain_bool(query.output.compact_rows), explain_text_list(query.columns)));

  // Appends to the builder's row ops, so these logical operations follow any operations the
  // physical builder added.
  auto op = [&](std::string kind, std::string detail) { b.row_ops.push_back(GraphRowOp{std::move(kind), std::move(detail)}); };
  // OptionalApply appears only when the pattern has optional groups, and VariableLengthPath and
  // FixedPathCompose follow the same rule for their pieces. The operations from ResidualFilter
  // onward are always emitted.
  if (const std::uint64_t groups = count_optional_groups(query.pieces); groups != 0) {
    op("OptionalApply", fmt::format("groups={}; left-outer apply preserves each incoming row on misses, null-extends "
                                    "introduced aliases, and never permits required-piece reordering across optional "
                                    "barriers",
                                    groups));
  }
  if (const std::uint64_t pieces = count_variable_length_pieces(query.pieces); pieces != 0) {
    op("VariableLengthPath", fmt::format("pieces={}; bounded relationship-simple path expansion stores ID vectors only "
                                         "and hydrates path elements after final page selection",
                                         pieces));
  }
  if (!query.fixed_paths.empty()) {
    op("FixedPathCompose", fmt::format("paths={}; composes path ID vectors from already-bound fixed node/edge slots "
                                       "without new index scans",
                                       query.fixed_paths.size()));
  }
  // With no WHERE clause the operation is still listed, with detail "none", so every explain
  // carries the same tail of operations.
  op("ResidualFilter", query.where_ ? "evaluates normalized graph-row WHERE after required and optional expansion and "
                                      "before final ordering/page selection"
                                    : "none");
  op("Order", fmt::format("explicit_order={}; order_items={}; stable logical row key is always the deterministic "
                          "tie-breaker",
                          explain_bool(!query.order_by.empty()), query.order_by.size()));
  op("CursorSeek", fmt::format("cursor_supplied={}; seek compares final (order_atoms, logical_row_key), not physical "
                               "frontier state",
                               explain_bool(run.cursor_supplied)));
  // Computed once and reused by SkipLimit and by the caps note, so both report the same number.
  const std::uint64_t effective_limit = graph_row_effective_page_limit(query, run.rows_emitted_before_page);
  // With a cursor the skip is reported as 0, and the run's original skip appears in the cursor
  // message instead.
  op("SkipLimit", fmt::format("skip={}, logical_limit={}, rows_emitted_before_page={}, effective_page_limit={}, "
                              "requested_page_limit={}, max_page_limit={}",
                              run.cursor_supplied ? 0 : query.skip, explain_optional(query.logical_row_limit),
                              run.rows_emitted_before_page, effective_limit, query.page_limit,
                              query.options.max_page_limit));
  op("FinalProjection",
     fmt::format("hydrates/projects only final page rows; output need groups={}", need_groups(needs.output)));

  // Fixed note texts reach callers verbatim, and push_unique keeps them from repeating when the
  // builder already carried the same text.
  explain_push_note(b, "GraphRowExplain is the root explain shape for graph rows; embedded node/edge source summaries "
                       "are advisory and not old graph-pattern explain roots");
  explain_push_note(b, fmt::format("normalized return items={}, binding slots={}, projection need groups: verifier={} "
                                   "residual={} order={} output={}",
                                   query.resolved_return_items.size(), query.scope.slots().size(),
                                   need_groups(needs.verifier), need_groups(needs.residual), need_groups(needs.order),
                                   need_groups(needs.output)));
  // The epoch source is chosen in priority order: a cursor wins over an explicit at_epoch, which
  // wins over resolution at operation start.
  if (run.cursor_supplied) {
    explain_push_note(b, "effective_at_epoch source: cursor payload");
  } else if (query.at_epoch) {
    explain_push_note(b, "effective_at_epoch source: explicit request at_epoch");
  } else {
    explain_push_note(b, "effective_at_epoch source: resolved once at operation start for page 1");
  }
  explain_push_note(b, "source correctness: one ReadView is used for graph-row planning/execution/explain; active "
                       "memtable wins, immutable memtables and segments are read newest-to-oldest, newer shadows older "
                       "records, tombstones hide older records, prune policies apply at read time, temporal edge "
                       "validity uses effective_at_epoch, and stale index candidates are finally verified");
  explain_push_note(b, "planner statistics and candidate indexes are advisory only; latest visible SourceList "
                       "verification remains the correctness boundary");
  explain_push_note(b, "fanout-aware physical source choice is advisory only; final logical result order, explicit "
                       "ORDER BY, cursor seek, and page boundaries are applied after fixed-row verification");
  const GraphRowOptions& o = query.options;
  explain_push_note(b, fmt::format("caps: max_frontier={}, max_intermediate_bindings={}, max_order_materialization={}, "
                                   "max_page_limit={}, max_cursor_bytes={}, effective_page_limit={}",
                                   o.max_frontier, o.max_intermediate_bindings, o.max_order_materialization,
                                   o.max_page_limit, o.max_cursor_bytes, effective_limit));
  // A null stats yields the note for an explain that ran nothing; a run passes its measured peaks
  // and counts instead.
  if (stats == nullptr) {
    explain_push_note(b, "cap pressure: standalone explain reports configured caps and planned operations without "
                         "materializing rows");
  } else {
    explain_push_note(b, fmt::format("cap pressure: frontier_peak={}, intermediate_bindings_peak={}, "
                                     "paths_enumerated={}, rows_after_filter={}, rows_seen_for_page={}, "
                                     "rows_returned={}, next_cursor={}",
                                     stats->frontier_peak, stats->intermediate_bindings_peak, stats->paths_enumerated,
                                     stats->rows_after_filter, stats->rows_seen_for_page, stats->rows_returned,
                                     explain_bool(stats->next_cursor)));
  }

  GraphRowExplain out;
  out.effective_at_epoch = effective_at_epoch;
  out.columns = query.columns;
  out.fingerprint = graph_fingerprint_hex(fingerprints.query);
  out.plan = std::move(b.plan);
  out.row_ops = std::move(b.row_ops);
  out.notes = std::move(b.notes);
  // Warnings are copied, then sorted and deduplicated byte-wise, so their order does not depend on
  // push order.
  out.warnings = b.warnings;
  std::sort(out.warnings.begin(), out.warnings.end());
  out.warnings.erase(std::unique(out.warnings.begin(), out.warnings.end()), out.warnings.end());
  out.projection = {query.columns, query.output.mode, query.output.include_vectors, query.output.compact_rows};
  // The summaries take the already sorted warnings, count node patterns plus top-level pieces as
  // rows_planned, and are never marked validation-only here.
  out.summaries = {out.warnings, query.nodes.size() + query.pieces.size(), false};
  out.cursor.supplied = run.cursor_supplied;
  // The cursor message echoes the run context only when a cursor was supplied; a first page gets a
  // fixed text.
  out.cursor.message =
      run.cursor_supplied
          ? fmt::format("final-row cursor supplied; page_sequence={}, original_skip={}, rows_emitted_after_skip={}, "
                        "effective_at_epoch={} came from cursor and fingerprints were validated",
                        run.page_sequence, run.original_skip, run.rows_emitted_after_skip, run.effective_at_epoch)
          : "no cursor supplied; first page uses final logical row ordering and emitted cursors store order atoms plus "
            "logical row key";
  // Explicit order is derived from a non-empty ORDER BY, and the stable logical row key flag is
  // always true.
  out.order = {query.order_by.size(), !query.order_by.empty(), true};
  // Caps are listed in the field order of GraphRowExplainCaps, which differs from the order used
  // in the caps note above.
  out.caps = {o.max_intermediate_bindings, o.max_frontier, o.max_paths_per_start, o.max_page_limit,
              o.max_order_materialization, o.max_cursor_bytes, o.max_query_bytes, o.max_path_hops, o.allow_full_scan};
  return out;
}

}  // namespace velvaroot
