// UNION and UNION ALL of whole sub-pipelines: every branch runs over the rows that reach the stage inside
// its parent's request (no cursor, skip, time point or parameters of its own), and its rows are laid out in
// one common schema whose first column keeps the branch order for paging. The first branch fixes the column
// names; a column whose kinds differ between branches becomes a scalar that may hold elements.
#include <fmt/core.h>

#include <algorithm>

#include "pipeline/pipeline_compile.hpp"
#include "pipeline/pipeline_compile_internal.hpp"

namespace velvaroot {

using pipeline_detail::error_of;
using pipeline_detail::invalid;

namespace {

// What all compared branches say about one output column.
struct MergedColumn {
  // The first contributing branch's kind; it is forced to Scalar once any branch disagrees.
  GraphRowSlotKind kind = GraphRowSlotKind::Scalar;
  // True when any branch's column may be null.
  bool nullable = false;
  // Set when any later branch's slot kind differs from the first.
  bool kinds_differ = false;
  // True when any branch lists this column among its element-holding scalar slots.
  bool element_valued = false;
  // Kept only while every branch projects the column identically; any disagreement falls back to
  // GraphOutputAuto.
  GraphOutputProjection projection = GraphOutputAuto{};
};

bool same_selection(const PropertySelection& a, const PropertySelection& b) {
  return a == b;
}

bool same_node_selection(const GraphSelectedNodeProjection& a, const GraphSelectedNodeProjection& b) {
  // Equal only when every listed field agrees, with properties compared through same_selection.
  return a.id == b.id && a.labels == b.labels && a.key == b.key && same_selection(a.props, b.props) &&
         a.weight == b.weight && a.created_at == b.created_at && a.updated_at == b.updated_at && a.vectors == b.vectors;
}

bool same_edge_selection(const GraphSelectedEdgeProjection& a, const GraphSelectedEdgeProjection& b) {
  return a.id == b.id && a.from == b.from && a.to == b.to && a.label == b.label && same_selection(a.props, b.props) &&
         a.weight == b.weight && a.created_at == b.created_at && a.updated_at == b.updated_at &&
         a.valid_from == b.valid_from && a.valid_to == b.valid_to;
}

// Both absent are equal and one absent differs; only when both are present does `eq` decide.
template <class T, class Eq>
bool same_optional(const std::optional<T>& a, const std::optional<T>& b, Eq eq) {
  if (a.has_value() != b.has_value()) return false;
  return !a || eq(*a, *b);
}

bool same_selected(const GraphSelectedProjection& a, const GraphSelectedProjection& b) {
  // The index check comes first, so the std::get on `b` below always finds the same alternative.
  if (a.index() != b.index()) return false;
  if (const auto* n = std::get_if<GraphSelectedNodeProjection>(&a)) {
    return same_node_selection(*n, std::get<GraphSelectedNodeProjection>(b));
  }
  if (const auto* e = std::get_if<GraphSelectedEdgeProjection>(&a)) {
    return same_edge_selection(*e, std::get<GraphSelectedEdgeProjection>(b));
  }
  // Neither node nor edge, so both must hold the path alternative.
  const auto& p = std::get<GraphSelectedPathProjection>(a);
  const auto& q = std::get<GraphSelectedPathProjection>(b);
  return p.node_ids == q.node_ids && p.edge_ids == q.edge_ids && same_optional(p.nodes, q.nodes, same_node_selection) &&
         same_optional(p.edges, q.edges, same_edge_selection);
}

// Same variant, and for element and selected projections equal data.
bool same_projection(const GraphOutputProjection& a, const GraphOutputProjection& b) {
  // The index is checked before any std::get, so a differing variant returns false and never
  // reaches a get on `b`.
  if (a.index() != b.index()) return false;
  if (const auto* detail = std::get_if<GraphElementDetail>(&a)) return *detail == std::get<GraphElementDetail>(b);
  if (const auto* selected = std::get_if<GraphSelectedProjection>(&a)) {
    return same_selected(*selected, std::get<GraphSelectedProjection>(b));
  }
  // Any other alternative carries no compared data, so the same variant is enough.
  return true;
}

bool same_param_value(const GraphParamValue& a, const GraphParamValue& b, std::size_t level);

// Sizes are compared first, then both maps are walked together, and each position must agree on
// key and value.
bool same_params(const GraphParamMap& a, const GraphParamMap& b, std::size_t level) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || !same_param_value(i->second, j->second, level)) return false;
  }
  return true;
}

// Values nested beyond the cap (which request parsing refuses) count as different.
bool same_param_value(const GraphParamValue& a, const GraphParamValue& b, std::size_t level) {
  // A kind mismatch or a level beyond kGraphMaxNesting returns false before any value is read.
  // Lists and maps recurse with level + 1.
  if (a.kind() != b.kind() || level > kGraphMaxNesting) return false;
  switch (a.kind()) {
    case GraphParamKind::List: {
      const GraphParamList& x = a.as<GraphParamList>();
      const GraphParamList& y = b.as<GraphParamList>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same_param_value(x[i], y[i], level + 1)) return false;
      }
      return true;
    }
    case GraphParamKind::Map:
      return same_params(a.as<GraphParamMap>(), b.as<GraphParamMap>(), level + 1);
    case GraphParamKind::Null:
      return true;
    case GraphParamKind::Bool:
      return a.as<bool>() == b.as<bool>();
    case GraphParamKind::Int:
      return a.as<std::int64_t>() == b.as<std::int64_t>();
    case GraphParamKind::UInt:
      return a.as<std::uint64_t>() == b.as<std::uint64_t>();
    case GraphParamKind::Float:
      // Plain double comparison, so NaN never equals NaN and 0.0 equals -0.0.
      return a.as<double>() == b.as<double>();
    case GraphParamKind::String:
      return a.as<std::string>() == b.as<std::string>();
    case GraphParamKind::Bytes:
      return a.as<GraphBytes>() == b.as<GraphBytes>();
  }
  // Reached only for a kind outside the cases listed.
  return false;
}

// Example: {"a", "b"} gives ["a", "b"], and an empty list gives [].
std::string quoted_names(std::span<const std::string> names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += names[i];
    out += '"';
  }
  out += ']';
  return out;
}

// One branch's column for `name`; `branch` is 1-based. The first branch has messages of its own for the
// lookups, like the merge.
Result<const GraphSlotDescriptor*> branch_column(const CompiledGraphPipeline& pipeline, std::size_t branch,
                                                 const std::string& name, bool first_words) {
  // A name absent from the terminal schema fails; `first_words` only picks which wording the
  // message uses.
  const auto slot = pipeline.terminal_schema.lookup(name);
  if (!slot) {
    if (first_words) {
      return fail(invalid(fmt::format("GraphUnionStage first branch terminal schema is missing column '{}'", name)));
    }
    return fail(invalid(fmt::format("GraphUnionStage branch {} terminal schema is missing column '{}'", branch, name)));
  }
  // The name can resolve while the descriptor is still missing, which is reported separately.
  const GraphSlotDescriptor* column = graph_binding_schema_entry(pipeline.terminal_schema, slot->index, slot->kind);
  if (column == nullptr) {
    if (first_words) {
      return fail(invalid(fmt::format("GraphUnionStage first branch column '{}' has no slot metadata", name)));
    }
    return fail(invalid(fmt::format("GraphUnionStage branch {} column '{}' has no slot metadata", branch, name)));
  }
  // This check has no first-branch wording and always names the branch number.
  if (column->kind == GraphRowSlotKind::HiddenOccurrence) {
    return fail(invalid(
        fmt::format("GraphUnionStage branch {} column '{}' cannot expose a hidden occurrence slot", branch, name)));
  }
  return column;
}

}  // namespace

Result<CompiledGraphUnion> graph_pipeline_compile_union(const GraphUnionStage& stage,
                                                        const GraphBindingScope& input_schema,
                                                        const GraphPipelineQuery& parent, std::uint64_t depth) {
  const GraphPipelineOptions& options = parent.options;
  // Between two branches and options.max_union_branches, inclusive.
  if (stage.branches.size() < 2) return fail(invalid("GraphUnionStage requires at least two branches"));
  if (stage.branches.size() > options.max_union_branches) {
    return fail(invalid(fmt::format("GraphUnionStage has {} branch(es), exceeding max_union_branches {}",
                                    stage.branches.size(), options.max_union_branches)));
  }

  std::vector<CompiledGraphPipeline> compiled;
  compiled.reserve(stage.branches.size());
  for (std::size_t b = 0; b < stage.branches.size(); ++b) {
    const GraphPipelineQuery& branch = stage.branches[b];
    const std::size_t number = b + 1;
    // A branch may not page or travel in time on its own; any cursor, nonzero skip or at_epoch is
    // refused before compiling.
    if (branch.page.cursor) {
      return fail(invalid(fmt::format("GraphUnionStage branch {} cannot supply a raw cursor", number)));
    }
    if (branch.page.skip != 0) {
      return fail(invalid(fmt::format("GraphUnionStage branch {} cannot use public page skip", number)));
    }
    if (branch.at_epoch) {
      return fail(invalid(fmt::format("GraphUnionStage branch {} cannot override the parent at_epoch", number)));
    }
    // Empty branch params are accepted and replaced by the parent's; non-empty params must equal
    // the parent's entry for entry.
    if (!branch.params.empty() && !same_params(branch.params, parent.params, 0)) {
      return fail(
          invalid(fmt::format("GraphUnionStage branch {} params must match the parent pipeline params", number)));
    }
    GraphPipelineQuery request = branch;
    request.params = parent.params;
    request.page.skip = 0;
    // Each branch is asked for up to max_rows rows; a max_rows of 0 still gives a limit of 1.
    request.page.limit = std::max<std::uint64_t>(options.max_rows, 1);
    request.page.cursor = std::nullopt;
    request.options = options;
    // Options and output shape come from the parent, so every branch compiles under the same
    // limits.
    request.output = parent.output;
    // A union does not deepen the subquery depth: its branches run at the parent's level.
    auto pipeline = pipeline_detail::compile_nested_pipeline(request, input_schema, depth);
    if (!pipeline) return error_of(pipeline);
    compiled.push_back(std::move(*pipeline));
  }

  CompiledGraphUnion out;
  // The first branch's column names become the output names; other branches must repeat them
  // exactly.
  out.output_names = compiled.front().output_columns;
  const std::vector<std::string>& names = out.output_names;

  // The merged description of every column, over the first branch and each branch with the same names.
  std::vector<MergedColumn> merged(names.size());
  for (std::size_t c = 0; c < names.size(); ++c) {
    bool first = true;
    for (std::size_t b = 0; b < compiled.size(); ++b) {
      const CompiledGraphPipeline& pipeline = compiled[b];
      // A branch with other names is skipped here so the merge runs; the second loop refuses it
      // with a message naming both lists.
      if (b > 0 && pipeline.output_columns != names) continue;  // refused below with its mapping
      auto column = branch_column(pipeline, b + 1, names[c], b == 0);
      if (!column) return error_of(column);
      // Projections are matched to columns by position, so a branch needs at least c + 1 terminal
      // items.
      if (pipeline.terminal_items.size() < c + 1) {
        if (b == 0) {
          return fail(invalid(
              fmt::format("GraphUnionStage first branch is missing return projection for column '{}'", names[c])));
        }
        return fail(invalid(fmt::format("GraphUnionStage branch {} is missing return projection for column '{}'",
                                        b + 1, names[c])));
      }
      const GraphSlotDescriptor& slot = **column;
      const GraphSlotRef ref{slot.index, slot.kind};
      // The column is element-valued in this branch when its slot reference is among the branch's
      // element scalar slots.
      const bool element = std::find(pipeline.element_scalar_slots.begin(), pipeline.element_scalar_slots.end(),
                                     ref) != pipeline.element_scalar_slots.end();
      const GraphOutputProjection& projection = pipeline.terminal_items[c].projection;
      MergedColumn& m = merged[c];
      // The first contributing branch seeds the column, and each later branch only widens it.
      if (first) {
        m.kind = slot.kind;
        m.nullable = slot.nullable;
        m.element_valued = element;
        m.projection = projection;
        first = false;
        continue;
      }
      if (slot.kind != m.kind) m.kinds_differ = true;
      m.nullable = m.nullable || slot.nullable;
      m.element_valued = m.element_valued || element;
      if (!same_projection(m.projection, projection)) m.projection = GraphOutputAuto{};
    }
    // Example: column x is a Node slot in branch 1 and a Scalar in branch 2, so x becomes a Scalar
    // and is added to the element scalar slots below.
    if (merged[c].kinds_differ) merged[c].kind = GraphRowSlotKind::Scalar;
  }

  // The order slot is assigned before any visible column, which makes it the first column of the
  // output schema.
  auto order = graph_internal_slot_assign(out.output_schema, kGraphUnionOrderLabel, false);
  if (!order) return error_of(order);
  out.order_slot = *order;
  for (std::size_t c = 0; c < names.size(); ++c) {
    auto slot = graph_binding_alias_assign(out.output_schema, names[c], merged[c].kind, merged[c].nullable);
    if (!slot) return error_of(slot);
    // A Scalar column that may hold elements, through differing kinds or a branch that already
    // held elements there, is listed so its values keep element form.
    if (merged[c].kind == GraphRowSlotKind::Scalar && (merged[c].kinds_differ || merged[c].element_valued)) {
      out.element_scalar_slots.push_back(*slot);
    }
    out.projections.push_back(merged[c].projection);
  }
  // Computed from the merged schema after every column is assigned.
  out.distinct_slots = graph_pipeline_visible_slots(out.output_schema);

  for (std::size_t b = 0; b < compiled.size(); ++b) {
    const CompiledGraphPipeline& pipeline = compiled[b];
    const std::size_t number = b + 1;
    // The count is checked before the names, so a branch with too few or too many columns gets a
    // count message instead of a name list.
    if (pipeline.output_columns.size() != names.size()) {
      return fail(invalid(fmt::format("GraphUnionStage branch {} returns {} column(s), expected {}", number,
                                      pipeline.output_columns.size(), names.size())));
    }
    if (pipeline.output_columns != names) {
      return fail(invalid(fmt::format("GraphUnionStage branch {} columns {} do not match {}", number,
                                      quoted_names(pipeline.output_columns), quoted_names(names))));
    }
    GraphUnionBranch branch;
    for (const std::string& name : names) {
      const auto in = pipeline.terminal_schema.lookup(name);
      if (!in) {
        return fail(
            invalid(fmt::format("GraphUnionStage branch {} terminal schema is missing column '{}'", number, name)));
      }
      const auto to = out.output_schema.lookup(name);
      if (!to) return fail(invalid(fmt::format("GraphUnionStage output schema is missing column '{}'", name)));
      const GraphSlotDescriptor* from_column =
          graph_binding_schema_entry(pipeline.terminal_schema, in->index, in->kind);
      if (from_column == nullptr) {
        return fail(invalid(fmt::format("GraphUnionStage branch {} column '{}' has no slot metadata", number, name)));
      }
      const GraphSlotDescriptor* to_column = graph_binding_schema_entry(out.output_schema, to->index, to->kind);
      if (to_column == nullptr) {
        return fail(invalid(fmt::format("GraphUnionStage output column '{}' has no slot metadata", name)));
      }
      if (from_column->kind == GraphRowSlotKind::HiddenOccurrence) {
        return fail(invalid(
            fmt::format("GraphUnionStage branch {} column '{}' cannot expose a hidden occurrence slot", number, name)));
      }
      // A kind may differ only when the output column is a Scalar; otherwise it must equal the
      // merged kind.
      if (from_column->kind != to_column->kind && to_column->kind != GraphRowSlotKind::Scalar) {
        return fail(invalid(fmt::format("GraphUnionStage branch {} column '{}' has kind {}, expected {}", number, name,
                                        graph_slot_kind_name(from_column->kind),
                                        graph_slot_kind_name(to_column->kind))));
      }
      // Pairs each branch slot with its output slot, in output column order.
      branch.mapping.push_back({*in, *to});
    }
    // compiled[b] is moved from here and not read again.
    branch.pipeline = std::make_shared<const CompiledGraphPipeline>(std::move(compiled[b]));
    out.branches.push_back(std::move(branch));
  }
  // Copied unchanged from the stage.
  out.all = stage.all;
  return out;
}

}  // namespace velvaroot
