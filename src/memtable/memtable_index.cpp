// Secondary-index declarations of a memtable and their entries: registering and removing a declaration,
// the entry keys, and the collection and writing of the entry changes that every applied op makes.
#include <algorithm>
#include <array>
#include <type_traits>

#include "common/property_value_semantics.hpp"
#include "common/secondary_index_key.hpp"
#include "memtable/memtable.hpp"
#include "memtable/memtable_internal.hpp"

namespace velvaroot {

using namespace memtable_detail;

namespace {

// Overload resolution on the pointer type gives the record kind as a compile-time constant; the
// pointer itself is never read, so a null pointer cast to the record type is enough.
constexpr bool is_node_record(const NodeRecord*) { return true; }
constexpr bool is_node_record(const EdgeRecord*) { return false; }

// Maps one node metadata field to a typed compound value of the record; the float weight is
// widened to double before it is stored.
CompoundFieldValue metadata_value(NodeMetadataField field, const NodeRecord& r) {
  switch (field) {
    case NodeMetadataField::Id: return CompoundFieldValue::unsigned_int(r.id);
    case NodeMetadataField::Key: return CompoundFieldValue::text(r.key);
    case NodeMetadataField::Weight: return CompoundFieldValue::floating(static_cast<double>(r.weight));
    case NodeMetadataField::CreatedAt: return CompoundFieldValue::signed_int(r.created_at);
    case NodeMetadataField::UpdatedAt: return CompoundFieldValue::signed_int(r.updated_at);
  }
  internal_fault("node metadata field out of range");
}

// Same mapping for edges, which also expose their endpoints and validity bounds; From and To are
// stored as unsigned ints like the id.
CompoundFieldValue metadata_value(EdgeMetadataField field, const EdgeRecord& r) {
  switch (field) {
    case EdgeMetadataField::Id: return CompoundFieldValue::unsigned_int(r.id);
    case EdgeMetadataField::From: return CompoundFieldValue::unsigned_int(r.from);
    case EdgeMetadataField::To: return CompoundFieldValue::unsigned_int(r.to);
    case EdgeMetadataField::Weight: return CompoundFieldValue::floating(static_cast<double>(r.weight));
    case EdgeMetadataField::CreatedAt: return CompoundFieldValue::signed_int(r.created_at);
    case EdgeMetadataField::UpdatedAt: return CompoundFieldValue::signed_int(r.updated_at);
    case EdgeMetadataField::ValidFrom: return CompoundFieldValue::signed_int(r.valid_from);
    case EdgeMetadataField::ValidTo: return CompoundFieldValue::signed_int(r.valid_to);
  }
  internal_fault("edge metadata field out of range");
}

// The compound key of a node or an edge under a field-index declaration: declared properties and the
// record kind's own metadata fields, in declaration order.
template <class Record>
std::vector<std::uint8_t> field_index_key(LabelId label_id, std::span<const SecondaryIndexFieldManifest> fields,
                                          const Record& record) {
  // Deciding the side at compile time lets each instantiation accept only its own metadata
  // alternative below, so a node declaration naming edge metadata lands in the fault branch
  // instead of reading a field the record lacks.
  constexpr bool kNode = is_node_record(static_cast<const Record*>(nullptr));
  using OwnMetadata = std::conditional_t<kNode, SecondaryIndexFieldManifest::NodeMetadata,
                                         SecondaryIndexFieldManifest::EdgeMetadata>;
  // Fixed-size buffer of the largest allowed field count; only the first n slots are filled and
  // passed on.
  std::array<CompoundFieldValue, kCompoundMaxFields> values;
  // A list over the limit is handed on unfilled: the encoder refuses it by its count.
  const std::size_t n = std::min(fields.size(), kCompoundMaxFields);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& f = fields[i].field;
    // The property lookup result is handed over as is, so a record lacking the property still
    // takes its slot and keeps the later fields in declaration order.
    if (const auto* p = std::get_if<SecondaryIndexFieldManifest::Property>(&f)) {
      values[i] = CompoundFieldValue::property(record.props.find(p->key));
    } else if (const auto* m = std::get_if<OwnMetadata>(&f)) {
      values[i] = metadata_value(m->field, record);
    } else {
      internal_fault(kNode ? "node field-index declaration contains edge metadata"
                           : "edge field-index declaration contains node metadata");
    }
  }
  // The side is passed to the encoder as 0 for nodes and 1 for edges, together with the field list
  // and label.
  const std::uint8_t target_kind = kNode ? 0 : 1;
  auto key = encode_compound_index_key(CompoundKeyDeclaration{fields, label_id, target_kind},
                                       std::span<const CompoundFieldValue>(values.data(), n));
  // A field list over kCompoundMaxFields also ends here, since the count check at the top leaves
  // the encoder to refuse it.
  if (!key) {
    internal_fault(kNode ? "validated node field-index declaration must encode"
                         : "validated edge field-index declaration must encode");
  }
  return std::move(*key);
}

// These three pick the node or edge registry of a body by the flag from is_node_record, so the
// templates below share one body of code.
const PropertyIndexRegistry& equality_registry(const MemtableBody& b, bool node) {
  return node ? b.node_property_equality_keys : b.edge_property_equality_keys;
}
const PropertyIndexRegistry& range_registry(const MemtableBody& b, bool node) {
  return node ? b.node_property_range_keys : b.edge_property_range_keys;
}
const FieldIndexRegistry& field_registry(const MemtableBody& b, bool node) {
  return node ? b.node_field_indexes_by_label : b.edge_field_indexes_by_label;
}

// The field list of a field-index declaration registered under a label of the record's side.
const SecondaryIndexTarget::NodeFieldIndex* node_field_target(const MemtableBody& body, std::uint64_t index_id) {
  // The registries hold only index ids; the field list lives in the declaration, so every
  // registered field index must still have a declaration of the matching side.
  auto it = body.index_declarations.find(index_id);
  if (it == body.index_declarations.end()) internal_fault("node field-index lookup points at a declaration");
  const auto* t = std::get_if<SecondaryIndexTarget::NodeFieldIndex>(&it->second.target.target);
  if (t == nullptr) {
    internal_fault("internal error: entered unreachable code: node field-index lookup points at non-node-field target");
  }
  return t;
}

const SecondaryIndexTarget::EdgeFieldIndex* edge_field_target(const MemtableBody& body, std::uint64_t index_id) {
  auto it = body.index_declarations.find(index_id);
  if (it == body.index_declarations.end()) internal_fault("edge field-index lookup points at a declaration");
  const auto* t = std::get_if<SecondaryIndexTarget::EdgeFieldIndex>(&it->second.target.target);
  if (t == nullptr) {
    internal_fault("internal error: entered unreachable code: edge field-index lookup points at non-edge-field target");
  }
  return t;
}

// The overload picks the node or edge lookup by the record type, so templated callers need not
// branch.
std::vector<std::uint8_t> field_key_of(const MemtableBody& body, std::uint64_t index_id, const NodeRecord& r) {
  const auto* t = node_field_target(body, index_id);
  return Memtable::node_field_index_key(t->label_id, t->fields, r);
}

std::vector<std::uint8_t> field_key_of(const MemtableBody& body, std::uint64_t index_id, const EdgeRecord& r) {
  const auto* t = edge_field_target(body, index_id);
  return Memtable::edge_field_index_key(t->label_id, t->fields, r);
}

// Emits one change per field index registered under the label, each carrying the full compound key
// of the record; a label with no field index adds nothing.
template <class Record>
void field_index_update(const MemtableBody& body, LabelId label, const Record& record, bool present,
                        std::vector<FieldIndexChange>& changes) {
  const FieldIndexRegistry& registry = field_registry(body, is_node_record(&record));
  auto it = registry.find(label);
  if (it == registry.end()) return;
  for (std::uint64_t index_id : it->second) {
    changes.push_back(FieldIndexChange{field_key_of(body, index_id, record), index_id, record.id, present});
  }
}

// Collects the entries a record gains or loses when it enters or leaves a label as a whole. For
// example, equality ids {7, 9} on "age" and a record with age=3 give two equality changes, (7, h,
// id, present) and (9, h, id, present), h being the hash of 3.
template <class Record>
void collect_changes(const MemtableBody& body, LabelId label, const Record& record, bool present,
                     IndexChangeLists& lists) {
  const bool node = is_node_record(&record);
  const auto& eq_reg = equality_registry(body, node);
  const auto& range_reg = range_registry(body, node);
  auto eq_it = eq_reg.find(label);
  auto range_it = range_reg.find(label);
  // The property walk is skipped when neither registry knows the label, which is the common case
  // for unindexed labels.
  if (eq_it != eq_reg.end() || range_it != range_reg.end()) {
    for (const PropMapEntry& entry : record.props) {
      if (eq_it != eq_reg.end()) {
        if (auto ids = eq_it->second.find(entry.key); ids != eq_it->second.end()) {
          // The hash is computed once per property and shared by every index on that key;
          // lists.canonical_scratch is reused as a buffer across calls.
          const std::uint64_t hash = equality_value_hash(entry.value, lists.canonical_scratch);
          for (std::uint64_t index_id : ids->second) {
            lists.equality.push_back({index_id, hash, record.id, present});
          }
        }
      }
      if (range_it != range_reg.end()) {
        if (auto ids = range_it->second.find(entry.key); ids != range_it->second.end()) {
          // Values with no numeric sort key get no range entry at all.
          if (auto key = NumericRangeSortKey::encode(entry.value)) {
            for (std::uint64_t index_id : ids->second) lists.range.push_back({index_id, *key, record.id, present});
          }
        }
      }
    }
  }
  // Field indexes sit in their own registry, so they are checked whether or not any property index
  // matched.
  field_index_update(body, label, record, present, lists.field);
}

// Handles an update of a record that keeps the label: only the declared keys are walked, not the
// record's properties, and an entry changes only when the indexed value differs.
template <class Record>
void collect_diff(const MemtableBody& body, LabelId label, const Record& before, const Record& after,
                  IndexChangeLists& lists) {
  const bool node = is_node_record(&before);
  const auto& eq_reg = equality_registry(body, node);
  if (auto eq_it = eq_reg.find(label); eq_it != eq_reg.end()) {
    for (const auto& [prop_key, ids] : eq_it->second) {
      const PropValue* a = before.props.find(prop_key);
      const PropValue* b = after.props.find(prop_key);
      // Semantic equality is the test, so a value rewritten in another form that compares equal
      // keeps its entry untouched.
      if (a != nullptr && b != nullptr && prop_value_semantic_eq(*a, *b)) continue;
      // The old value's entry is removed under before.id and the new one added under after.id; a
      // property that only appears or disappears yields just one of the two.
      if (a != nullptr) {
        const std::uint64_t hash = equality_value_hash(*a, lists.canonical_scratch);
        for (std::uint64_t index_id : ids) lists.equality.push_back({index_id, hash, before.id, false});
      }
      if (b != nullptr) {
        const std::uint64_t hash = equality_value_hash(*b, lists.canonical_scratch);
        for (std::uint64_t index_id : ids) lists.equality.push_back({index_id, hash, after.id, true});
      }
    }
  }
  const auto& range_reg = range_registry(body, node);
  if (auto range_it = range_reg.find(label); range_it != range_reg.end()) {
    for (const auto& [prop_key, ids] : range_it->second) {
      const PropValue* a = before.props.find(prop_key);
      const PropValue* b = after.props.find(prop_key);
      // The comparison is on encoded sort keys: before age=5 and after "x" gives only the removal
      // of 5's key, since "x" has no key, and two unencodable values give nothing.
      const auto ka = a != nullptr ? NumericRangeSortKey::encode(*a) : std::nullopt;
      const auto kb = b != nullptr ? NumericRangeSortKey::encode(*b) : std::nullopt;
      if (ka && kb && *ka == *kb) continue;
      if (!ka && !kb) continue;
      for (std::uint64_t index_id : ids) {
        if (ka) lists.range.push_back({index_id, *ka, before.id, false});
        if (kb) lists.range.push_back({index_id, *kb, after.id, true});
      }
    }
  }
  const FieldIndexRegistry& field_reg = field_registry(body, node);
  if (auto field_it = field_reg.find(label); field_it != field_reg.end()) {
    for (std::uint64_t index_id : field_it->second) {
      // The whole compound key is compared, so a change in any declared field, property or
      // metadata, yields one removal of the old key and one insertion of the new.
      std::vector<std::uint8_t> old_key = field_key_of(body, index_id, before);
      std::vector<std::uint8_t> new_key = field_key_of(body, index_id, after);
      if (old_key == new_key) continue;
      lists.field.push_back(FieldIndexChange{std::move(old_key), index_id, before.id, false});
      lists.field.push_back(FieldIndexChange{std::move(new_key), index_id, after.id, true});
    }
  }
}

// A new entry costs its key bytes plus kFieldEntryOverhead; a later version of an existing entry
// is charged kMembershipCost.
void set_field_entry(MemtableBody& body, std::map<FieldEntryKey, VersionedMembership>& entries,
                     std::vector<std::uint8_t> key, std::uint64_t id, bool present, SeqNo seq) {
  const std::uint64_t insert_cost = key.size() + kFieldEntryOverhead;
  set_versioned(body, entries, FieldEntryKey{std::move(key), id}, present, seq, insert_cost, kMembershipCost);
}

// Bytes of one registry entry holding `ids` index ids (0 once it is gone).
std::uint64_t property_registry_entry_cost(std::size_t prop_key_len, std::size_t ids) {
  // With a 3-byte key and 2 ids the cost is 3 + kRegistryEntryBaseCost + 2 * kRegistryIdCost; 0
  // ids yields 0, so callers can subtract the old cost and add the new one to drop a whole entry.
  return ids == 0 ? 0 : prop_key_len + kRegistryEntryBaseCost + kRegistryIdCost * ids;
}
std::uint64_t field_registry_entry_cost(std::size_t ids) {
  return ids == 0 ? 0 : kRegistryEntryBaseCost + kRegistryIdCost * ids;
}

// The first id on a key pays the full one-id entry cost; each further id pays kRegistryIdCost, the
// difference between n and n+1 ids. Duplicate ids are not checked here, as add_index returns early
// for a known index id.
void register_property_index(MemtableBody& body, PropertyIndexRegistry& registry, LabelId label,
                             const std::string& prop_key, std::uint64_t index_id) {
  auto& by_key = registry[label];
  auto it = by_key.find(prop_key);
  if (it == by_key.end()) {
    by_key.try_emplace(prop_key, std::vector<std::uint64_t>{index_id});
    add_bytes(body, property_registry_entry_cost(prop_key.size(), 1));
  } else {
    it->second.push_back(index_id);
    add_bytes(body, kRegistryIdCost);
  }
}

// Subtracting the old cost and adding the new one nets to one id's cost, to the whole entry when
// the last id goes, and to zero when the id was not listed.
void unregister_property_index(MemtableBody& body, PropertyIndexRegistry& registry, LabelId label,
                               const std::string& prop_key, std::uint64_t index_id) {
  auto label_it = registry.find(label);
  if (label_it == registry.end()) return;
  auto key_it = label_it->second.find(prop_key);
  if (key_it != label_it->second.end()) {
    std::vector<std::uint64_t>& ids = key_it->second;
    const std::uint64_t old_cost = property_registry_entry_cost(prop_key.size(), ids.size());
    std::erase(ids, index_id);
    sub_bytes(body, old_cost);
    add_bytes(body, property_registry_entry_cost(prop_key.size(), ids.size()));
    if (ids.empty()) label_it->second.erase(key_it);
  }
  // Empty label maps are erased so that change collection finds no label and skips the record
  // outright.
  if (label_it->second.empty()) registry.erase(label_it);
}

// Same cost bookkeeping as above for the label-keyed field-index lists, which have no property key
// bytes.
void unregister_field_index(MemtableBody& body, FieldIndexRegistry& registry, LabelId label,
                            std::uint64_t index_id) {
  auto it = registry.find(label);
  if (it == registry.end()) return;
  const std::uint64_t old_cost = field_registry_entry_cost(it->second.size());
  std::erase(it->second, index_id);
  sub_bytes(body, old_cost);
  add_bytes(body, field_registry_entry_cost(it->second.size()));
  if (it->second.empty()) registry.erase(it);
}

// One entry built from a held record: its key, the record id and the record version's sequence.
template <class Key>
struct BuiltEntry {
  // The sequence is the record's own newest version sequence, kept per entry because entries built
  // for a new index are written under their record's sequence, not one shared one.
  Key key;
  std::uint64_t id;
  SeqNo seq;
};

}  // namespace

// ---- Field-index keys -------------------------------------------------------------------------------------

std::vector<std::uint8_t> Memtable::node_field_index_key(LabelId label_id,
                                                         std::span<const SecondaryIndexFieldManifest> fields,
                                                         const NodeRecord& record) {
  // Public entry points so code outside this file computes field-index keys with the same encoding
  // as the entries written here.
  return field_index_key(label_id, fields, record);
}

std::vector<std::uint8_t> Memtable::edge_field_index_key(LabelId label_id,
                                                         std::span<const SecondaryIndexFieldManifest> fields,
                                                         const EdgeRecord& record) {
  return field_index_key(label_id, fields, record);
}

// ---- Change collection and writing ------------------------------------------------------------------------

namespace memtable_detail {

// These four overloads only forward to the templates, giving node and edge records separate
// non-template signatures.
void collect_label_changes(const MemtableBody& body, LabelId label, const NodeRecord& record, bool present,
                           IndexChangeLists& lists) {
  collect_changes(body, label, record, present, lists);
}

void collect_label_changes(const MemtableBody& body, LabelId label, const EdgeRecord& record, bool present,
                           IndexChangeLists& lists) {
  collect_changes(body, label, record, present, lists);
}

void collect_label_diff(const MemtableBody& body, LabelId label, const NodeRecord& before, const NodeRecord& after,
                        IndexChangeLists& lists) {
  collect_diff(body, label, before, after, lists);
}

void collect_label_diff(const MemtableBody& body, LabelId label, const EdgeRecord& before, const EdgeRecord& after,
                        IndexChangeLists& lists) {
  collect_diff(body, label, before, after, lists);
}

// Applies every collected change under one sequence: equality, then range, then field changes.
// Field keys are moved out, so the lists are spent and are cleared for the next op.
void write_index_changes(MemtableBody& body, IndexChangeLists& lists, SeqNo seq) {
  for (const EqualityIndexChange& c : lists.equality) {
    // operator[] creates the per-index and per-hash maps on the first change they receive.
    auto& by_hash = body.equality_entries[c.index_id];
    set_membership(body, by_hash[c.value_hash], c.record_id, c.present, seq);
  }
  for (const RangeIndexChange& c : lists.range) {
    set_membership(body, body.range_entries[c.index_id], RangeEntryKey{c.key, c.record_id}, c.present, seq);
  }
  for (FieldIndexChange& c : lists.field) {
    set_field_entry(body, body.field_index_entries[c.index_id], std::move(c.key), c.record_id, c.present, seq);
  }
  lists.clear();
}

}  // namespace memtable_detail

// ---- Declarations -----------------------------------------------------------------------------------------

void Memtable::add_index(const SecondaryIndexManifestEntry& declaration) {
  // The write lock is held for the whole call, so the declaration, its registry entry and the
  // backfilled entries appear together.
  auto guard = write_lock();
  MemtableBody& body = guard.body();
  const std::uint64_t index_id = declaration.index_id;
  // A known index id is ignored, which keeps ids unique in the registries and keeps the
  // declaration's bytes from being counted twice.
  if (body.index_declarations.contains(index_id)) return;
  body.index_declarations.try_emplace(index_id, declaration);
  add_bytes(body, declaration_cost(declaration));

  const SecondaryIndexTarget::Variant& target = declaration.target.target;
  const bool equality = declaration.kind == SecondaryIndexKind::Equality;
  if (const auto* np = std::get_if<SecondaryIndexTarget::NodeProperty>(&target)) {
    register_property_index(body, equality ? body.node_property_equality_keys : body.node_property_range_keys,
                            np->label_id, np->prop_key, index_id);
  } else if (const auto* ep = std::get_if<SecondaryIndexTarget::EdgeProperty>(&target)) {
    register_property_index(body, equality ? body.edge_property_equality_keys : body.edge_property_range_keys,
                            ep->label_id, ep->prop_key, index_id);
  } else {
    // Targets that are neither node nor edge property indexes go to the field-index registries,
    // keyed by label alone.
    FieldIndexRegistry& registry = declaration.target.is_node() ? body.node_field_indexes_by_label
                                                                : body.edge_field_indexes_by_label;
    auto [it, inserted] = registry.try_emplace(declaration.target.label_id());
    it->second.push_back(index_id);
    // A new label entry pays the full one-id cost, an existing one only kRegistryIdCost, matching
    // what unregister_field_index subtracts.
    add_bytes(body, inserted ? field_registry_entry_cost(1) : kRegistryIdCost);
  }

  const LabelId label = declaration.target.label_id();
  // Only the newest version of each record is indexed: older versions and records whose newest version is
  // a deletion get no entry, and the entry carries the newest version's sequence, so a snapshot older than
  // that version does not find the record through the new index.
  auto for_each_qualifying = [&](auto&& fn) {
    if (declaration.target.is_node()) {
      for (const auto& [id, chain] : body.nodes) {
        const NodeRecord* r = live_record(chain.current);
        if (r != nullptr && r->labels.contains(label)) fn(*r, chain.current_seq);
      }
    } else {
      for (const auto& [id, chain] : body.edges) {
        const EdgeRecord* r = live_record(chain.current);
        if (r != nullptr && r->label_id == label) fn(*r, chain.current_seq);
      }
    }
  };

  // Field-index backfill: every key is built first, then each entry is written as present at its
  // record's newest sequence.
  if (declaration.target.is_field_index()) {
    auto& entries = body.field_index_entries[index_id];
    const auto* node_target = std::get_if<SecondaryIndexTarget::NodeFieldIndex>(&target);
    const std::vector<SecondaryIndexFieldManifest>& fields =
        node_target != nullptr ? node_target->fields : std::get<SecondaryIndexTarget::EdgeFieldIndex>(target).fields;
    std::vector<BuiltEntry<std::vector<std::uint8_t>>> built;
    for_each_qualifying([&](const auto& r, SeqNo seq) {
      if constexpr (std::is_same_v<std::decay_t<decltype(r)>, NodeRecord>) {
        built.push_back({node_field_index_key(label, fields, r), r.id, seq});
      } else {
        built.push_back({edge_field_index_key(label, fields, r), r.id, seq});
      }
    });
    for (auto& e : built) set_field_entry(body, entries, std::move(e.key), e.id, true, e.seq);
    // Returning here keeps the property-index backfill below from running for a field index.
    return;
  }

  const auto* node_prop = std::get_if<SecondaryIndexTarget::NodeProperty>(&target);
  const std::string& prop_key =
      node_prop != nullptr ? node_prop->prop_key : std::get<SecondaryIndexTarget::EdgeProperty>(target).prop_key;
  if (equality) {
    auto& by_hash = body.equality_entries[index_id];
    std::vector<BuiltEntry<std::uint64_t>> built;
    std::vector<std::uint8_t> scratch;
    for_each_qualifying([&](const auto& r, SeqNo seq) {
      // Qualifying records without the property get no equality entry, the same rule
      // collect_changes follows.
      if (const PropValue* v = r.props.find(prop_key)) built.push_back({equality_value_hash(*v, scratch), r.id, seq});
    });
    for (const auto& e : built) set_membership(body, by_hash[e.key], e.id, true, e.seq);
  } else {
    auto& entries = body.range_entries[index_id];
    std::vector<BuiltEntry<NumericRangeSortKey>> built;
    for_each_qualifying([&](const auto& r, SeqNo seq) {
      if (const PropValue* v = r.props.find(prop_key)) {
        // Values with no numeric sort key are left out of the range index, as in change
        // collection.
        if (auto key = NumericRangeSortKey::encode(*v)) built.push_back({*key, r.id, seq});
      }
    });
    for (const auto& e : built) set_membership(body, entries, RangeEntryKey{e.key, e.id}, true, e.seq);
  }
}

void Memtable::remove_index_entries(std::uint64_t index_id) {
  auto guard = write_lock();
  MemtableBody& body = guard.body();
  auto decl_it = body.index_declarations.find(index_id);
  if (decl_it == body.index_declarations.end()) return;
  // The declaration is moved out before erase invalidates the iterator, since its cost and target
  // are still needed below.
  const SecondaryIndexManifestEntry declaration = std::move(decl_it->second);
  body.index_declarations.erase(decl_it);
  sub_bytes(body, declaration_cost(declaration));

  const SecondaryIndexTarget::Variant& target = declaration.target.target;
  const bool equality = declaration.kind == SecondaryIndexKind::Equality;
  if (const auto* np = std::get_if<SecondaryIndexTarget::NodeProperty>(&target)) {
    unregister_property_index(body, equality ? body.node_property_equality_keys : body.node_property_range_keys,
                              np->label_id, np->prop_key, index_id);
  } else if (const auto* ep = std::get_if<SecondaryIndexTarget::EdgeProperty>(&target)) {
    unregister_property_index(body, equality ? body.edge_property_equality_keys : body.edge_property_range_keys,
                              ep->label_id, ep->prop_key, index_id);
  } else {
    unregister_field_index(body,
                           declaration.target.is_node() ? body.node_field_indexes_by_label
                                                        : body.edge_field_indexes_by_label,
                           declaration.target.label_id(), index_id);
  }

  // The per-index map is dropped with the bytes of all its entries, however old.
  auto membership_cost = [](const VersionedMembership& m) {
    // One entry's bytes are its current membership plus each history version, at kMembershipCost
    // each: two older versions give 3 * kMembershipCost.
    return kMembershipCost * (1 + static_cast<std::uint64_t>(m.history_size()));
  };
  if (declaration.target.is_field_index()) {
    if (auto it = body.field_index_entries.find(index_id); it != body.field_index_entries.end()) {
      std::uint64_t bytes = 0;
      for (const auto& [key, m] : it->second) {
        // A field entry counts its key bytes plus kFieldEntryOverhead, the insert cost
        // set_field_entry passes, plus kMembershipCost for each history version.
        bytes += key.key.size() + kFieldEntryOverhead + kMembershipCost * m.history_size();
      }
      sub_bytes(body, bytes);
      body.field_index_entries.erase(it);
    }
  } else if (equality) {
    if (auto it = body.equality_entries.find(index_id); it != body.equality_entries.end()) {
      std::uint64_t bytes = 0;
      for (const auto& [hash, ids] : it->second) {
        for (const auto& [id, m] : ids) bytes += membership_cost(m);
      }
      sub_bytes(body, bytes);
      body.equality_entries.erase(it);
    }
  } else if (auto it = body.range_entries.find(index_id); it != body.range_entries.end()) {
    std::uint64_t bytes = 0;
    for (const auto& [key, m] : it->second) bytes += membership_cost(m);
    sub_bytes(body, bytes);
    body.range_entries.erase(it);
  }
}

}  // namespace velvaroot
