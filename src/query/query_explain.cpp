#include "query/query_explain.hpp"

#include <algorithm>
#include <array>

#include "engine/database.hpp"
#include "engine/engine_state.hpp"
#include "graph/admitted_read.hpp"
#include "query/edge_planner.hpp"
#include "query/node_planner.hpp"

namespace velvaroot {

namespace {

constexpr std::array<std::string_view, 30> kNodeCodes = {
    "explicit_ids",
    "key_lookup",
    "node_label_index",
    "node_label_any_index",
    "compound_equality_index",
    "compound_range_index",
    "property_equality_index",
    "property_range_index",
    "timestamp_index",
    "adjacency_expansion",
    "explicit_edge_ids",
    "edge_label_index",
    "edge_triple_index",
    "edge_endpoint_adjacency",
    "edge_weight_index",
    "edge_updated_at_index",
    "edge_validity_index",
    "edge_metadata_scan",
    "edge_property_equality_index",
    "edge_property_range_index",
    "intersect",
    "union",
    "verify_node_filter",
    "verify_edge_filter",
    "verify_edge_predicates",
    "fallback_node_label_scan",
    "fallback_full_node_scan",
    "fallback_edge_label_scan",
    "fallback_full_edge_scan",
    "empty_result",
};

constexpr std::array<std::string_view, 4> kNoteCodes = {
    "node_label_any_dedupe_before_pagination",
    "node_label_any_final_verification",
    "node_label_all_superset_verification",
    "stale_node_label_membership_verification",
};

ExplainNodeKind node_source_explain_kind(const LegalSource& source) {
  if (std::holds_alternative<NodeMaterializeLabelAny>(source.materialization)) {
    return ExplainNodeKind::NodeLabelAnyIndex;
  }
  switch (source.kind) {
    case NodeSourceKind::ExplicitIds:
      return ExplainNodeKind::ExplicitIds;
    case NodeSourceKind::KeyLookup:
      return ExplainNodeKind::KeyLookup;
    case NodeSourceKind::NodeLabelIndex:
      return ExplainNodeKind::NodeLabelIndex;
    case NodeSourceKind::PropertyEqualityIndex:
      return ExplainNodeKind::PropertyEqualityIndex;
    case NodeSourceKind::PropertyRangeIndex:
      return ExplainNodeKind::PropertyRangeIndex;
    case NodeSourceKind::CompoundEqualityIndex:
      return ExplainNodeKind::CompoundEqualityIndex;
    case NodeSourceKind::CompoundRangeIndex:
      return ExplainNodeKind::CompoundRangeIndex;
    case NodeSourceKind::TimestampIndex:
      return ExplainNodeKind::TimestampIndex;
    case NodeSourceKind::FallbackNodeLabelScan:
      return ExplainNodeKind::FallbackNodeLabelScan;
    case NodeSourceKind::FallbackFullNodeScan:
      return ExplainNodeKind::FallbackFullNodeScan;
  }
  return ExplainNodeKind::EmptyResult;
}

void add_note(std::vector<QueryExplainNote>& notes, QueryExplainNote note) {
  if (std::find(notes.begin(), notes.end(), note) == notes.end()) notes.push_back(note);
}

}  // namespace

std::string_view explain_node_code(ExplainNodeKind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  return i < kNodeCodes.size() ? kNodeCodes[i] : std::string_view{};
}

std::string_view query_explain_note_code(QueryExplainNote note) noexcept {
  const auto i = static_cast<std::size_t>(note);
  return i < kNoteCodes.size() ? kNoteCodes[i] : std::string_view{};
}

ExplainPlanNode node_plan_to_explain(const PlanNode& plan) {
  if (const LegalSource* source = plan.as_source()) {
    ExplainPlanNode out{node_source_explain_kind(*source), {}, nullptr};
    if (const auto* compound = std::get_if<NodeMaterializeCompound>(&source->materialization)) {
      out.details = compound->details;
    }
    return out;
  }
  const std::vector<PlanNode>* children = nullptr;
  ExplainPlanNode out;
  if (const auto* i = std::get_if<PlanIntersect>(&plan.node)) {
    out.kind = ExplainNodeKind::Intersect;
    children = &i->children;
  } else if (const auto* u = std::get_if<PlanUnion>(&plan.node)) {
    out.kind = ExplainNodeKind::Union;
    children = &u->children;
  } else {
    return ExplainPlanNode{ExplainNodeKind::EmptyResult, {}, nullptr};
  }
  out.inputs.reserve(children->size());
  for (const PlanNode& child : *children) out.inputs.push_back(node_plan_to_explain(child));
  return out;
}

std::vector<QueryExplainNote> node_explain_notes(const ResolvedNodeLabelFilter& labels, const PlanNode& root) {
  std::vector<QueryExplainNote> notes;
  if (labels.kind != ResolvedNodeLabelFilter::Kind::Labels) return notes;
  const bool several = labels.labels.count() >= 2;
  const bool label_driven = plan_reads_node_label_source(root);
  if (several && labels.mode == LabelFilterMode::All) {
    add_note(notes, QueryExplainNote::NodeLabelAllSupersetVerification);
  } else if (several) {
    if (plan_reads_node_label_any_source(root)) add_note(notes, QueryExplainNote::NodeLabelAnyDedupeBeforePagination);
    add_note(notes, QueryExplainNote::NodeLabelAnyFinalVerification);
  }
  if (label_driven) add_note(notes, QueryExplainNote::StaleNodeLabelMembershipVerification);
  std::sort(notes.begin(), notes.end());
  return notes;
}

Result<QueryExplain> explain_node_query(Database& db, const NodeQuery& request) {
  return with_admitted_read(db, [&](const ReadView& view, SeqNo read_seq) -> Result<QueryExplain> {
    auto query = prepare_node_query(*view.labels, request);
    if (!query) return fail(std::move(query.error()));
    QueryExplain out;
    if (request.label_filter) {
      for (const std::string& name : request.label_filter->labels) {
        auto id = node_label_id_lookup(*view.labels, name);
        if (!id) return fail(std::move(id.error()));
        out.node_labels.push_back(ExplainLabel{std::nullopt, name, id->has_value(), request.label_filter->mode});
      }
    }
    const QueryReadContext ctx(view, read_seq);
    auto plan = plan_node_query(ctx, *query);
    if (!plan) return fail(std::move(plan.error()));
    out.root = ExplainPlanNode{ExplainNodeKind::VerifyNodeFilter, {node_plan_to_explain(plan->root)}, nullptr};
    out.estimated_candidates = estimate_plan_candidates(plan->root).count;
    out.warnings = plan->warnings;
    out.notes = node_explain_notes(query->labels, plan->root);
    return out;
  });
}

ExplainPlanNode edge_plan_to_explain(const EdgePlanNode& plan) {
  if (std::holds_alternative<EdgePlanEmpty>(plan.node)) return ExplainPlanNode{ExplainNodeKind::EmptyResult, {}, nullptr};
  const std::vector<EdgePlanNode>* children = nullptr;
  ExplainPlanNode out{ExplainNodeKind::Intersect, {}, nullptr};
  if (const auto* both = std::get_if<EdgePlanIntersect>(&plan.node)) children = &both->children;
  if (const auto* any = std::get_if<EdgePlanUnion>(&plan.node)) {
    children = &any->children;
    out.kind = ExplainNodeKind::Union;
  }
  if (children != nullptr) {
    out.inputs.reserve(children->size());
    for (const EdgePlanNode& child : *children) out.inputs.push_back(edge_plan_to_explain(child));
    return out;
  }
  const EdgeLegalSource& source = std::get<EdgeLegalSource>(plan.node);
  if (const auto* compound = std::get_if<EdgeMaterializeCompound>(&source.materialization)) {
    const bool range = compound->range || source.kind == EdgeSourceKind::CompoundRangeIndex;
    return ExplainPlanNode{range ? ExplainNodeKind::CompoundRangeIndex : ExplainNodeKind::CompoundEqualityIndex, {},
                           compound->details};
  }
  ExplainNodeKind kind = ExplainNodeKind::FallbackFullEdgeScan;
  switch (source.kind) {
    case EdgeSourceKind::ExplicitEdgeIds: kind = ExplainNodeKind::ExplicitEdgeIds; break;
    case EdgeSourceKind::EdgeLabelIndex: kind = ExplainNodeKind::EdgeLabelIndex; break;
    case EdgeSourceKind::EdgeTripleIndex: kind = ExplainNodeKind::EdgeTripleIndex; break;
    case EdgeSourceKind::FromEndpointAdjacency:
    case EdgeSourceKind::ToEndpointAdjacency:
    case EdgeSourceKind::AnyEndpointAdjacency: kind = ExplainNodeKind::EdgeEndpointAdjacency; break;
    case EdgeSourceKind::EdgeWeightIndex: kind = ExplainNodeKind::EdgeWeightIndex; break;
    case EdgeSourceKind::EdgeUpdatedAtIndex: kind = ExplainNodeKind::EdgeUpdatedAtIndex; break;
    case EdgeSourceKind::EdgeValidFromIndex:
    case EdgeSourceKind::EdgeValidToIndex: kind = ExplainNodeKind::EdgeValidityIndex; break;
    case EdgeSourceKind::EdgeMetadataScan: kind = ExplainNodeKind::EdgeMetadataScan; break;
    case EdgeSourceKind::EdgePropertyEqualityIndex: kind = ExplainNodeKind::EdgePropertyEqualityIndex; break;
    case EdgeSourceKind::EdgePropertyRangeIndex: kind = ExplainNodeKind::EdgePropertyRangeIndex; break;
    case EdgeSourceKind::CompoundEqualityIndex: kind = ExplainNodeKind::CompoundEqualityIndex; break;
    case EdgeSourceKind::CompoundRangeIndex: kind = ExplainNodeKind::CompoundRangeIndex; break;
    case EdgeSourceKind::FallbackFullEdgeScan: kind = ExplainNodeKind::FallbackFullEdgeScan; break;
  }
  return ExplainPlanNode{kind, {}, nullptr};
}

std::optional<std::uint64_t> estimate_edge_plan_candidates(const EdgePlanNode& plan) {
  return estimate_edge_plan(plan).count;
}

Result<QueryExplain> explain_edge_query(Database& db, const EdgeQuery& request) {
  return with_admitted_read(db, [&](const ReadView& view, SeqNo read_seq) -> Result<QueryExplain> {
    auto query = prepare_edge_query(*view.labels, request);
    if (!query) return fail(std::move(query.error()));
    QueryExplain out;
    out.edge_query = true;
    if (request.label) {
      auto token = lookup_label_token_id(view.labels->edge_labels, *request.label);
      if (!token) return fail(std::move(token.error()));
      out.edge_labels.push_back(ExplainLabel{std::nullopt, *request.label, token->has_value(), std::nullopt});
    }
    const QueryReadContext ctx(view, read_seq);
    auto plan = plan_edge_query(ctx, *query);
    if (!plan) return fail(std::move(plan.error()));
    out.root = ExplainPlanNode{ExplainNodeKind::VerifyEdgeFilter, {edge_plan_to_explain(plan->plan)}, nullptr};
    out.estimated_candidates = estimate_edge_plan_candidates(plan->plan);
    out.warnings = plan->warnings;
    return out;
  });
}

}  // namespace velvaroot
