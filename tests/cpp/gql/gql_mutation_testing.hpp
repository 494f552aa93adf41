// Helpers of the mutation lowering tests: lower a statement text, write the parts of a plan as compact
// texts built from their fields, and compare errors by kind, code or feature, message and span.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

#include "gql/lower/mutation_plan.hpp"
#include "gql/gql_parse_testing.hpp"
#include "gql/parser/parser.hpp"
#include "gql/check/render.hpp"

namespace velvaroot::gql_mutation_testing {

using namespace gql_testing;

// Parses with the shared test Limits(). A parse error passes through. A statement that parses to
// any other body kind becomes an invalid_operation error whose message starts with "test:".
inline Result<GqlMutationStatement> ParseMutation(std::string_view text) {
  auto parsed = gql_parse(text, Limits());
  if (!parsed) return fail(std::move(parsed.error()));
  auto* statement = std::get_if<GqlMutationStatement>(&parsed->body);
  if (statement == nullptr) return fail(EngineError::invalid_operation("test: not a mutation statement"));
  return std::move(*statement);
}

// Runs only the first lowering pass. Parse failures are returned before gql_lower_mutation is
// called.
inline Result<GqlMutationPlan> Lower(std::string_view text, const GqlParamMap& params = {}) {
  auto statement = ParseMutation(text);
  if (!statement) return fail(std::move(statement.error()));
  return gql_lower_mutation(std::move(*statement), params);
}

// Gives every name the same int64 value -1, which is enough for a reference to $name to find an
// entry.
inline GqlParamMap Params(std::initializer_list<std::string> names) {
  GqlParamMap params;
  for (const auto& name : names) params.emplace(name, GqlParamValue{std::int64_t{-1}});
  return params;
}

inline std::string ValueText(const GqlMutationValue& value) {
  // A value is either an index into the plan's expression list, written "#n", or an inline
  // expression, which is rendered.
  if (const auto* index = std::get_if<std::uint64_t>(&value)) return "#" + std::to_string(*index);
  return gql_render_expr(std::get<GqlExpr>(value));
}

inline std::string OriginText(GqlAliasOrigin origin) {
  switch (origin) {
    case GqlAliasOrigin::ReadPrefix:
      return "read";
    case GqlAliasOrigin::Created:
      return "created";
    case GqlAliasOrigin::Merged:
      return "merged";
  }
  // Reached only for a value outside the three listed origins.
  return "?";
}

// "name Kind origin[ opt]" per alias, in table order, joined by "; ".
inline std::string AliasesText(const GqlMutationAliasTable& aliases) {
  std::string out;
  // Walks the table in its own iteration order. It also checks that each entry's stored name
  // matches its key.
  for (const auto& [name, alias] : aliases) {
    if (!out.empty()) out += "; ";
    out += name + " " + std::string(gql_alias_kind_name(alias.kind)) + " " + OriginText(alias.origin);
    if (alias.optional) out += " opt";
    EXPECT_EQ(alias.name, name);
  }
  return out;
}

// Formats one SET item. A property is written "a(Node).x=#0", metadata "weight(r:Edge)=#1", and a
// map merge "a(Node)+=...". The final branch takes every remaining alternative and writes it as a
// label, "target:Label".
inline std::string SetItemText(const GqlMutationSetItem& item) {
  return std::visit(
      [](const auto& i) -> std::string {
        using I = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<I, GqlMutationSetProperty>) {
          return i.target.name + "(" + std::string(gql_alias_kind_name(i.target_kind)) + ")." + i.key.name + "=" +
                 ValueText(i.value);
        } else if constexpr (std::is_same_v<I, GqlMutationSetMetadata>) {
          return std::string(gql_metadata_function_name(i.function)) + "(" + i.target.name + ":" +
                 std::string(gql_alias_kind_name(i.target_kind)) + ")=" + ValueText(i.value);
        } else if constexpr (std::is_same_v<I, GqlMutationSetMapMerge>) {
          return i.target.name + "(" + std::string(gql_alias_kind_name(i.target_kind)) + ")+=" + ValueText(i.value);
        } else {
          return i.target.name + ":" + i.label.name;
        }
      },
      item);
}

inline std::string SetItemsText(const std::vector<GqlMutationSetItem>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + SetItemText(item);
  return out;
}

// The optional slots are written in a fixed order (key, weight, from, to), each only when present.
// Then every property key is written, then the properties as key=#index. For example, the two keys
// x plus the x property at index 3 give " x x x=#3".
inline std::string CreateValuesText(const GqlCreateValues& v) {
  auto opt = [](const char* name, const std::optional<std::uint64_t>& index) {
    return index ? std::string(" ") + name + "=#" + std::to_string(*index) : std::string();
  };
  std::string out =
      opt("key", v.element_key) + opt("weight", v.weight) + opt("from", v.valid_from) + opt("to", v.valid_to);
  for (const auto& key : v.property_keys) out += " " + key;
  for (const auto& [key, index] : v.properties) out += " " + key + "=#" + std::to_string(index);
  return out;
}

// One operation: "CREATE ..." with "+alias:Label" for a created node, "=alias" for a reused one and
// "[r:]from-Type->to" for an edge; "MERGE node|rel ..."; "SET ..."; "REMOVE ..."; "[DETACH ]DELETE ...".
inline std::string OpText(const GqlMutationOp& op) {
  return std::visit(
      [](const auto& o) -> std::string {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, GqlMutationCreate>) {
          std::string out = "CREATE";
          for (const auto& path : o.paths) {
            out += " [";
            for (const auto& node : path.nodes) {
              // "+" marks a node this CREATE makes, and "=" a node bound earlier that the path
              // reuses.
              out += node.create ? " +" + node.alias : " =" + node.alias;
              for (const auto& label : node.labels) out += ":" + label.name;
              out += CreateValuesText(node.values);
            }
            for (const auto& edge : path.edges) {
              // An edge alias is optional, so an unnamed edge prints only "from-Type->to".
              out += " " + (edge.alias ? edge.alias->name + ":" : std::string()) + edge.from + "-" + edge.label.name +
                     "->" + edge.to + CreateValuesText(edge.values);
            }
            out += " ]";
          }
          return out;
        } else if constexpr (std::is_same_v<O, GqlMutationMerge>) {
          std::string out;
          // A merge target is either a node, with a label and a key value, or a relationship, with
          // its end aliases. Both print their ON CREATE and ON MATCH items afterwards.
          if (const auto* node = std::get_if<GqlMergeNodeTarget>(&o.target)) {
            out = "MERGE node " + node->alias.name + ":" + node->label.name + " key=" + ValueText(node->key);
          } else {
            const auto& rel = std::get<GqlMergeRelationshipTarget>(o.target);
            out = "MERGE rel " + rel.alias.name + ":" + rel.label.name + " " + rel.from + "->" + rel.to;
          }
          return out + " create[" + SetItemsText(o.on_create) + "] match[" + SetItemsText(o.on_match) + "]";
        } else if constexpr (std::is_same_v<O, GqlMutationSet>) {
          return "SET " + SetItemsText(o.items);
        } else if constexpr (std::is_same_v<O, GqlMutationRemove>) {
          std::string out = "REMOVE";
          for (const auto& item : o.items) {
            if (const auto* p = std::get_if<GqlMutationRemoveProperty>(&item)) {
              out += " " + p->target.name + "(" + std::string(gql_alias_kind_name(p->target_kind)) + ")." + p->key.name;
            } else {
              const auto& l = std::get<GqlMutationRemoveLabel>(item);
              out += " " + l.target.name + ":" + l.label.name;
            }
          }
          return out;
        } else {
          std::string out = o.detach ? "DETACH DELETE" : "DELETE";
          for (const auto& target : o.targets) {
            out += " " + target.alias + "(" + std::string(gql_alias_kind_name(target.kind)) + ")";
          }
          return out;
        }
      },
      op);
}

inline std::string OpsText(const std::vector<GqlMutationOp>& ops) {
  std::string out;
  // Operations are joined by " | ", so a MERGE followed by a REMOVE reads "MERGE ... | REMOVE
  // ...".
  for (const auto& op : ops) out += (out.empty() ? "" : " | ") + OpText(op);
  return out;
}

// "none", "* a,b" or "col=expr[ AS alias], ...".
inline std::string ReturnText(const GqlMutationReturn& plan) {
  // The star form lists its names after "* " separated by commas. Any other form is a list of
  // items.
  if (std::holds_alternative<GqlMutationReturnNone>(plan)) return "none";
  if (const auto* star = std::get_if<GqlMutationReturnStar>(&plan)) {
    std::string out = "*";
    for (std::size_t i = 0; i < star->names.size(); ++i) out += (i == 0 ? " " : ",") + star->names[i];
    return out;
  }
  std::string out;
  for (const auto& item : std::get<GqlMutationReturnItems>(plan).items) {
    out += (out.empty() ? "" : ", ") + item.column + "=" + gql_render_expr(item.expr);
    // " AS alias" is added only when the item names an alias.
    if (item.alias) out += " AS " + item.alias->name;
  }
  return out;
}

// An expected error: the span is the `nth` occurrence of `needle` in the statement text, `length` bytes
// long (the needle's length when 0).
struct Failure {
  ErrorKind kind;
  GqlSemanticCode code = GqlSemanticCode::DuplicateAlias;  // GqlSemantic only
  std::string name;                                        // feature (GqlUnsupported) or parameter name
  std::string message;
  std::string needle;
  // Zero-based index of the needle occurrence that Pos looks for.
  int nth = 0;
  std::uint64_t length = 0;
};

// Builds a semantic failure with no name, since only the code is compared for that kind.
inline Failure Semantic(GqlSemanticCode code, std::string message, std::string needle, int nth = 0,
                        std::uint64_t length = 0) {
  return {ErrorKind::GqlSemantic, code, "", std::move(message), std::move(needle), nth, length};
}
// Builds an unsupported failure. Its code is left at the default because only the feature name is
// compared.
inline Failure Unsup(std::string feature, std::string message, std::string needle, int nth = 0,
                     std::uint64_t length = 0) {
  return {ErrorKind::GqlUnsupported, {}, std::move(feature), std::move(message), std::move(needle), nth, length};
}

// Kind and message are always compared. A GqlSemantic failure also compares the code; any other
// kind compares the name. A GqlParameter failure also expects "GqlParamValue" as the expected
// text. Last, the span is rebuilt from the needle and checked as a single-line span.
inline void ExpectFailure(const EngineError& got, const Failure& want, std::string_view text) {
  SCOPED_TRACE(std::string(text));
  EXPECT_EQ(got.kind(), want.kind) << got.debug_repr();
  EXPECT_EQ(got.message(), want.message) << got.debug_repr();
  if (want.kind == ErrorKind::GqlSemantic) {
    EXPECT_EQ(got.semantic_code(), want.code) << got.debug_repr();
  } else {
    EXPECT_EQ(got.name(), want.name) << got.debug_repr();
  }
  if (want.kind == ErrorKind::GqlParameter) {
    EXPECT_EQ(got.expected(), "GqlParamValue");
  }
  const std::uint64_t offset = Pos(text, want.needle, want.nth);
  const std::uint64_t length = want.length != 0 ? want.length : want.needle.size();
  EXPECT_EQ(got.span(), OneLine(At{offset, length})) << got.debug_repr();
}

}  // namespace velvaroot::gql_mutation_testing
