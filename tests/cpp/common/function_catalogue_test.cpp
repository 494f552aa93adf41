// The function catalogue's look-ups: GQL names match ignoring ASCII case and only as GQL spells them,
// request names match exactly and only as requests spell them, and the arity rules accept what they say.
#include "common/function_catalogue.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace velvaroot {
namespace {

// GQL lookup ignores ASCII case but needs the camelCase spelling, while request lookup needs the
// exact snake_case spelling. "abs" is spelled the same both ways, so it resolves through both
// lookups, but only GQL accepts "ABS". Names with a trailing character added or removed, and the
// empty name, match nothing.
TEST(FunctionCatalogue, NamesResolveOnlyInTheirOwnSpelling) {
  struct Case {
    std::string_view name;
    const FunctionEntry* by_gql;
    const FunctionEntry* by_request;
  };
  // Results are compared by pointer, so both lookups must return the catalogue's own entry, not a
  // copy.
  const FunctionEntry* to_string = &function_entry(GraphScalarFunction::ToString);
  const FunctionEntry* start_node = &function_entry(GraphScalarFunction::StartNode);
  const FunctionEntry* abs = &function_entry(GraphScalarFunction::Abs);
  const Case cases[] = {
      {"toString", to_string, nullptr},
      {"TOSTRING", to_string, nullptr},
      {"tostring", to_string, nullptr},
      {"to_string", nullptr, to_string},
      {"To_String", nullptr, nullptr},  // requests match exactly
      {"startNode", start_node, nullptr},
      {"start_node", nullptr, start_node},
      {"abs", abs, abs},
      {"ABS", abs, nullptr},
      {"nodeIds", nullptr, nullptr},  // a path function with no catalogue row
      {"", nullptr, nullptr},
      {"toStrin", nullptr, nullptr},
      {"toStringX", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(function_by_gql_name(c.name), c.by_gql);
    EXPECT_EQ(function_by_request_name(c.name), c.by_request);
  }
}

// Path id functions resolve case-insensitively by GQL name only: "nodes" is a different function,
// and the snake_case "node_ids" is not recognised.
TEST(FunctionCatalogue, PathIdFunctionsIgnoreCase) {
  EXPECT_TRUE(is_gql_path_id_function("nodeIds"));
  EXPECT_TRUE(is_gql_path_id_function("EDGEIDS"));
  EXPECT_FALSE(is_gql_path_id_function("nodes"));
  EXPECT_FALSE(is_gql_path_id_function("node_ids"));
}

// Each arity is checked against argument counts 0 through 4 and against its wording, so the text
// and the rule cannot drift apart.
TEST(FunctionCatalogue, ArityRulesAndWording) {
  struct Case {
    FunctionArity arity;
    bool accepts[5];  // argument counts 0 .. 4
    std::string_view text;
  };
  const Case cases[] = {
      {FunctionArity::ExactlyOne, {false, true, false, false, false}, "exactly one argument"},
      {FunctionArity::AtLeastOne, {false, true, true, true, true}, "at least one argument"},
      {FunctionArity::TwoOrThree, {false, false, true, true, false}, "two or three arguments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    for (std::size_t n = 0; n < 5; ++n) EXPECT_EQ(function_arity_accepts(c.arity, n), c.accepts[n]) << n;
    EXPECT_EQ(function_arity_text(c.arity), c.text);
  }
  EXPECT_EQ(function_entry(GraphScalarFunction::Coalesce).arity, FunctionArity::AtLeastOne);
  EXPECT_EQ(function_entry(GraphScalarFunction::Substring).arity, FunctionArity::TwoOrThree);
  // Every Element-kind row in the catalogue must take exactly one argument, and a failure names
  // the row by its GQL name.
  for (const FunctionEntry& entry : kFunctionCatalogue) {
    if (entry.kind == FunctionKind::Element) EXPECT_EQ(entry.arity, FunctionArity::ExactlyOne) << entry.gql_name;
  }
}

}  // namespace
}  // namespace velvaroot
