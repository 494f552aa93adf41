// Explain vocabulary: plan trees converted to explain nodes, and the text forms explain texts embed (one
// line and multi-line), with compound details written field by field.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "query/query_explain.hpp"

namespace velvaroot {
namespace {

using F = SecondaryIndexFieldManifest;

// Tests for the explain layer. A small helper builds bare explain nodes, and another builds a
// compound-index details record with every optional field set. The tests compare the one-line
// text, the multi-line text and the conversion from node plan trees against exact expected strings
// and kinds. In the one-line form a leaf prints as its kind name alone. A node with a single input
// uses the singular `input:` key, and several inputs, or none, print as an `inputs: [...]` list.
// In the multi-line form every field and list item sits on its own line, indented four spaces per
// level and ending in a comma.
ExplainPlanNode leaf(ExplainNodeKind kind) { return ExplainPlanNode{kind, {}, nullptr}; }

// Sets every optional field so the printers have to write the Some(...) form for each one. The
// record uses two fields: the prefix match covers only the first (the property), and the range
// applies to the second (the metadata field).
std::shared_ptr<const CompoundIndexPlanDetails> details() {
  auto d = std::make_shared<CompoundIndexPlanDetails>();
  d->index_id = 7;
  d->label = "Person";
  d->kind = SecondaryIndexKind::Range;
  d->fields = {F::property("country"), F::node_metadata(NodeMetadataField::UpdatedAt)};
  d->matched_prefix_len = 1;
  d->range_field = F::node_metadata(NodeMetadataField::UpdatedAt);
  d->in_expansions = 2;
  d->estimated_candidates = 40;
  d->coverage = "partial";
  d->residual_predicates = 1;
  d->fallback_reason = "compound planner stats coverage incomplete; conservative fallback estimate included";
  return d;
}

// Each case pairs a plan node with its full expected one-line text. The details record is written
// inline, with its fields in a fixed order and separated by commas.
TEST(ExplainText, OneLineForms) {
  const ExplainPlanNode both{ExplainNodeKind::Intersect,
                             {leaf(ExplainNodeKind::EdgeLabelIndex), leaf(ExplainNodeKind::EdgeEndpointAdjacency)},
                             nullptr};
  struct Case {
    ExplainPlanNode node;
    std::string text;
  };
  // target_kind, compound and final_verification are never set by details(). Node, true and true
  // are therefore what the printer writes for this record as left by that helper.
  const Case cases[] = {
      {leaf(ExplainNodeKind::EdgeLabelIndex), "EdgeLabelIndex"},
      {both, "Intersect { inputs: [EdgeLabelIndex, EdgeEndpointAdjacency] }"},
      {ExplainPlanNode{ExplainNodeKind::VerifyEdgeFilter, {leaf(ExplainNodeKind::EdgeValidityIndex)}, nullptr},
       "VerifyEdgeFilter { input: EdgeValidityIndex }"},
      {ExplainPlanNode{ExplainNodeKind::Union, {}, nullptr}, "Union { inputs: [] }"},
      {ExplainPlanNode{ExplainNodeKind::CompoundRangeIndex, {}, details()},
       "CompoundRangeIndex { details: CompoundIndexPlanDetails { index_id: 7, target_kind: Node, "
       "label: Some(\"Person\"), kind: Range, fields: [Property { key: \"country\" }, NodeMetadata { field: "
       "UpdatedAt }], compound: true, matched_prefix_len: 1, range_field: Some(NodeMetadata { field: UpdatedAt }), "
       "in_expansions: 2, estimated_candidates: Some(40), coverage: \"partial\", residual_predicates: 1, "
       "final_verification: true, fallback_reason: Some(\"compound planner stats coverage incomplete; "
       "conservative fallback estimate included\") } }"},
  };
  for (const Case& c : cases) EXPECT_EQ(explain_plan_text(c.node), c.text);

  // Everything except the fields, edge_target, coverage and label stays at its default value. The
  // expected text shows what those defaults print as: index_id 0, kind Equality,
  // matched_prefix_len 0, and None for each optional field left empty.
  CompoundIndexPlanDetails plain;
  plain.fields = {F::edge_metadata(EdgeMetadataField::ValidFrom)};
  plain.edge_target = true;
  plain.coverage = "memtable-only";
  // Checks escaping inside a quoted label. Each double quote is written as a backslash and a
  // quote, and the trailing backslash is written as two backslashes.
  plain.label = "say \"hi\"\\";
  EXPECT_EQ(compound_details_text(plain),
            "CompoundIndexPlanDetails { index_id: 0, target_kind: Edge, label: Some(\"say \\\"hi\\\"\\\\\"), "
            "kind: Equality, fields: [EdgeMetadata { field: ValidFrom }], compound: true, matched_prefix_len: 0, "
            "range_field: None, in_expansions: 0, estimated_candidates: None, coverage: \"memtable-only\", "
            "residual_predicates: 0, final_verification: true, fallback_reason: None }");

  // Warnings print in the order given, inside brackets and separated by commas. An empty list
  // still prints its brackets.
  const std::vector<QueryPlanWarningKind> warnings{QueryPlanWarningKind::MissingReadyIndex,
                                                   QueryPlanWarningKind::UnknownEdgeLabel};
  EXPECT_EQ(query_plan_warnings_text(warnings), "[MissingReadyIndex, UnknownEdgeLabel]");
  EXPECT_EQ(query_plan_warnings_text({}), "[]");
  EXPECT_EQ(edge_candidate_source_name(), "EdgeCandidateSource");
}

TEST(ExplainText, MultiLineForms) {
  const ExplainPlanNode both{ExplainNodeKind::Intersect,
                             {leaf(ExplainNodeKind::EdgeLabelIndex), leaf(ExplainNodeKind::EdgeEndpointAdjacency)},
                             nullptr};
  // Closing brackets line up with the line that opened them. The last list item keeps its trailing
  // comma as well.
  EXPECT_EQ(explain_plan_text_multiline(both),
            "Intersect {\n"
            "    inputs: [\n"
            "        EdgeLabelIndex,\n"
            "        EdgeEndpointAdjacency,\n"
            "    ],\n"
            "}");
  // A leaf prints as its bare kind name in the multi-line form too, with no braces.
  EXPECT_EQ(explain_plan_text_multiline(leaf(ExplainNodeKind::EmptyResult)), "EmptyResult");
  // A one-input node wrapping a details-carrying leaf nests the record three levels deep. Each
  // Some value opens on its own line, with its payload indented one further level.
  const ExplainPlanNode verified{
      ExplainNodeKind::VerifyNodeFilter, {ExplainPlanNode{ExplainNodeKind::CompoundRangeIndex, {}, details()}}, nullptr};
  EXPECT_EQ(explain_plan_text_multiline(verified),
            "VerifyNodeFilter {\n"
            "    input: CompoundRangeIndex {\n"
            "        details: CompoundIndexPlanDetails {\n"
            "            index_id: 7,\n"
            "            target_kind: Node,\n"
            "            label: Some(\n"
            "                \"Person\",\n"
            "            ),\n"
            "            kind: Range,\n"
            "            fields: [\n"
            "                Property {\n"
            "                    key: \"country\",\n"
            "                },\n"
            "                NodeMetadata {\n"
            "                    field: UpdatedAt,\n"
            "                },\n"
            "            ],\n"
            "            compound: true,\n"
            "            matched_prefix_len: 1,\n"
            "            range_field: Some(\n"
            "                NodeMetadata {\n"
            "                    field: UpdatedAt,\n"
            "                },\n"
            "            ),\n"
            "            in_expansions: 2,\n"
            "            estimated_candidates: Some(\n"
            "                40,\n"
            "            ),\n"
            "            coverage: \"partial\",\n"
            "            residual_predicates: 1,\n"
            "            final_verification: true,\n"
            "            fallback_reason: Some(\n"
            "                \"compound planner stats coverage incomplete; conservative fallback estimate included\",\n"
            "            ),\n"
            "        },\n"
            "    },\n"
            "}");
}

// Converts node plan trees into explain trees. It checks the kind chosen for each legal source,
// and that the inputs keep the order they were written in.
TEST(ExplainText, NodePlansConvertByMaterialization) {
  LegalSource any;
  any.kind = NodeSourceKind::NodeLabelIndex;
  any.key = "label_any:[1, 2]";
  any.materialization = NodeMaterializeLabelAny{{1, 2}};
  LegalSource prefix;
  prefix.kind = NodeSourceKind::CompoundRangeIndex;
  prefix.key = "compound_prefix:7:1:2";
  NodeMaterializeCompound m;
  m.details = details();
  prefix.materialization = m;
  LegalSource fallback;
  fallback.kind = NodeSourceKind::FallbackNodeLabelScan;
  fallback.materialization = NodeMaterializeFallbackLabel{1};
  // The Intersect keeps its two sources in order, so inputs[0] comes from the label-any source and
  // inputs[1] from the compound one.
  const PlanNode plan{PlanIntersect{{PlanNode::source(any), PlanNode::source(prefix)}}};
  const ExplainPlanNode explained = node_plan_to_explain(plan);
  ASSERT_EQ(explained.kind, ExplainNodeKind::Intersect);
  ASSERT_EQ(explained.inputs.size(), 2u);
  // The source kind is NodeLabelIndex, yet the explain kind is NodeLabelAnyIndex, which matches
  // the NodeMaterializeLabelAny materialization.
  EXPECT_EQ(explained.inputs[0].kind, ExplainNodeKind::NodeLabelAnyIndex);
  EXPECT_EQ(explained.inputs[1].kind, ExplainNodeKind::CompoundRangeIndex);
  // This compares the two shared pointers, so the explain node holds the same details object the
  // materialization carried.
  EXPECT_EQ(explained.inputs[1].details, m.details);
  // The source keeps its compound materialization and only its kind changes. The explain kind then
  // follows to CompoundEqualityIndex, so for compound sources the source kind decides which of the
  // two names is used.
  prefix.kind = NodeSourceKind::CompoundEqualityIndex;
  // A fallback label source and an empty plan node convert to FallbackNodeLabelScan and
  // EmptyResult, both printed as bare leaves.
  EXPECT_EQ(explain_plan_text(node_plan_to_explain(PlanNode{PlanUnion{{PlanNode::source(fallback),
                                                                       PlanNode::empty()}}})),
            "Union { inputs: [FallbackNodeLabelScan, EmptyResult] }");
  EXPECT_EQ(node_plan_to_explain(PlanNode::source(prefix)).kind, ExplainNodeKind::CompoundEqualityIndex);
}

}  // namespace
}  // namespace velvaroot
