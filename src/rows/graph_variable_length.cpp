// Variable-length pieces: path search between the bound endpoints of each row.
#include "rows/graph_runtime.hpp"

namespace velvaroot {

// Every argument is discarded and each call returns an InvalidOperation error, so a caller that
// reaches a variable-length piece gets that error and no rows.
Result<std::vector<GraphBindingRow>> graph_row_variable_length_paths(GraphRunContext& run,
                                                                     const ResolvedGraphPattern& pattern,
                                                                     const CompiledVariableLengthPiece& piece,
                                                                     std::vector<GraphBindingRow> rows,
                                                                     bool first_row_only) {
  (void)run, (void)pattern, (void)piece, (void)rows, (void)first_row_only;
  return fail(EngineError::invalid_operation("graph row variable-length pieces are not built yet"));
}

}  // namespace velvaroot
