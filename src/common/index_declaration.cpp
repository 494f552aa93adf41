/*
 * Puts secondary index declarations into message text and checks their field lists. The snake_case
 * field names feed the duplicate-field messages. The variant-name tables and append_quoted build
 * the display form. validate_secondary_index_fields refuses a bad list with the first reason it
 * finds. SecondaryIndexTarget::validate runs that check over field_list(), which gives a
 * single-property target a one-field Property list, so both target shapes go through the same
 * check.
 */
#include "common/index_declaration.hpp"

#include <fmt/core.h>

#include <iterator>
#include <type_traits>

namespace velvaroot {

const char* node_metadata_field_name(NodeMetadataField field) noexcept {
  switch (field) {
    case NodeMetadataField::Id: return "id";
    case NodeMetadataField::Key: return "key";
    case NodeMetadataField::Weight: return "weight";
    case NodeMetadataField::CreatedAt: return "created_at";
    case NodeMetadataField::UpdatedAt: return "updated_at";
  }
  // Reached only when the value is none of the enumerators, since every named field returns inside
  // the switch.
  return "unknown";
}

const char* edge_metadata_field_name(EdgeMetadataField field) noexcept {
  switch (field) {
    case EdgeMetadataField::Id: return "id";
    case EdgeMetadataField::From: return "from";
    case EdgeMetadataField::To: return "to";
    case EdgeMetadataField::Weight: return "weight";
    case EdgeMetadataField::CreatedAt: return "created_at";
    case EdgeMetadataField::UpdatedAt: return "updated_at";
    case EdgeMetadataField::ValidFrom: return "valid_from";
    case EdgeMetadataField::ValidTo: return "valid_to";
  }
  return "unknown";
}

namespace {

// Indexed by the enum's underlying value, so the entries must stay in enumerator order and the
// field must be one of the enumerators.
constexpr const char* kNodeMetadataVariantNames[] = {"Id", "Key", "Weight", "CreatedAt", "UpdatedAt"};
constexpr const char* kEdgeMetadataVariantNames[] = {"Id",        "From",      "To",        "Weight",
                                                     "CreatedAt", "UpdatedAt", "ValidFrom", "ValidTo"};
// Indexed by the target variant's index(), so the order must follow NodeProperty, EdgeProperty,
// NodeFieldIndex, EdgeFieldIndex.
constexpr const char* kTargetVariantNames[] = {"NodeProperty", "EdgeProperty", "NodeFieldIndex", "EdgeFieldIndex"};

// A text between double quotes for messages: backslash before a quote or backslash, \t \r \n \0 for those
// controls, \u{hex} for the other non-printable ASCII, everything else as it is.
void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\t': out.append("\\t"); break;
      case '\r': out.append("\\r"); break;
      case '\n': out.append("\\n"); break;
      case '\0': out.append("\\0"); break;
      default:
        // Bytes from 0x80 up, including UTF-8 sequences, pass through unchanged; only controls
        // below 0x20 that have no short escape, and DEL, are escaped here.
        if (u < 0x20 || u == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", u);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void append_field_display(std::string& out, const SecondaryIndexFieldManifest& field) {
  std::visit(
      [&](const auto& f) {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, SecondaryIndexFieldManifest::Property>) {
          out.append("Property { key: ");
          append_quoted(out, f.key);
          out.append(" }");
        } else if constexpr (std::is_same_v<T, SecondaryIndexFieldManifest::NodeMetadata>) {
          // Writes the enumerator spelling (CreatedAt), unlike the snake_case name that
          // duplicate_field_text uses.
          fmt::format_to(std::back_inserter(out), "NodeMetadata {{ field: {} }}",
                         kNodeMetadataVariantNames[static_cast<std::size_t>(f.field)]);
        } else {
          fmt::format_to(std::back_inserter(out), "EdgeMetadata {{ field: {} }}",
                         kEdgeMetadataVariantNames[static_cast<std::size_t>(f.field)]);
        }
      },
      field.field);
}

std::string duplicate_field_text(const SecondaryIndexFieldManifest& field) {
  return std::visit(
      [](const auto& f) -> std::string {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, SecondaryIndexFieldManifest::Property>) {
          // The key goes between backticks without escaping, so a repeated "age" gives "duplicate
          // field property `age`".
          return fmt::format("duplicate field property `{}`", f.key);
        } else if constexpr (std::is_same_v<T, SecondaryIndexFieldManifest::NodeMetadata>) {
          return fmt::format("duplicate field node metadata `{}`", node_metadata_field_name(f.field));
        } else {
          return fmt::format("duplicate field edge metadata `{}`", edge_metadata_field_name(f.field));
        }
      },
      field.field);
}

}  // namespace

Status validate_secondary_index_fields(std::span<const SecondaryIndexFieldManifest> fields, bool is_edge) {
  const auto refuse = [](std::string reason) {
    return fail(EngineError::invalid_operation(fmt::format("invalid secondary index: {}", reason)));
  };
  // The size checks run before any per-field check, so a nine-field list is refused for its length
  // even if it also holds a repeat.
  if (fields.empty()) return refuse("field list must contain 1 to 8 fields");
  if (fields.size() > 8) return refuse("compound secondary indexes support at most 8 fields");
  // Within one field, the kind check comes first, then the empty key, then the repeat. The first
  // failing field in list order decides the message.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const SecondaryIndexFieldManifest& field = fields[i];
    if (is_edge && std::holds_alternative<SecondaryIndexFieldManifest::NodeMetadata>(field.field)) {
      return refuse("edge indexes cannot include node metadata fields");
    }
    if (!is_edge && std::holds_alternative<SecondaryIndexFieldManifest::EdgeMetadata>(field.field)) {
      return refuse("node indexes cannot include edge metadata fields");
    }
    if (const auto* p = std::get_if<SecondaryIndexFieldManifest::Property>(&field.field); p && p->key.empty()) {
      return refuse("property key must not be empty");
    }
    // Compares each field only with those before it, so a repeat is caught at its second
    // occurrence; eight fields take at most 28 comparisons. Fields of different alternatives never
    // compare equal, so NodeMetadata Id and Property "id" can coexist.
    for (std::size_t j = 0; j < i; ++j) {
      if (fields[j] == field) return refuse(duplicate_field_text(field));
    }
  }
  return {};
}

std::vector<SecondaryIndexFieldManifest> SecondaryIndexTarget::field_list() const {
  return std::visit(
      [](const auto& t) -> std::vector<SecondaryIndexFieldManifest> {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, NodeProperty> || std::is_same_v<T, EdgeProperty>) {
          // A NodeProperty with prop_key "age" yields one Property{"age"}; field indexes return a
          // copy of their stored list.
          return {SecondaryIndexFieldManifest::property(t.prop_key)};
        } else {
          return t.fields;
        }
      },
      target);
}

// The edge flag is !is_node(), so EdgeProperty and EdgeFieldIndex are checked as edge lists. A
// single-property target can fail only on an empty key.
Status SecondaryIndexTarget::validate() const { return validate_secondary_index_fields(field_list(), !is_node()); }

std::string SecondaryIndexTarget::display() const {
  std::string out = fmt::format("{} {{ label_id: {}, ", kTargetVariantNames[target.index()], label_id());
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, NodeProperty> || std::is_same_v<T, EdgeProperty>) {
          out.append("prop_key: ");
          append_quoted(out, t.prop_key);
        } else {
          out.append("fields: [");
          for (std::size_t i = 0; i < t.fields.size(); ++i) {
            if (i > 0) out.append(", ");
            append_field_display(out, t.fields[i]);
          }
          out.push_back(']');
        }
      },
      target);
  out.append(" }");
  return out;
}

}  // namespace velvaroot
