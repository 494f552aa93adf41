#include "pipeline/pipeline_fingerprint.hpp"

#include <algorithm>
#include <vector>

namespace velvaroot {

namespace {

constexpr std::uint8_t kTooDeep = 0xFF;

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

const Starts& starts() {
  static const Starts k;
  return k;
}

void write_exists(GraphFingerprintStream& s, const GraphSubqueryStage& body, std::size_t depth);

void expr(GraphFingerprintStream& s, const GraphExpr& e, std::size_t depth) {
  fingerprint_write_expr(s, e, &write_exists, depth);
}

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

void endpoint(GraphFingerprintStream& s, const GraphShortestPathEndpoint& e, std::size_t depth) {
  s.byte(static_cast<std::uint8_t>(e.kind()));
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

void stage(GraphFingerprintStream& s, const GraphPipelineStage& st, std::size_t depth) {
  s.byte(static_cast<std::uint8_t>(st.tag()));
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
      s.byte(static_cast<std::uint8_t>(p.kind));
      if (const std::vector<GraphProjectItem>* items = p.items.items()) {
        s.byte(1);
        s.u64(items->size());
        for (const GraphProjectItem& item : *items) {
          expr(s, item.expr, depth);
          opt_text(s, item.alias);
          fingerprint_write_projection(s, item.projection);
        }
      } else {
        s.byte(0);
      }
      s.flag(p.distinct);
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
      s.byte(static_cast<std::uint8_t>(sp.mode));
      endpoint(s, sp.from, depth);
      endpoint(s, sp.to, depth);
      s.byte(static_cast<std::uint8_t>(sp.direction));
      // The compiled stage keeps the names sorted without repeats; equal stages hash equal.
      std::vector<std::string> labels = sp.edge_label_filter;
      std::sort(labels.begin(), labels.end());
      labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
      fingerprint_write_text_list(s, labels);
      s.byte(sp.min_hops);
      s.byte(sp.max_hops);
      opt_text(s, sp.weight_field);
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
      fingerprint_write_pipeline_stages(s, c.query.stages, depth + 1);
      return;
    }
    case GraphPipelineStageTag::Union: {
      const GraphUnionStage& u = *st.union_();
      s.flag(u.all);
      s.u64(u.branches.size());
      for (const GraphPipelineQuery& branch : u.branches) fingerprint_write_pipeline_stages(s, branch.stages, depth + 1);
      return;
    }
  }
}

void write_exists(GraphFingerprintStream& s, const GraphSubqueryStage& body, std::size_t depth) {
  fingerprint_write_text_list(s, body.import_aliases);
  fingerprint_write_pipeline_stages(s, body.query.stages, depth);
}

}  // namespace

void fingerprint_write_pipeline_stages(GraphFingerprintStream& s, std::span<const GraphPipelineStage> stages,
                                       std::size_t depth) {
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
  fingerprint_write_pipeline_stages(q, query.stages);
  out.query = q.digest();

  GraphFingerprintStream o(starts().order);
  o.u64(terminal_order_keys);
  if (!query.stages.empty()) {
    if (const GraphProjectStage* last = query.stages.back().project()) {
      fingerprint_write_order_items(o, last->order_by, &write_exists, 0);
    }
  }
  out.order = o.digest();

  GraphFingerprintStream r(starts().output);
  fingerprint_write_text_list(r, output_columns);
  r.byte(static_cast<std::uint8_t>(query.output.mode));
  r.flag(query.output.include_vectors);
  out.output = r.digest();

  GraphFingerprintStream p(starts().params);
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
  GraphPipelineFingerprints out = compiled;
  GraphFingerprintStream s(starts().page);
  s.i64(at_epoch);
  s.u64(skip);
  std::uint8_t q[16];
  for (int i = 0; i < 16; ++i) q[i] = static_cast<std::uint8_t>(compiled.query >> (120 - 8 * i));
  s.bytes(q);
  out.query = s.digest();
  return out;
}

}  // namespace velvaroot
