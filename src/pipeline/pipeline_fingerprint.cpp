/*
 * Builds the four cursor digests of a pipeline request by streaming a canonical byte form of it
 * into FNV-1a streams, each starting from a state of its own. The stage walker writes a count,
 * then each stage's code byte and content. Expressions, pieces and order items go through the
 * shared graph-row writers, which call back into write_exists for EXISTS bodies. As a result, CALL
 * bodies, union branches and EXISTS bodies all pass through nested_query and the same stage
 * walker. `depth` travels with every call and cuts the walk off past kGraphMaxNesting. A page
 * digest then folds its time point and skip into the query digest.
 */
#include "pipeline/pipeline_fingerprint.hpp"

#include <algorithm>
#include <vector>

#include "common/byte_coding.hpp"
#include "rows/plan/row_slots.hpp"

namespace velvaroot {

namespace {

// Written in place of a stage list that lies past the nesting cap, so a too-deep request still
// yields a fixed, finite stream.
constexpr std::uint8_t kTooDeep = 0xFF;

// Hashes the domain text from the offset basis and uses the digest as a starting state, so each
// fingerprint kind gets a different seed.
GraphFingerprint start_of(std::string_view domain) {
  GraphFingerprintStream s(kFnv128OffsetBasis);
  s.bytes({reinterpret_cast<const std::uint8_t*>(domain.data()), domain.size()});
  return s.digest();
}

// The starting states: fixed for every producer and reader of pipeline cursors, and distinct from each
// other and from the graph-row ones.
struct Starts {
  GraphFingerprint query = start_of("velvaroot.graph_pipeline.query_fingerprint.v1");
  GraphFingerprint order = start_of("velvaroot.graph_pipeline.order_fingerprint.v1");
  GraphFingerprint output = start_of("velvaroot.graph_pipeline.output_fingerprint.v1");
  GraphFingerprint params = start_of("velvaroot.graph_pipeline.params_fingerprint.v1");
  GraphFingerprint page = start_of("velvaroot.graph_pipeline.page_fingerprint.v1");
};

// Built once on first use. Being a function-local static, it does not depend on the order in which
// namespace-scope statics are initialized.
const Starts& starts() {
  static const Starts k;
  return k;
}

// Declared ahead of its definition because expression writers receive it as a callback, and it
// calls back into the stage walker through nested_query.
void write_exists(GraphFingerprintStream& s, const GraphSubqueryStage& body, std::size_t depth);

void expr(GraphFingerprintStream& s, const GraphExpr& e, std::size_t depth) {
  fingerprint_write_expr(s, e, &write_exists, depth);
}

// A presence byte (0 or 1) comes before the value, so an absent WHERE never hashes like any
// written expression.
void opt_expr(GraphFingerprintStream& s, const std::optional<GraphExpr>& e, std::size_t depth) {
  if (!e) {
    s.byte(0);
    return;
  }
  s.byte(1);
  expr(s, *e, depth);
}

void opt_text(GraphFingerprintStream& s, const std::optional<std::string>& t) {
  if (!t) {
    s.byte(0);
    return;
  }
  s.byte(1);
  s.text(*t);
}

// Codes of the stage stream. They are fixed for cursors, so they are spelled out here rather than taken
// from the declaration order of the request types.
std::uint8_t stage_code(GraphPipelineStageTag tag) {
  switch (tag) {
    case GraphPipelineStageTag::Match:
      return 1;
    case GraphPipelineStageTag::Project:
      return 2;
    case GraphPipelineStageTag::Union:
      return 3;
    case GraphPipelineStageTag::ShortestPath:
      return 4;
    case GraphPipelineStageTag::Call:
      return 5;
  }
  // Reached only for a tag outside the listed enumerators. No stage uses the code 0.
  return 0;
}

std::uint8_t endpoint_code(GraphShortestPathEndpointKind kind) {
  switch (kind) {
    case GraphShortestPathEndpointKind::Alias:
      return 1;
    case GraphShortestPathEndpointKind::NodeId:
      return 2;
    case GraphShortestPathEndpointKind::NodeKey:
      return 3;
    case GraphShortestPathEndpointKind::Expr:
      return 4;
  }
  return 0;
}

// The kind code is written first, so an alias and a node key with the same text are still told
// apart. Each kind then writes only its own fields.
void endpoint(GraphFingerprintStream& s, const GraphShortestPathEndpoint& e, std::size_t depth) {
  s.byte(endpoint_code(e.kind()));
  if (const GraphEndpointAlias* a = e.alias()) {
    s.text(a->alias);
  } else if (const GraphEndpointNodeId* id = e.node_id()) {
    s.u64(id->id);
  } else if (const GraphEndpointNodeKey* k = e.node_key()) {
    s.text(k->label);
    s.text(k->key);
  } else if (const GraphEndpointExpr* x = e.expr()) {
    expr(s, x->expr, depth);
  }
}

// A nested query (a union branch, a CALL or EXISTS body): its stages, then the columns it returns, so that
// bodies differing only in a column name are told apart.
void nested_query(GraphFingerprintStream& s, const GraphPipelineQuery& q, std::size_t depth) {
  fingerprint_write_pipeline_stages(s, q.stages, depth);
  // Past the cap, the stage walker has written only its marker. The column names are skipped as
  // well, so nothing of a too-deep body enters the stream.
  if (depth > kGraphMaxNesting) return;
  const std::vector<std::string> columns = pipeline_output_column_names(q);
  fingerprint_write_text_list(s, columns);
}

void stage(GraphFingerprintStream& s, const GraphPipelineStage& st, std::size_t depth) {
  // The code byte comes before every stage's content, so two stages of different kinds never share
  // a prefix.
  s.byte(stage_code(st.tag()));
  switch (st.tag()) {
    case GraphPipelineStageTag::Match: {
      const GraphPipelineMatchStage& m = *st.match();
      s.flag(m.optional);
      fingerprint_write_node_patterns(s, m.nodes);
      fingerprint_write_pieces(s, m.pieces, &write_exists, depth);
      opt_expr(s, m.where_, depth);
      opt_expr(s, m.optional_candidate_where, depth);
      return;
    }
    case GraphPipelineStageTag::Project: {
      const GraphProjectStage& p = *st.project();
      // Any kind other than With writes 2.
      s.byte(p.kind == GraphProjectKind::With ? 1 : 2);
      s.flag(p.distinct);
      // RETURN * has no item list and writes 1. A listed projection writes 2, its count and each
      // item, so * and an empty list hash differently.
      if (const std::vector<GraphProjectItem>* items = p.items.items()) {
        s.byte(2);
        s.u64(items->size());
        for (const GraphProjectItem& item : *items) {
          expr(s, item.expr, depth);
          opt_text(s, item.alias);
          fingerprint_write_projection(s, item.projection);
        }
      } else {
        s.byte(1);
      }
      opt_expr(s, p.where_, depth);
      fingerprint_write_order_items(s, p.order_by, &write_exists, depth);
      opt_expr(s, p.skip, depth);
      opt_expr(s, p.limit, depth);
      return;
    }
    case GraphPipelineStageTag::ShortestPath: {
      const GraphShortestPathStage& sp = *st.shortest_path();
      s.flag(sp.optional);
      s.text(sp.output_path_alias);
      s.byte(sp.mode == GraphShortestPathMode::One ? 1 : 2);
      endpoint(s, sp.from, depth);
      endpoint(s, sp.to, depth);
      // The direction's underlying value is shifted up by one: an enumerator of value 0 writes 1.
      s.byte(static_cast<std::uint8_t>(static_cast<std::uint8_t>(sp.direction) + 1));
      // The compiled stage keeps the names sorted without repeats; equal stages hash equal.
      std::vector<std::string> labels = sp.edge_label_filter;
      std::sort(labels.begin(), labels.end());
      labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
      fingerprint_write_text_list(s, labels);
      // Widened so that the stream keeps its form if the hop bounds ever grow past a byte.
      s.u64(sp.min_hops);
      s.u64(sp.max_hops);
      opt_text(s, sp.weight_field);
      // A presence byte, then the cost's f64 encoding. max_paths below follows the same pattern
      // with a u64.
      if (sp.max_cost) {
        s.byte(1);
        s.f64(*sp.max_cost);
      } else {
        s.byte(0);
      }
      if (sp.max_paths) {
        s.byte(1);
        s.u64(*sp.max_paths);
      } else {
        s.byte(0);
      }
      return;
    }
    case GraphPipelineStageTag::Call: {
      const GraphSubqueryStage& c = *st.call();
      fingerprint_write_text_list(s, c.import_aliases);
      // A CALL body sits one level deeper, hence depth + 1. EXISTS bodies instead keep the depth
      // the expression writer hands to write_exists.
      nested_query(s, c.query, depth + 1);
      return;
    }
    case GraphPipelineStageTag::Union: {
      const GraphUnionStage& u = *st.union_();
      s.flag(u.all);
      // Writing the branch count before the branches keeps the boundary between consecutive
      // branches in the stream.
      s.u64(u.branches.size());
      for (const GraphPipelineQuery& branch : u.branches) nested_query(s, branch, depth + 1);
      return;
    }
  }
}

void write_exists(GraphFingerprintStream& s, const GraphSubqueryStage& body, std::size_t depth) {
  fingerprint_write_text_list(s, body.import_aliases);
  nested_query(s, body.query, depth);
}

}  // namespace

// Walks the stages from the back and stops at the first Return it meets, so only the last Return
// counts. A query with no Return falls through to an empty list.
std::vector<std::string> pipeline_output_column_names(const GraphPipelineQuery& query) {
  for (auto it = query.stages.rbegin(); it != query.stages.rend(); ++it) {
    const GraphProjectStage* p = it->project();
    if (p == nullptr || p->kind != GraphProjectKind::Return) continue;
    const std::vector<GraphProjectItem>* items = p->items.items();
    if (items == nullptr) return {"*"};
    std::vector<std::string> names;
    names.reserve(items->size());
    for (const GraphProjectItem& item : *items) {
      if (item.alias) {
        names.push_back(*item.alias);
        continue;
      }
      auto name = graph_row_return_column_name(item);
      // An item without an alias takes the graph-row column name when one can be derived, else the
      // placeholder text.
      names.push_back(name ? std::move(*name) : std::string("<expr>"));
    }
    return names;
  }
  return {};
}

void fingerprint_write_pipeline_stages(GraphFingerprintStream& s, std::span<const GraphPipelineStage> stages,
                                       std::size_t depth) {
  // Checked before the count is written, so a list at depth kGraphMaxNesting + 1 writes exactly
  // one kTooDeep byte and nothing else.
  if (depth > kGraphMaxNesting) {
    s.byte(kTooDeep);
    return;
  }
  s.u64(stages.size());
  for (const GraphPipelineStage& st : stages) stage(s, st, depth);
}

GraphPipelineFingerprints graph_pipeline_fingerprints(const GraphPipelineQuery& query,
                                                      std::span<const std::string> output_columns,
                                                      const GraphParamBindings& referenced,
                                                      std::uint64_t terminal_order_keys) {
  GraphPipelineFingerprints out;

  GraphFingerprintStream q(starts().query);
  // Top-level stages start at depth 0 through the default argument.
  fingerprint_write_pipeline_stages(q, query.stages);
  out.query = q.digest();

  GraphFingerprintStream o(starts().order);
  // The compiled key count goes in first. The ORDER BY follows only when the last stage is a
  // Project; a request ending in any other stage kind contributes only the count.
  o.u64(terminal_order_keys);
  if (!query.stages.empty()) {
    if (const GraphProjectStage* last = query.stages.back().project()) {
      fingerprint_write_order_items(o, last->order_by, &write_exists, 0);
    }
  }
  out.order = o.digest();

  GraphFingerprintStream r(starts().output);
  fingerprint_write_text_list(r, output_columns);
  // The output mode's underlying value is written as one byte.
  r.byte(static_cast<std::uint8_t>(query.output.mode));
  r.flag(query.output.include_vectors);
  out.output = r.digest();

  GraphFingerprintStream p(starts().params);
  // The count comes first, then each name and value in the order `referenced` yields them. That
  // order is the name order the caller supplies.
  p.u64(referenced.size());
  for (const auto& [name, value] : referenced) {
    p.text(name);
    fingerprint_write_value(p, value);
  }
  out.params = p.digest();
  return out;
}

GraphPipelineFingerprints graph_pipeline_fingerprint(const GraphPipelineFingerprints& compiled,
                                                     std::int64_t at_epoch, std::uint64_t skip) {
  // Only the query digest is replaced; the order, output and params digests are carried over
  // unchanged.
  GraphPipelineFingerprints out = compiled;
  GraphFingerprintStream s(starts().page);
  s.i64(at_epoch);
  s.u64(skip);
  std::uint8_t q[16];
  // The compiled query digest is fed as 16 big-endian bytes, so the page digest depends on the
  // epoch, the skip and the whole compiled query digest.
  store_be_u128(q, compiled.query);
  s.bytes(q);
  out.query = s.digest();
  return out;
}

}  // namespace velvaroot
