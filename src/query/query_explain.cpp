/*
 * Turns node and edge query plans into explain trees and renders them as text. The explain entry
 * points run inside an admitted read. They prepare the query, record each requested label and
 * whether it resolves, plan the query, wrap the plan's root in a verify node, estimate the
 * candidates and copy the planner's warnings; node queries also get notes on label verification.
 * The code and name tables are indexed by the numeric value of the kind or note, so their order
 * must follow the enum's. Text rendering first builds a tree of debug values (atoms, structs,
 * lists and Some tuples), then prints it on one line or one field per line.
 */
#include "query/query_explain.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include <fmt/core.h>

#include "engine/database.hpp"
#include "engine/engine_state.hpp"
#include "graph/admitted_read.hpp"
#include "query/edge_planner.hpp"
#include "query/node_planner.hpp"

namespace velvaroot {

namespace {

// Entry i is the code of the ExplainNodeKind whose value is i, so a new kind needs its code at the
// same position here and in kNodeNames.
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

// Indexed by QueryExplainNote's value, in the same way as kNodeCodes.
constexpr std::array<std::string_view, 4> kNoteCodes = {
    "node_label_any_dedupe_before_pagination",
    "node_label_any_final_verification",
    "node_label_all_superset_verification",
    "stale_node_label_membership_verification",
};

// A label-any materialization shows as NodeLabelAnyIndex whatever the source kind, so it is tested
// before the switch.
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
  // Reached only for a source kind the switch does not list.
  return ExplainNodeKind::EmptyResult;
}

// Display names in the same order as kNodeCodes; plan_debug prints these.
constexpr std::array<std::string_view, 30> kNodeNames = {
    "ExplicitIds",
    "KeyLookup",
    "NodeLabelIndex",
    "NodeLabelAnyIndex",
    "CompoundEqualityIndex",
    "CompoundRangeIndex",
    "PropertyEqualityIndex",
    "PropertyRangeIndex",
    "TimestampIndex",
    "AdjacencyExpansion",
    "ExplicitEdgeIds",
    "EdgeLabelIndex",
    "EdgeTripleIndex",
    "EdgeEndpointAdjacency",
    "EdgeWeightIndex",
    "EdgeUpdatedAtIndex",
    "EdgeValidityIndex",
    "EdgeMetadataScan",
    "EdgePropertyEqualityIndex",
    "EdgePropertyRangeIndex",
    "Intersect",
    "Union",
    "VerifyNodeFilter",
    "VerifyEdgeFilter",
    "VerifyEdgePredicates",
    "FallbackNodeLabelScan",
    "FallbackFullNodeScan",
    "FallbackEdgeLabelScan",
    "FallbackFullEdgeScan",
    "EmptyResult",
};

// A value in its debug form: a bare word or number, a struct with named fields, a list, or a one-element
// tuple such as Some(..). Rendered on one line or, like a pretty debug print, one field per line.
struct DebugValue {
  // Atom uses only text; Struct uses text and fields; List uses items; Tuple uses text and items.
  enum class Kind : std::uint8_t { Atom, Struct, List, Tuple };
  Kind kind = Kind::Atom;
  std::string text;  // the atom, or the struct's or tuple's name
  std::vector<std::pair<std::string, DebugValue>> fields;
  std::vector<DebugValue> items;

  static DebugValue atom(std::string t) { return DebugValue{Kind::Atom, std::move(t), {}, {}}; }
  static DebugValue structure(std::string name) { return DebugValue{Kind::Struct, std::move(name), {}, {}}; }
  static DebugValue list() { return DebugValue{Kind::List, {}, {}, {}}; }
  // The only tuple built here is Some with a single item, which renders as Some(x).
  static DebugValue some(DebugValue v) {
    DebugValue out{Kind::Tuple, "Some", {}, {}};
    out.items.push_back(std::move(v));
    return out;
  }
  // Returns the struct itself, so that fields can be chained as details_debug does.
  DebugValue& field(std::string name, DebugValue v) {
    fields.emplace_back(std::move(name), std::move(v));
    return *this;
  }
};

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

DebugValue optional_atom(const std::optional<std::string>& text, bool quote) {
  // Absent text prints as None; present text prints as Some(..), quoted only when asked.
  if (!text) return DebugValue::atom("None");
  return DebugValue::some(DebugValue::atom(quote ? quoted(*text) : *text));
}

const char* node_field_variant(NodeMetadataField f) {
  constexpr const char* kNames[] = {"Id", "Key", "Weight", "CreatedAt", "UpdatedAt"};
  const auto i = static_cast<std::size_t>(f);
  // A value past the table prints as Id rather than reading out of bounds.
  return i < std::size(kNames) ? kNames[i] : "Id";
}

const char* edge_field_variant(EdgeMetadataField f) {
  constexpr const char* kNames[] = {"Id", "From", "To", "Weight", "CreatedAt", "UpdatedAt", "ValidFrom", "ValidTo"};
  const auto i = static_cast<std::size_t>(f);
  // The same fallback to Id as node_field_variant.
  return i < std::size(kNames) ? kNames[i] : "Id";
}

DebugValue field_debug(const SecondaryIndexFieldManifest& field) {
  if (const auto* p = std::get_if<SecondaryIndexFieldManifest::Property>(&field.field)) {
    return DebugValue::structure("Property").field("key", DebugValue::atom(quoted(p->key)));
  }
  if (const auto* n = std::get_if<SecondaryIndexFieldManifest::NodeMetadata>(&field.field)) {
    return DebugValue::structure("NodeMetadata").field("field", DebugValue::atom(node_field_variant(n->field)));
  }
  // Neither Property nor NodeMetadata, so the variant is taken as EdgeMetadata; std::get throws if
  // it holds anything else.
  const auto& e = std::get<SecondaryIndexFieldManifest::EdgeMetadata>(field.field);
  return DebugValue::structure("EdgeMetadata").field("field", DebugValue::atom(edge_field_variant(e.field)));
}

DebugValue details_debug(const CompoundIndexPlanDetails& d) {
  const auto boolean = [](bool b) { return DebugValue::atom(b ? "true" : "false"); };
  const auto number = [](std::uint64_t n) { return DebugValue::atom(std::to_string(n)); };
  DebugValue fields = DebugValue::list();
  for (const SecondaryIndexFieldManifest& f : d.fields) fields.items.push_back(field_debug(f));
  DebugValue out = DebugValue::structure("CompoundIndexPlanDetails");
  // The order of these calls is the printed order of the fields.
  out.field("index_id", number(d.index_id))
      .field("target_kind", DebugValue::atom(d.edge_target ? "Edge" : "Node"))
      .field("label", optional_atom(d.label, true))
      .field("kind", DebugValue::atom(d.kind == SecondaryIndexKind::Range ? "Range" : "Equality"))
      .field("fields", std::move(fields))
      .field("compound", boolean(d.compound))
      .field("matched_prefix_len", number(d.matched_prefix_len))
      .field("range_field", d.range_field ? DebugValue::some(field_debug(*d.range_field)) : DebugValue::atom("None"))
      .field("in_expansions", number(d.in_expansions))
      .field("estimated_candidates", d.estimated_candidates ? DebugValue::some(number(*d.estimated_candidates))
                                                            : DebugValue::atom("None"))
      .field("coverage", DebugValue::atom(quoted(d.coverage)))
      .field("residual_predicates", number(d.residual_predicates))
      .field("final_verification", boolean(d.final_verification))
      .field("fallback_reason", optional_atom(d.fallback_reason, true));
  return out;
}

// Explain trees are as deep as the plans they show, which their filters' 128-level cap bounds.
DebugValue plan_debug(const ExplainPlanNode& node) {
  // Kinds without their own case print as a bare name.
  const std::string name(explain_node_name(node.kind));
  switch (node.kind) {
    case ExplainNodeKind::CompoundEqualityIndex:
    case ExplainNodeKind::CompoundRangeIndex:
      // A compound kind without details prints as a bare name.
      if (!node.details) return DebugValue::atom(name);
      return DebugValue::structure(name).field("details", details_debug(*node.details));
    case ExplainNodeKind::Intersect:
    case ExplainNodeKind::Union: {
      DebugValue inputs = DebugValue::list();
      for (const ExplainPlanNode& child : node.inputs) inputs.items.push_back(plan_debug(child));
      return DebugValue::structure(name).field("inputs", std::move(inputs));
    }
    case ExplainNodeKind::VerifyNodeFilter:
    case ExplainNodeKind::VerifyEdgeFilter:
    case ExplainNodeKind::VerifyEdgePredicates: {
      // A verify node without inputs prints EmptyResult as its input, so its text always shows
      // exactly one input.
      const ExplainPlanNode empty{ExplainNodeKind::EmptyResult, {}, nullptr};
      return DebugValue::structure(name).field("input", plan_debug(node.inputs.empty() ? empty : node.inputs.front()));
    }
    default:
      return DebugValue::atom(name);
  }
}

// Appends `v` to `out`. Single-line output separates entries with commas. Multiline output indents
// nested lines by four spaces per level, ends each entry with a comma and a newline, and closes at
// the parent's indent. For example, a Union struct whose inputs list holds A renders as Union {
// inputs: [A] } on one line; multiline it becomes Union {, then four spaces and inputs: [, then
// eight spaces and A,, then four spaces and ],, then }.
void render(const DebugValue& v, bool multiline, std::size_t indent, std::string& out) {
  const std::string pad(4 * (indent + 1), ' ');
  const std::string close_pad(4 * indent, ' ');
  switch (v.kind) {
    case DebugValue::Kind::Atom:
      out += v.text;
      return;
    case DebugValue::Kind::Struct:
      out += v.text;
      // A struct without fields prints as its name alone, with no braces.
      if (v.fields.empty()) return;
      if (!multiline) {
        out += " { ";
        for (std::size_t i = 0; i < v.fields.size(); ++i) {
          if (i > 0) out += ", ";
          out += v.fields[i].first;
          out += ": ";
          render(v.fields[i].second, false, 0, out);
        }
        out += " }";
        return;
      }
      out += " {\n";
      for (const auto& [name, value] : v.fields) {
        out += pad;
        out += name;
        out += ": ";
        render(value, true, indent + 1, out);
        out += ",\n";
      }
      out += close_pad;
      out += "}";
      return;
    case DebugValue::Kind::List:
    case DebugValue::Kind::Tuple: {
      const bool list = v.kind == DebugValue::Kind::List;
      out += list ? "[" : v.text + "(";
      const char* close = list ? "]" : ")";
      // An empty list or tuple closes at once, giving [] or Some().
      if (v.items.empty()) {
        out += close;
        return;
      }
      if (!multiline) {
        for (std::size_t i = 0; i < v.items.size(); ++i) {
          if (i > 0) out += ", ";
          render(v.items[i], false, 0, out);
        }
        out += close;
        return;
      }
      out += "\n";
      for (const DebugValue& item : v.items) {
        out += pad;
        render(item, true, indent + 1, out);
        out += ",\n";
      }
      out += close_pad;
      out += close;
      return;
    }
  }
}

// Renders from indent level 0 into a fresh string.
std::string rendered(const DebugValue& v, bool multiline) {
  std::string out;
  render(v, multiline, 0, out);
  return out;
}

void add_note(std::vector<QueryExplainNote>& notes, QueryExplainNote note) {
  // Duplicates are dropped, so each note appears at most once.
  if (std::find(notes.begin(), notes.end(), note) == notes.end()) notes.push_back(note);
}

}  // namespace

std::string_view explain_node_code(ExplainNodeKind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  // A kind past the table gives an empty code.
  return i < kNodeCodes.size() ? kNodeCodes[i] : std::string_view{};
}

std::string_view explain_node_name(ExplainNodeKind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  return i < kNodeNames.size() ? kNodeNames[i] : std::string_view{};
}

std::string explain_plan_text(const ExplainPlanNode& node) { return rendered(plan_debug(node), false); }
std::string explain_plan_text_multiline(const ExplainPlanNode& node) { return rendered(plan_debug(node), true); }
std::string compound_details_text(const CompoundIndexPlanDetails& details) {
  return rendered(details_debug(details), false);
}
// An empty span gives []; otherwise the warnings' names are joined with a comma and a space.
std::string query_plan_warnings_text(std::span<const QueryPlanWarningKind> warnings) {
  std::string out = "[";
  for (std::size_t i = 0; i < warnings.size(); ++i) {
    if (i > 0) out += ", ";
    out += query_plan_warning_name(warnings[i]);
  }
  out += "]";
  return out;
}

std::string_view query_explain_note_code(QueryExplainNote note) noexcept {
  const auto i = static_cast<std::size_t>(note);
  // A note past the table gives an empty code.
  return i < kNoteCodes.size() ? kNoteCodes[i] : std::string_view{};
}

ExplainPlanNode node_plan_to_explain(const PlanNode& plan) {
  // A source becomes a leaf; only a compound materialization carries details into it.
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
    // A plan node that is neither a source, an intersection nor a union shows as EmptyResult.
    return ExplainPlanNode{ExplainNodeKind::EmptyResult, {}, nullptr};
  }
  out.inputs.reserve(children->size());
  // The recursion goes as deep as the plan does.
  for (const PlanNode& child : *children) out.inputs.push_back(node_plan_to_explain(child));
  return out;
}

std::vector<QueryExplainNote> node_explain_notes(const ResolvedNodeLabelFilter& labels, const PlanNode& root) {
  std::vector<QueryExplainNote> notes;
  // Notes are given only for a label filter that names labels.
  if (labels.kind != ResolvedNodeLabelFilter::Kind::Labels) return notes;
  const bool several = labels.labels.count() >= 2;
  const bool label_driven = plan_reads_node_label_source(root);
  // With two or more labels, All mode gets superset verification. Any other mode gets final
  // verification, plus the dedupe note only when the plan reads a label-any source. A single label
  // gets neither.
  if (several && labels.mode == LabelFilterMode::All) {
    add_note(notes, QueryExplainNote::NodeLabelAllSupersetVerification);
  } else if (several) {
    if (plan_reads_node_label_any_source(root)) add_note(notes, QueryExplainNote::NodeLabelAnyDedupeBeforePagination);
    add_note(notes, QueryExplainNote::NodeLabelAnyFinalVerification);
  }
  // A plan that reads a node label source gets the stale-membership note, whatever the label
  // count.
  if (label_driven) add_note(notes, QueryExplainNote::StaleNodeLabelMembershipVerification);
  // Sorting by the enum's order gives a fixed output order, whatever order the notes were added
  // in.
  std::sort(notes.begin(), notes.end());
  return notes;
}

Result<QueryExplain> explain_node_query(Database& db, const NodeQuery& request) {
  // Everything is built inside one admitted read, so every label lookup and the planning use the
  // same view at read_seq.
  return with_admitted_read(db, [&](const ReadView& view, SeqNo read_seq) -> Result<QueryExplain> {
    auto query = prepare_node_query(*view.labels, request);
    if (!query) return fail(std::move(query.error()));
    QueryExplain out;
    if (request.label_filter) {
      for (const std::string& name : request.label_filter->labels) {
        // A failed lookup fails the explain; a label that does not resolve is still recorded, with
        // has_value false.
        auto id = node_label_id_lookup(*view.labels, name);
        if (!id) return fail(std::move(id.error()));
        out.node_labels.push_back(ExplainLabel{std::nullopt, name, id->has_value(), request.label_filter->mode});
      }
    }
    const QueryReadContext ctx(view, read_seq);
    auto plan = plan_node_query(ctx, *query);
    if (!plan) return fail(std::move(plan.error()));
    // The planned tree always sits under a VerifyNodeFilter root.
    out.root = ExplainPlanNode{ExplainNodeKind::VerifyNodeFilter, {node_plan_to_explain(plan->root)}, nullptr};
    out.estimated_candidates = estimate_plan_candidates(plan->root).count;
    out.warnings = plan->warnings;
    out.notes = node_explain_notes(query->labels, plan->root);
    return out;
  });
}

ExplainPlanNode edge_plan_to_explain(const EdgePlanNode& plan) {
  // An empty edge plan becomes an EmptyResult leaf.
  if (std::holds_alternative<EdgePlanEmpty>(plan.node)) return ExplainPlanNode{ExplainNodeKind::EmptyResult, {}, nullptr};
  const std::vector<EdgePlanNode>* children = nullptr;
  // Starts as Intersect and is switched to Union when the node holds a union.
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
  // Neither empty, intersection nor union, so the node is taken to hold a legal source.
  const EdgeLegalSource& source = std::get<EdgeLegalSource>(plan.node);
  if (const auto* compound = std::get_if<EdgeMaterializeCompound>(&source.materialization)) {
    // A compound source shows as a range index when its materialization says so or its source kind
    // is the compound range kind; its details are kept either way.
    const bool range = compound->range || source.kind == EdgeSourceKind::CompoundRangeIndex;
    return ExplainPlanNode{range ? ExplainNodeKind::CompoundRangeIndex : ExplainNodeKind::CompoundEqualityIndex, {},
                           compound->details};
  }
  // The default for any source kind the switch does not list.
  ExplainNodeKind kind = ExplainNodeKind::FallbackFullEdgeScan;
  switch (source.kind) {
    case EdgeSourceKind::ExplicitEdgeIds: kind = ExplainNodeKind::ExplicitEdgeIds; break;
    case EdgeSourceKind::EdgeLabelIndex: kind = ExplainNodeKind::EdgeLabelIndex; break;
    case EdgeSourceKind::EdgeTripleIndex: kind = ExplainNodeKind::EdgeTripleIndex; break;
    // The three endpoint adjacency kinds share one explain kind, and so do the two validity kinds
    // below.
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
  // Only the count of the plan's estimate is kept.
  return estimate_edge_plan(plan).count;
}

Result<QueryExplain> explain_edge_query(Database& db, const EdgeQuery& request) {
  return with_admitted_read(db, [&](const ReadView& view, SeqNo read_seq) -> Result<QueryExplain> {
    auto query = prepare_edge_query(*view.labels, request);
    if (!query) return fail(std::move(query.error()));
    QueryExplain out;
    // Marks the explain as an edge query; no notes are added on this path.
    out.edge_query = true;
    if (request.label) {
      auto token = lookup_label_token_id(view.labels->edge_labels, *request.label);
      if (!token) return fail(std::move(token.error()));
      // Edge labels carry no filter mode, so the mode is nullopt.
      out.edge_labels.push_back(ExplainLabel{std::nullopt, *request.label, token->has_value(), std::nullopt});
    }
    const QueryReadContext ctx(view, read_seq);
    auto plan = plan_edge_query(ctx, *query);
    if (!plan) return fail(std::move(plan.error()));
    // The edge plan sits under a VerifyEdgeFilter root, just as node plans sit under
    // VerifyNodeFilter.
    out.root = ExplainPlanNode{ExplainNodeKind::VerifyEdgeFilter, {edge_plan_to_explain(plan->plan)}, nullptr};
    out.estimated_candidates = estimate_edge_plan_candidates(plan->plan);
    out.warnings = plan->warnings;
    return out;
  });
}

}  // namespace velvaroot
