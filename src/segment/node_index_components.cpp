// Node index components. All integers little-endian; offsets count from the first payload byte (the count).
//
// `KeyIndex` (build name "flush.key_index"); N entries, entry i of K_i key bytes:
//
//   | offset     | width | meaning                                                                 |
//   |------------|-------|-------------------------------------------------------------------------|
//   | 0          | 8     | N: entry count (u64)                                                    |
//   | 8 + 8i     | 8     | E_i: offset of entry i (u64); E_0 = 8 + 8N, E_{i+1} = E_i + 14 + K_i    |
//   | E_i        | 4     | label_id (u32)                                                          |
//   | E_i + 4    | 8     | node id (u64)                                                           |
//   | E_i + 12   | 2     | K_i: key length (u16)                                                   |
//   | E_i + 14   | K_i   | key bytes, UTF-8                                                        |
//
// One entry per (label, live node with a key), ordered by label (unsigned), then key bytes (unsigned,
// a prefix first). The offset table gives binary search over variable-length entries.
//
// Label index (`NodeLabelIndex` "flush.node_label_index", `EdgeLabelIndex` "flush.edge_label_index"):
//
//   | offset     | width | meaning                                                                 |
//   |------------|-------|-------------------------------------------------------------------------|
//   | 0          | 8     | N: label count (u64)                                                    |
//   | 8 + 16i    | 4     | label_id of entry i (u32), strictly ascending                           |
//   | 12 + 16i   | 8     | O_i: postings offset (u64); O_0 = 8 + 16N, O_{i+1} = O_i + 8 C_i         |
//   | 20 + 16i   | 4     | C_i: posting count (u32)                                                |
//   | O_i + 8k   | 8     | id k of label i (u64), k < C_i, strictly ascending                      |
//
// `TimestampIndex` (build name "flush.timestamp_index"); the edge time indexes use the same layout:
//
//   | offset     | width | meaning                                                                 |
//   |------------|-------|-------------------------------------------------------------------------|
//   | 0          | 8     | N: entry count (u64)                                                    |
//   | 8 + 20i    | 4     | label_id (u32)                                                          |
//   | 12 + 20i   | 8     | updated_at (i64, ms)                                                    |
//   | 20 + 20i   | 8     | node id (u64)                                                           |
//
// One entry per (label, live node), ordered by (label unsigned, updated_at signed, node id unsigned).
// A segment without nodes has three payloads of the 8-byte count 0.
#include "segment/node_index_components.hpp"

#include <limits>
#include <string_view>
#include <tuple>

#include <fmt/core.h>

#include "common/msgpack_reader.hpp"
#include "segment/component_digest.hpp"
#include "segment/component_kind.hpp"
#include "segment/component_writer.hpp"

namespace velvaroot {

namespace {

constexpr std::uint64_t kNodeIndexMaxPostingCount = std::numeric_limits<std::uint32_t>::max();

// a < b in key index order: label, then key bytes as unsigned bytes, a prefix first. std::string compares
// through char_traits<char>, which compares as unsigned char, so a plain compare is the byte order.
int compare_key_entries(const NodeKeyMembership& a, const NodeKeyMembership& b) noexcept {
  if (a.label != b.label) return a.label < b.label ? -1 : 1;
  const int c = std::string_view(a.key).compare(std::string_view(b.key));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string key_for_message(const std::string& key) {
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
  return msgpack_check_utf8(bytes) ? std::string("<invalid utf8>") : key;
}

// The container's component writer seen as a payload sink.
class PackedComponentSink final : public PayloadSink {
 public:
  explicit PackedComponentSink(PackedComponentWriter& writer) noexcept : writer_(writer) {}
  Status write(std::span<const std::uint8_t> bytes) override { return writer_.write(bytes); }

 private:
  PackedComponentWriter& writer_;
};

}  // namespace

Status write_key_index_payload(std::span<const NodeKeyMembership> entries, PayloadSink& sink) {
  // Check everything before the first byte: the offset table is written ahead of the entries, so a fault
  // found late would otherwise leave a half-written payload behind a valid-looking table.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const NodeKeyMembership& e = entries[i];
    if (e.key.size() > kKeyIndexMaxKeyBytes) {
      return fail(EngineError::serialization(
          fmt::format("node {} key exceeds maximum length of {} bytes", e.node_id, kKeyIndexMaxKeyBytes)));
    }
    if (i == 0) continue;
    const int order = compare_key_entries(entries[i - 1], e);
    if (order > 0) {
      return fail(EngineError::invalid_operation(fmt::format(
          "key index entries are not in ascending (label, key) order at label {} node {}", e.label, e.node_id)));
    }
    if (order == 0 && entries[i - 1].node_id != e.node_id) {
      return fail(EngineError::invalid_operation(fmt::format(
          "duplicate live node key membership for label {} and key '{}'", e.label, key_for_message(e.key))));
    }
  }
  PayloadChunkWriter writer(sink);
  if (auto s = writer.put_u64(entries.size()); !s) return s;
  // Entry offsets cannot overflow: each entry is at most 65549 bytes and there are fewer than 2^61 entries.
  std::uint64_t offset = kIndexCountBytes + kKeyIndexOffsetBytes * entries.size();
  for (const NodeKeyMembership& e : entries) {
    if (auto s = writer.put_u64(offset); !s) return s;
    offset += e.encoded_len();
  }
  for (const NodeKeyMembership& e : entries) {
    std::uint8_t head[kKeyIndexEntryFixedBytes];
    store_le(head, e.label);
    store_le(head + kKeyIndexEntryNodeIdOffset, e.node_id);
    store_le(head + kKeyIndexEntryKeyLengthOffset, static_cast<std::uint16_t>(e.key.size()));
    if (auto s = writer.put(head); !s) return s;
    if (auto s = writer.put(std::span(reinterpret_cast<const std::uint8_t*>(e.key.data()), e.key.size())); !s) {
      return s;
    }
  }
  return writer.flush();
}

Status write_label_index_payload(std::span<const LabelGroup> groups, PayloadSink& sink) {
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const LabelGroup& g = groups[i];
    if (i > 0 && groups[i - 1].label >= g.label) {
      return fail(EngineError::invalid_operation(
          fmt::format("label index groups are not in strictly ascending label order at label {}", g.label)));
    }
    if (g.ids.size() > kNodeIndexMaxPostingCount) {
      return fail(EngineError::serialization(fmt::format("label {} has {} postings, more than the maximum of {}",
                                                         g.label, g.ids.size(), kNodeIndexMaxPostingCount)));
    }
    for (std::size_t k = 1; k < g.ids.size(); ++k) {
      if (g.ids[k - 1] >= g.ids[k]) {
        return fail(EngineError::invalid_operation(fmt::format(
            "label index postings of label {} are not strictly ascending at id {}", g.label, g.ids[k])));
      }
    }
  }
  PayloadChunkWriter writer(sink);
  if (auto s = writer.put_u64(groups.size()); !s) return s;
  std::uint64_t offset = kIndexCountBytes + kLabelIndexEntryBytes * groups.size();
  for (const LabelGroup& g : groups) {
    std::uint8_t entry[kLabelIndexEntryBytes];
    store_le(entry, g.label);
    store_le(entry + kLabelIndexEntryOffsetField, offset);
    store_le(entry + kLabelIndexEntryCountField, static_cast<std::uint32_t>(g.ids.size()));
    if (auto s = writer.put(entry); !s) return s;
    offset += kLabelPostingBytes * g.ids.size();
  }
  for (const LabelGroup& g : groups) {
    for (std::uint64_t id : g.ids) {
      if (auto s = writer.put_u64(id); !s) return s;
    }
  }
  return writer.flush();
}

Status write_timestamp_index_payload(std::span<const NodeTimeEntry> entries, PayloadSink& sink) {
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const NodeTimeEntry& p = entries[i - 1];
    const NodeTimeEntry& e = entries[i];
    if (std::tie(p.label, p.timestamp, p.node_id) >= std::tie(e.label, e.timestamp, e.node_id)) {
      return fail(EngineError::invalid_operation(fmt::format(
          "timestamp index entries are not in strictly ascending (label, updated_at, node id) order at label {} "
          "node {}",
          e.label, e.node_id)));
    }
  }
  PayloadChunkWriter writer(sink);
  if (auto s = writer.put_u64(entries.size()); !s) return s;
  for (const NodeTimeEntry& e : entries) {
    std::uint8_t entry[kTimeIndexEntryBytes];
    store_le(entry, e.label);
    put_i64(entry + kTimeIndexEntryTimeField, e.timestamp);
    store_le(entry + kTimeIndexEntryIdField, e.node_id);
    if (auto s = writer.put(entry); !s) return s;
  }
  return writer.flush();
}

namespace {

std::uint64_t index_component_fingerprint(ComponentKind kind) {
  const std::optional<std::uint64_t> fingerprint = component_kind_fingerprint(kind);
  if (!fingerprint) {
    internal_fault(fmt::format("index component {} has no fixed build fingerprint", kind.text()).c_str());
  }
  return *fingerprint;
}

}  // namespace

Status write_packed_index_component(PackedCoreContainer& container, const SegmentSourceDigests& sources,
                                    ComponentKind kind, std::uint8_t group,
                                    const std::function<Status(PayloadSink&)>& write_payload) {
  auto writer = container.begin_component(kind, index_component_fingerprint(kind));
  if (!writer) return fail(std::move(writer.error()));
  PackedComponentSink sink(*writer);
  if (auto s = write_payload(sink); !s) return s;
  std::vector<ComponentDependency> dependencies{ComponentDependency::source_group(group, sources.group(group))};
  auto record = container.finish_component(std::move(*writer), std::move(dependencies));
  if (!record) return fail(std::move(record.error()));
  return {};
}

Result<EncodedIndexComponent> encode_index_component(ComponentKind kind, std::uint8_t group,
                                                     const std::function<Status(PayloadSink&)>& write_payload) {
  EncodedIndexComponent out{.kind = kind, .group = group, .payload = {}};
  if (auto s = write_payload(out.payload); !s) return fail(std::move(s.error()));
  out.payload.seal();
  return out;
}

Result<std::vector<EncodedIndexComponent>> encode_node_index_components(const NodeIndexLists& lists) {
  constexpr std::uint8_t kNodeCoreGroup = 0;
  std::vector<EncodedIndexComponent> out;
  const auto add = [&](ComponentVariant kind, const std::function<Status(PayloadSink&)>& write) -> Status {
    auto encoded = encode_index_component(kind, kNodeCoreGroup, write);
    if (!encoded) return fail(std::move(encoded.error()));
    out.push_back(std::move(*encoded));
    return {};
  };
  if (auto s = add(ComponentVariant::KeyIndex,
                   [&](PayloadSink& sink) { return write_key_index_payload(lists.key_memberships, sink); });
      !s) {
    return fail(std::move(s.error()));
  }
  if (auto s = add(ComponentVariant::NodeLabelIndex,
                   [&](PayloadSink& sink) { return write_label_index_payload(lists.label_groups, sink); });
      !s) {
    return fail(std::move(s.error()));
  }
  if (auto s = add(ComponentVariant::TimestampIndex,
                   [&](PayloadSink& sink) { return write_timestamp_index_payload(lists.time_entries, sink); });
      !s) {
    return fail(std::move(s.error()));
  }
  return out;
}

Status install_index_components(PackedCoreContainer& container, const SegmentSourceDigests& sources,
                                std::span<EncodedIndexComponent> components) {
  for (EncodedIndexComponent& c : components) {
    std::vector<ComponentDependency> dependencies{ComponentDependency::source_group(c.group, sources.group(c.group))};
    auto record = container.add_encoded_component(c.kind, index_component_fingerprint(c.kind), c.payload,
                                                  std::move(dependencies));
    // The bytes are in the container's file now: a flush holds the payloads still waiting, no more.
    c.payload = EncodedPayload{};
    if (!record) return fail(std::move(record.error()));
  }
  return {};
}

Status write_node_index_sidecars(PackedCoreContainer& container, const SegmentSourceDigests& sources,
                                 const NodeIndexLists& lists) {
  constexpr std::uint8_t kNodeCoreGroup = 0;
  if (auto s = write_packed_index_component(
          container, sources, ComponentVariant::KeyIndex, kNodeCoreGroup,
          [&](PayloadSink& sink) { return write_key_index_payload(lists.key_memberships, sink); });
      !s) {
    return s;
  }
  if (auto s = write_packed_index_component(
          container, sources, ComponentVariant::NodeLabelIndex, kNodeCoreGroup,
          [&](PayloadSink& sink) { return write_label_index_payload(lists.label_groups, sink); });
      !s) {
    return s;
  }
  return write_packed_index_component(
      container, sources, ComponentVariant::TimestampIndex, kNodeCoreGroup,
      [&](PayloadSink& sink) { return write_timestamp_index_payload(lists.time_entries, sink); });
}

}  // namespace velvaroot
