#include "common/index_declaration.hpp"

namespace velvaroot {

const char* node_metadata_field_name(NodeMetadataField field) noexcept {
  switch (field) {
    case NodeMetadataField::Id: return "id";
    case NodeMetadataField::Key: return "key";
    case NodeMetadataField::Weight: return "weight";
    case NodeMetadataField::CreatedAt: return "created_at";
    case NodeMetadataField::UpdatedAt: return "updated_at";
  }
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

}  // namespace velvaroot
