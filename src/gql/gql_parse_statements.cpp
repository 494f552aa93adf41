// The statement forms whose grammars are not built yet. They are recognised by the dispatcher, so a caller
// learns that the form is known but not yet parsed, rather than meeting a misleading syntax error.
#include "gql/gql_parser_internal.hpp"

namespace velvaroot {


Result<GqlStatement> gql_parse_graph_type_statement(GqlParser& p) {
  return fail(gql_unsupported_at_current(p, "graph-type statements",
                                         "graph-type statements are not supported in the current GQL subset"));
}


}  // namespace velvaroot
