/*
 * Builds the entries of compound secondary indexes: for each declaration, a sorted list of
 * (encoded key, record id) pairs over the node or edge rows that carry its label. collect groups
 * declarations by label and merges what each group needs into one Selection. It decodes each
 * carrying row once per label, then for each declaration turns metadata and decoded parts into
 * field values, encodes them and sorts the entries. It returns one outcome per declaration, in
 * declaration order, with failures kept per declaration. The segment scanners supply single-source
 * rows for one label, each tagged with source 0.
 */
#include "index/compound_entries.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include <fmt/core.h>

#include "common/interrupt.hpp"

namespace velvaroot {

namespace {

using Field = SecondaryIndexFieldManifest;

// Both helpers give the same message prefix; the first builds a CorruptRecord error for damaged or
// missing record parts, the second an InvalidOperation error for declarations of the wrong shape.
EngineError unavailable_corrupt(std::string message) {
  return EngineError::corrupt_record(fmt::format("compound secondary index unavailable: {}", message));
}
EngineError unavailable_invalid(std::string message) {
  return EngineError::invalid_operation(fmt::format("compound secondary index unavailable: {}", message));
}

// std::binary_search needs row.labels sorted ascending; an unsorted label list can miss a label
// the node does carry.
bool node_carries(const NodeMetadataRow& row, LabelId label) noexcept {
  return std::binary_search(row.labels.begin(), row.labels.end(), label);
}

// The record parts the declarations of one label need.
struct Selection {
  // Which record parts the label's declarations need; std::set keeps each property key once even
  // when several declarations name it.
  bool key = false;
  bool created_at = false;
  std::set<std::string> props;
  // False when every declaration of the label reads only metadata stored in the row; the label
  // then gets no decoding pass at all.
  bool any() const noexcept { return key || created_at || !props.empty(); }
};

// Matches add_to_selection: true when some field needs a part of the decoded record (any property,
// a node's key or created_at, an edge's created_at). A decoding error then fails the declaration.
// Metadata of the other side counts as false here and fails later, in the values step.
template <class FieldList>
bool needs_decoding(const FieldList& fields, bool is_edge) {
  for (const Field& f : fields) {
    if (std::holds_alternative<Field::Property>(f.field)) return true;
    if (!is_edge) {
      if (const auto* n = std::get_if<Field::NodeMetadata>(&f.field)) {
        if (n->field == NodeMetadataField::Key || n->field == NodeMetadataField::CreatedAt) return true;
      }
    } else if (const auto* e = std::get_if<Field::EdgeMetadata>(&f.field)) {
      if (e->field == EdgeMetadataField::CreatedAt) return true;
    }
  }
  return false;
}

// Fields of the other side are skipped here; edge_compound_field_values or
// node_compound_field_values rejects them.
void add_to_selection(Selection& s, std::span<const Field> fields, bool is_edge) {
  for (const Field& f : fields) {
    if (const auto* p = std::get_if<Field::Property>(&f.field)) {
      s.props.insert(p->key);
    } else if (const auto* n = std::get_if<Field::NodeMetadata>(&f.field); n != nullptr && !is_edge) {
      if (n->field == NodeMetadataField::Key) s.key = true;
      if (n->field == NodeMetadataField::CreatedAt) s.created_at = true;
    } else if (const auto* e = std::get_if<Field::EdgeMetadata>(&f.field); e != nullptr && is_edge) {
      if (e->field == EdgeMetadataField::CreatedAt) s.created_at = true;
    }
  }
}

// The decoding error as a declaration's outcome: its message when it is CorruptRecord, else its display text.
EngineError decoding_failure(const EngineError& error) {
  // A decoding error that is not CorruptRecord becomes one, carrying its display text, so the
  // outcome always has kind CorruptRecord.
  return EngineError::corrupt_record(error.kind() == ErrorKind::CorruptRecord ? error.message() : error.display());
}

// Keys compare bytewise on their common prefix, then the shorter key first, then by id. For
// example, {0x01} sorts before {0x01,0x00}, and equal keys order by ascending id. The n != 0 check
// keeps memcmp away from empty keys.
void sort_entries(std::vector<CompoundSidecarEntry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const CompoundSidecarEntry& a, const CompoundSidecarEntry& b) {
    const std::size_t n = std::min(a.key.size(), b.key.size());
    if (n != 0) {
      if (const int c = std::memcmp(a.key.data(), b.key.data(), n); c != 0) return c < 0;
    }
    if (a.key.size() != b.key.size()) return a.key.size() < b.key.size();
    return a.id < b.id;
  });
  // After sorting, identical (key, id) pairs sit next to each other, so std::unique drops the
  // repeats.
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
}

// A row's source index must fall inside `sources`; otherwise the row counts as corrupt rather than
// being read out of bounds.
Result<PayloadBytes> source_of(std::span<const PayloadBytes> sources, std::uint32_t source) {
  if (source >= sources.size()) {
    return fail(EngineError::corrupt_record(
        fmt::format("record source {} out of range for {} sources", source, sources.size())));
  }
  return sources[source];
}

// The shared shape of both twins. `Traits` supplies the side-specific parts.
template <class Traits>
std::vector<CompoundEntriesOutcome> collect(std::span<const PayloadBytes> sources,
                                            std::span<const typename Traits::Row> rows,
                                            std::span<const SecondaryIndexManifestEntry> declarations) {
  // Empty slots mark declarations still unresolved; at the end they are filled in or reported.
  std::vector<std::optional<CompoundEntriesOutcome>> results(declarations.size());
  // std::map visits labels by ascending label id; each label keeps its declarations in their input
  // order.
  std::map<LabelId, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < declarations.size(); ++i) {
    const auto* target = std::get_if<typename Traits::Target>(&declarations[i].target.target);
    if (target == nullptr) {
      // A declaration of the other side fails at once and is never grouped, so later get_if and
      // get calls on grouped members always find the target.
      results[i] = fail(unavailable_invalid(fmt::format(Traits::kWrongTarget, declarations[i].index_id)));
      continue;
    }
    groups[target->label_id].push_back(i);
  }
  // The decoding and keying passes answer to the calling thread's stop flags (a close stopping the index
  // builder, an interrupted caller's compaction): once stopped, every declaration not yet resolved gets the
  // stop's error, which its caller tells from a verdict on the index by the flags, still raised.
  StopPoll stop_poll;
  std::optional<EngineError> stopped;
  // Once a stop is seen, `stopped` keeps the first stop error and no further poll happens.
  const auto stop_due = [&] {
    if (!stopped && stop_poll.due()) stopped = stop_error(stop_requested());
    return stopped.has_value();
  };
  for (const auto& [label, members] : groups) {
    if (stopped) break;
    Selection selection;
    for (const std::size_t i : members) {
      const auto* target = std::get_if<typename Traits::Target>(&declarations[i].target.target);
      // Cannot happen, because grouping already accepted this target type.
      if (target == nullptr) internal_fault(Traits::kGroupedFault);
      add_to_selection(selection, target->fields, Traits::kEdge);
    }
    // One decoding pass for the whole label, into slots aligned with `rows`.
    std::vector<std::optional<typename Traits::Decoded>> decoded;
    std::optional<EngineError> decode_error;
    if (selection.any()) {
      // `decoded` is sized only when something is to be decoded; otherwise it stays empty and
      // every row gets null parts.
      decoded.resize(rows.size());
      // The first decoding failure ends the pass; later rows stay undecoded, which matters only to
      // declarations that do not read decoded parts.
      for (std::size_t r = 0; r < rows.size() && !decode_error; ++r) {
        if (stop_due()) break;
        if (!Traits::carries(rows[r].meta, label)) continue;
        auto payload = source_of(sources, rows[r].source);
        if (!payload) {
          decode_error = std::move(payload.error());
          break;
        }
        auto fields = Traits::decode(*payload, rows[r].meta, selection);
        if (!fields) {
          decode_error = std::move(fields.error());
          break;
        }
        decoded[r] = std::move(*fields);
      }
    }
    for (const std::size_t i : members) {
      if (stopped) break;
      const auto& target = std::get<typename Traits::Target>(declarations[i].target.target);
      // A label's decoding error fails only the declarations that need decoding; declarations of
      // the same label that read only metadata still get their entries.
      if (decode_error && needs_decoding(target.fields, Traits::kEdge)) {
        results[i] = fail(decoding_failure(*decode_error));
        continue;
      }
      // The last argument is 1 for edge declarations and 0 for node declarations, passed to
      // encode_compound_index_key with the fields and the label.
      const CompoundKeyDeclaration key_decl{target.fields, target.label_id,
                                            Traits::kEdge ? std::uint8_t{1} : std::uint8_t{0}};
      std::vector<CompoundSidecarEntry> entries;
      std::optional<EngineError> error;
      for (std::size_t r = 0; r < rows.size(); ++r) {
        if (stop_due()) break;
        if (!Traits::carries(rows[r].meta, label)) continue;
        // The size check covers the case where `decoded` was never sized; the slot is empty for
        // rows skipped after a decoding error.
        const auto* parts = r < decoded.size() && decoded[r] ? &*decoded[r] : nullptr;
        auto values = Traits::values(target.fields, rows[r].meta, parts);
        if (!values) {
          error = std::move(values.error());
          break;
        }
        // A value count different from the field count is rejected before encoding, so every key
        // has one part per declared field.
        if (values->size() != target.fields.size()) {
          error = unavailable_invalid(
              fmt::format("tuple value count {} does not match field count {}", values->size(), target.fields.size()));
          break;
        }
        auto key = encode_compound_index_key(key_decl, *values);
        if (!key) {
          error = std::move(key.error());
          break;
        }
        entries.push_back(CompoundSidecarEntry{std::move(*key), rows[r].meta.id});
      }
      if (stopped) break;
      if (error) {
        results[i] = fail(std::move(*error));
        continue;
      }
      sort_entries(entries);
      results[i] = std::move(entries);
    }
  }
  std::vector<CompoundEntriesOutcome> out;
  out.reserve(results.size());
  for (auto& r : results) {
    // A slot can only be empty here because of a stop. Each such slot gets its own copy of the
    // stop error.
    if (!r && stopped) r = fail(*stopped);
    if (!r) internal_fault("every entry position is resolved");
    out.push_back(std::move(*r));
  }
  return out;
}

struct NodeTraits {
  using Row = CompoundNodeRow;
  using Target = SecondaryIndexTarget::NodeFieldIndex;
  using Decoded = NodeRecordFields;
  static constexpr bool kEdge = false;
  static constexpr const char* kWrongTarget = "index {} is not a node compound declaration";
  static constexpr const char* kGroupedFault = "grouped entries are node field indexes";

  static bool carries(const NodeMetadataRow& row, LabelId label) noexcept { return node_carries(row, label); }
  // Only the requested parts are projected; with no property keys the property block is not
  // decoded at all.
  static Result<NodeRecordFields> decode(PayloadBytes payload, const NodeMetadataRow& row, const Selection& s) {
    NodeReadProjection projection;
    projection.key = s.key;
    projection.created_at = s.created_at;
    projection.props = s.props.empty()
                           ? PropertyProjection::none()
                           : PropertyProjection::keys(std::vector<std::string>(s.props.begin(), s.props.end()));
    return node_record_fields_decode(payload, row.record_offset, row.id, projection);
  }
  static Result<std::vector<CompoundFieldValue>> values(std::span<const Field> fields, const NodeMetadataRow& row,
                                                        const NodeRecordFields* parts) {
    return node_compound_field_values(fields, row, parts);
  }
};

struct EdgeTraits {
  using Row = CompoundEdgeRow;
  using Target = SecondaryIndexTarget::EdgeFieldIndex;
  using Decoded = DecodedEdgeFields;
  static constexpr bool kEdge = true;
  static constexpr const char* kWrongTarget = "index {} is not an edge compound declaration";
  static constexpr const char* kGroupedFault = "grouped entries are edge field indexes";

  // An edge has a single label id, so carrying means equality rather than a search.
  static bool carries(const EdgeMetadataRow& row, LabelId label) noexcept { return row.label_id == label; }
  static Result<DecodedEdgeFields> decode(PayloadBytes payload, const EdgeMetadataRow& row, const Selection& s) {
    DecodedEdgeFields out;
    // An edge's created_at is read straight at a fixed offset from the record start, and its
    // properties come from the block found by fixed length and data offsets.
    if (s.created_at) {
      auto created = read_i64_at(payload, offset_add(row.record_offset, kEdgeRecordCreatedAtOffset));
      if (!created) return fail(std::move(created.error()));
      out.created_at = *created;
    }
    if (!s.props.empty()) {
      auto props =
          record_props_block_decode(payload, offset_add(row.record_offset, kEdgeRecordPropsLengthOffset),
                                    offset_add(row.record_offset, kEdgeRecordPropsOffset), row.id, "edge",
                                    PropertyProjection::keys(std::vector<std::string>(s.props.begin(), s.props.end())));
      if (!props) return fail(std::move(props.error()));
      out.props = std::move(*props);
    }
    return out;
  }
  static Result<std::vector<CompoundFieldValue>> values(std::span<const Field> fields, const EdgeMetadataRow& row,
                                                        const DecodedEdgeFields* parts) {
    return edge_compound_field_values(fields, row, parts);
  }
};

}  // namespace

// Node and edge entry points share collect and differ only in their traits.
std::vector<CompoundEntriesOutcome> collect_node_compound_entries(
    std::span<const PayloadBytes> sources, std::span<const CompoundNodeRow> rows,
    std::span<const SecondaryIndexManifestEntry> declarations) {
  return collect<NodeTraits>(sources, rows, declarations);
}

std::vector<CompoundEntriesOutcome> collect_edge_compound_entries(
    std::span<const PayloadBytes> sources, std::span<const CompoundEdgeRow> rows,
    std::span<const SecondaryIndexManifestEntry> declarations) {
  return collect<EdgeTraits>(sources, rows, declarations);
}

// Values follow the order of `fields`. A property's value is whatever the decoded map's find
// returns for its key. A property, key or created_at needed without its decoded part is
// CorruptRecord, and edge metadata is InvalidOperation.
Result<std::vector<CompoundFieldValue>> node_compound_field_values(std::span<const Field> fields,
                                                                   const NodeMetadataRow& row,
                                                                   const NodeRecordFields* decoded) {
  std::vector<CompoundFieldValue> values;
  values.reserve(fields.size());
  for (const Field& f : fields) {
    if (const auto* p = std::get_if<Field::Property>(&f.field)) {
      if (decoded == nullptr || !decoded->props) {
        return fail(unavailable_corrupt(fmt::format("node {} selected properties were not decoded", row.id)));
      }
      values.push_back(CompoundFieldValue::property(decoded->props->find(p->key)));
      continue;
    }
    const auto* n = std::get_if<Field::NodeMetadata>(&f.field);
    if (n == nullptr) return fail(unavailable_invalid("node declaration contains edge metadata"));
    switch (n->field) {
      case NodeMetadataField::Id:
        values.push_back(CompoundFieldValue::unsigned_int(row.id));
        break;
      case NodeMetadataField::Weight:
        // The stored float weight is widened to double for the key value.
        values.push_back(CompoundFieldValue::floating(static_cast<double>(row.weight)));
        break;
      case NodeMetadataField::UpdatedAt:
        values.push_back(CompoundFieldValue::signed_int(row.updated_at));
        break;
      case NodeMetadataField::Key:
        if (decoded == nullptr || !decoded->key) {
          return fail(unavailable_corrupt(fmt::format("node {} key was not decoded", row.id)));
        }
        values.push_back(CompoundFieldValue::text(*decoded->key));
        break;
      case NodeMetadataField::CreatedAt:
        if (decoded == nullptr || !decoded->created_at) {
          return fail(unavailable_corrupt(fmt::format("node {} created_at was not decoded", row.id)));
        }
        values.push_back(CompoundFieldValue::signed_int(*decoded->created_at));
        break;
    }
  }
  return values;
}

// Same rules as the node version. Every edge metadata field except created_at comes straight from
// the row.
Result<std::vector<CompoundFieldValue>> edge_compound_field_values(std::span<const Field> fields,
                                                                   const EdgeMetadataRow& row,
                                                                   const DecodedEdgeFields* decoded) {
  std::vector<CompoundFieldValue> values;
  values.reserve(fields.size());
  for (const Field& f : fields) {
    if (const auto* p = std::get_if<Field::Property>(&f.field)) {
      if (decoded == nullptr || !decoded->props) {
        return fail(unavailable_corrupt(fmt::format("edge {} selected properties were not decoded", row.id)));
      }
      values.push_back(CompoundFieldValue::property(decoded->props->find(p->key)));
      continue;
    }
    const auto* e = std::get_if<Field::EdgeMetadata>(&f.field);
    if (e == nullptr) return fail(unavailable_invalid("edge declaration contains node metadata"));
    switch (e->field) {
      case EdgeMetadataField::Id:
        values.push_back(CompoundFieldValue::unsigned_int(row.id));
        break;
      case EdgeMetadataField::From:
        values.push_back(CompoundFieldValue::unsigned_int(row.from));
        break;
      case EdgeMetadataField::To:
        values.push_back(CompoundFieldValue::unsigned_int(row.to));
        break;
      case EdgeMetadataField::Weight:
        values.push_back(CompoundFieldValue::floating(static_cast<double>(row.weight)));
        break;
      case EdgeMetadataField::UpdatedAt:
        values.push_back(CompoundFieldValue::signed_int(row.updated_at));
        break;
      case EdgeMetadataField::ValidFrom:
        values.push_back(CompoundFieldValue::signed_int(row.valid_from));
        break;
      case EdgeMetadataField::ValidTo:
        values.push_back(CompoundFieldValue::signed_int(row.valid_to));
        break;
      case EdgeMetadataField::CreatedAt:
        if (decoded == nullptr || !decoded->created_at) {
          return fail(unavailable_corrupt(fmt::format("edge {} created_at was not decoded", row.id)));
        }
        values.push_back(CompoundFieldValue::signed_int(*decoded->created_at));
        break;
    }
  }
  return values;
}

// Scans every node metadata row of the segment and keeps those carrying the label. Each kept row
// gets source 0, so `sources` must hold this segment's payload at position 0. It polls for a stop
// on each row and returns empty when the metadata payload is empty.
Result<std::vector<CompoundNodeRow>> segment_node_rows_with_label(const SegmentReader& segment, LabelId label_id) {
  std::vector<CompoundNodeRow> rows;
  if (segment.node_metadata_payload().empty()) return rows;
  StopPoll stop_poll;
  for (std::uint64_t i = 0; i < segment.node_metadata_row_count(); ++i) {
    if (Status go_on = stop_poll.tick(); !go_on) return fail(std::move(go_on.error()));
    auto row = segment.node_metadata(i);
    if (!row) return fail(std::move(row.error()));
    if (node_carries(*row, label_id)) rows.push_back(CompoundNodeRow{std::move(*row), 0});
  }
  return rows;
}

Result<std::vector<CompoundEdgeRow>> segment_edge_rows_with_label(const SegmentReader& segment, LabelId label_id) {
  std::vector<CompoundEdgeRow> rows;
  const PayloadBytes meta = segment.edge_metadata_bytes();
  // The edge metadata starts with a little-endian 64-bit row count; fewer than 8 bytes is treated
  // as having no rows.
  if (meta.size() < 8) return rows;
  const std::uint64_t count = load_le<std::uint64_t>(meta.data());
  StopPoll stop_poll;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (Status go_on = stop_poll.tick(); !go_on) return fail(std::move(go_on.error()));
    auto row = segment.edge_metadata_row(i);
    if (!row) return fail(std::move(row.error()));
    if (row->label_id == label_id) rows.push_back(CompoundEdgeRow{*row, 0});
  }
  return rows;
}

}  // namespace velvaroot
