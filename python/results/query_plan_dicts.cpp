/*
 * Builds the plain Python data of a query explain: query_plan_to_py_dict makes the top-level dict,
 * and node_dict walks the plan tree recursively, one dict per plan node, with a details dict for
 * compound-index nodes and a field dict for each field inside it. Each builder creates its
 * container, fills it with put or PyList_SetItem, and returns it. Enum members become short code
 * strings through the code-lookup helpers, and empty optionals become None.
 */
#include "results/query_plan_dicts.hpp"
#include "core/py_dict_build.hpp"

#include <string_view>

namespace velvaroot::py {

namespace {

OwnedRef text(std::string_view value) { return make_str(value); }

OwnedRef optional_text(const std::optional<std::string>& value) {
  // An empty optional gives None rather than a missing key, so the key is always present in the
  // dict.
  return value ? make_str(*value) : OwnedRef::borrow(Py_None);
}

// The dict always has the four keys alias, name, known and mode. mode is None when the label
// carries no filter mode; All maps to "all" and any other mode to "any".
OwnedRef label_dict(const ExplainLabel& label) {
  OwnedRef dict = created(PyDict_New());
  put(dict.get(), "alias", optional_text(label.alias));
  put(dict.get(), "name", text(label.name));
  put(dict.get(), "known", OwnedRef::borrow(label.known ? Py_True : Py_False));
  OwnedRef mode = OwnedRef::borrow(Py_None);
  if (label.mode) mode = text(*label.mode == LabelFilterMode::All ? "all" : "any");
  put(dict.get(), "mode", std::move(mode));
  return dict;
}

// Each list is created at its final length, and every slot is filled in index order.
// PyList_SetItem takes over the reference it is given, which is why the element's OwnedRef is
// released into it.
OwnedRef label_list(const std::vector<ExplainLabel>& labels) {
  OwnedRef list = created(PyList_New(static_cast<Py_ssize_t>(labels.size())));
  for (std::size_t i = 0; i < labels.size(); ++i) {
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), label_dict(labels[i]).release());
  }
  return list;
}

OwnedRef optional_u64(const std::optional<std::uint64_t>& value) {
  return value ? created(PyLong_FromUnsignedLongLong(*value)) : OwnedRef::borrow(Py_None);
}

// Keys in ascending order, as the field's text map keeps them.
OwnedRef field_dict(const SecondaryIndexFieldManifest& field) {
  OwnedRef dict = created(PyDict_New());
  // A Property field yields key plus source "property". Both metadata alternatives yield field
  // plus source "metadata", so a node field is told apart from an edge field only by its name. The
  // else branch uses std::get, which throws bad_variant_access if the variant holds anything other
  // than EdgeMetadata.
  if (const auto* p = std::get_if<SecondaryIndexFieldManifest::Property>(&field.field)) {
    put(dict.get(), "key", text(p->key));
    put(dict.get(), "source", text("property"));
  } else if (const auto* n = std::get_if<SecondaryIndexFieldManifest::NodeMetadata>(&field.field)) {
    put(dict.get(), "field", text(node_metadata_field_name(n->field)));
    put(dict.get(), "source", text("metadata"));
  } else {
    const auto& e = std::get<SecondaryIndexFieldManifest::EdgeMetadata>(field.field);
    put(dict.get(), "field", text(edge_metadata_field_name(e.field)));
    put(dict.get(), "source", text("metadata"));
  }
  return dict;
}

OwnedRef details_dict(const CompoundIndexPlanDetails& d) {
  OwnedRef dict = created(PyDict_New());
  put(dict.get(), "index_id", u64(d.index_id));
  // edge_target chooses between "edge" and "node". Further down, kind is "range" only for
  // SecondaryIndexKind::Range, and any other kind reads "equality".
  put(dict.get(), "target_kind", text(d.edge_target ? "edge" : "node"));
  put(dict.get(), "label", optional_text(d.label));
  put(dict.get(), "kind", text(d.kind == SecondaryIndexKind::Range ? "range" : "equality"));
  OwnedRef fields = created(PyList_New(static_cast<Py_ssize_t>(d.fields.size())));
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    PyList_SetItem(fields.get(), static_cast<Py_ssize_t>(i), field_dict(d.fields[i]).release());
  }
  put(dict.get(), "fields", std::move(fields));
  put(dict.get(), "compound", boolean(d.compound));
  put(dict.get(), "matched_prefix_len", u64(d.matched_prefix_len));
  // range_field is a nested field dict of the same shape as the entries of "fields", or None when
  // the plan has no range field.
  put(dict.get(), "range_field", d.range_field ? field_dict(*d.range_field) : OwnedRef::borrow(Py_None));
  put(dict.get(), "in_expansions", u64(d.in_expansions));
  put(dict.get(), "estimated_candidates", optional_u64(d.estimated_candidates));
  put(dict.get(), "coverage", text(d.coverage));
  put(dict.get(), "residual_predicates", u64(d.residual_predicates));
  put(dict.get(), "final_verification", boolean(d.final_verification));
  put(dict.get(), "fallback_reason", optional_text(d.fallback_reason));
  return dict;
}

// "kind" is always set. Intersect and Union add an "inputs" list, the three verify kinds add a
// single "input", compound-index kinds may add "details", and every other kind gets nothing more.
OwnedRef node_dict(const ExplainPlanNode& node) {
  OwnedRef dict = created(PyDict_New());
  put(dict.get(), "kind", text(explain_node_code(node.kind)));
  switch (node.kind) {
    case ExplainNodeKind::CompoundEqualityIndex:
    case ExplainNodeKind::CompoundRangeIndex:
      // When details is null, the dict of a compound-index node holds only "kind".
      if (node.details) put(dict.get(), "details", details_dict(*node.details));
      break;
    case ExplainNodeKind::Intersect:
    case ExplainNodeKind::Union: {
      OwnedRef inputs = created(PyList_New(static_cast<Py_ssize_t>(node.inputs.size())));
      for (std::size_t i = 0; i < node.inputs.size(); ++i) {
        // Recursion goes one call per child, so the C++ stack depth follows the depth of the plan
        // tree.
        PyList_SetItem(inputs.get(), static_cast<Py_ssize_t>(i), node_dict(node.inputs[i]).release());
      }
      put(dict.get(), "inputs", std::move(inputs));
      break;
    }
    case ExplainNodeKind::VerifyNodeFilter:
    case ExplainNodeKind::VerifyEdgeFilter:
    case ExplainNodeKind::VerifyEdgePredicates: {
      // For a verify node with no inputs, "input" is the dict of an EmptyResult node, which holds
      // only its "kind", so "input" is never missing. When there are several inputs, only the
      // first one is shown.
      const ExplainPlanNode empty{ExplainNodeKind::EmptyResult, {}, nullptr};
      put(dict.get(), "input", node_dict(node.inputs.empty() ? empty : node.inputs.front()));
      break;
    }
    default:
      break;
  }
  return dict;
}

}  // namespace

PyResult<OwnedRef> query_plan_node_to_py_dict(const ExplainPlanNode& node) { return node_dict(node); }

PyResult<OwnedRef> query_plan_to_py_dict(const QueryExplain& explain) {
  OwnedRef dict = created(PyDict_New());
  // The top-level keys are kind, root, estimated_candidates, warnings, notes and public_inputs;
  // warnings and notes are lists of code strings.
  put(dict.get(), "kind", text(explain.edge_query ? "edge_query" : "node_query"));
  put(dict.get(), "root", node_dict(explain.root));
  put(dict.get(), "estimated_candidates", optional_u64(explain.estimated_candidates));
  OwnedRef warnings = created(PyList_New(static_cast<Py_ssize_t>(explain.warnings.size())));
  for (std::size_t i = 0; i < explain.warnings.size(); ++i) {
    OwnedRef code = text(query_plan_warning_code(explain.warnings[i]));
    PyList_SetItem(warnings.get(), static_cast<Py_ssize_t>(i), code.release());
  }
  put(dict.get(), "warnings", std::move(warnings));
  OwnedRef notes = created(PyList_New(static_cast<Py_ssize_t>(explain.notes.size())));
  for (std::size_t i = 0; i < explain.notes.size(); ++i) {
    PyList_SetItem(notes.get(), static_cast<Py_ssize_t>(i), text(query_explain_note_code(explain.notes[i])).release());
  }
  put(dict.get(), "notes", std::move(notes));
  // public_inputs groups the node and edge labels the request named, each as a list of label
  // dicts.
  OwnedRef inputs = created(PyDict_New());
  put(inputs.get(), "node_labels", label_list(explain.node_labels));
  put(inputs.get(), "edge_labels", label_list(explain.edge_labels));
  put(dict.get(), "public_inputs", std::move(inputs));
  return dict;
}

}  // namespace velvaroot::py
