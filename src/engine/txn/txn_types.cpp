/*
 * Renders transaction references as the text used in messages. A slot prints its number, an alias
 * is debug-quoted, a node id prints its number, a key prints both its label and its key quoted,
 * and a local node reference wraps the local form in Local(...).
 */
#include "engine/txn/txn_types.hpp"

#include <fmt/core.h>

#include "common/text_escape.hpp"

namespace velvaroot {

std::string txn_local_ref_text(const TxnLocalRef& ref) {
  if (ref.is_slot()) return fmt::format("Slot({})", ref.slot);
  std::string out = "Alias(";
  append_debug_quoted(out, ref.alias);
  out += ')';
  return out;
}

std::string txn_node_ref_text(const TxnNodeRef& ref) {
  if (const NodeId* id = ref.as_id()) return fmt::format("Id({})", *id);
  if (const TxnNodeRef::Key* key = ref.as_key()) {
    std::string out = "Key { label: ";
    append_debug_quoted(out, key->label);
    out += ", key: ";
    append_debug_quoted(out, key->key);
    out += " }";
    return out;
  }
  // Reached only when the variant holds neither an id nor a key, so the local alternative is the
  // one left.
  return "Local(" + txn_local_ref_text(*ref.as_local()) + ")";
}

}  // namespace velvaroot
