// MessagePack encode and decode of property maps: the work every logged write and every segment record
// read pays for. Reported as bytes of encoded map per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/msgpack_property.hpp"
#include "common/property_value.hpp"

namespace velvaroot {
namespace {

// A property map shaped like a typical node: a few scalars, a short text, a small array and a nested map.
PropMap typical_props(int extra_fields) {
  PropMap props;
  props.set("name", PropValue::string("Ada Lovelace"));
  props.set("age", PropValue::integer(36));
  props.set("score", PropValue::floating(0.875));
  props.set("active", PropValue::boolean(true));
  props.set("tags", PropValue::array({PropValue::string("math"), PropValue::string("poetry")}));
  PropMap address;
  address.set("city", PropValue::string("London"));
  address.set("zip", PropValue::uinteger(12345));
  props.set("address", PropValue::map(std::move(address)));
  for (int i = 0; i < extra_fields; ++i) props.set("field_" + std::to_string(i), PropValue::integer(i * 1000));
  return props;
}

void BM_EncodePropMap(benchmark::State& state) {
  const PropMap props = typical_props(static_cast<int>(state.range(0)));
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    out.clear();
    if (!prop_map_encode_msgpack(props, out)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

void BM_DecodePropMap(benchmark::State& state) {
  const PropMap props = typical_props(static_cast<int>(state.range(0)));
  std::vector<std::uint8_t> encoded;
  if (!prop_map_encode_msgpack(props, encoded)) state.SkipWithError("encode failed");
  for (auto _ : state) {
    auto decoded = prop_map_decode_msgpack(encoded);
    if (!decoded) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded.size()));
}

void BM_LookupOneProperty(benchmark::State& state) {
  const PropMap props = typical_props(static_cast<int>(state.range(0)));
  std::vector<std::uint8_t> encoded;
  if (!prop_map_encode_msgpack(props, encoded)) state.SkipWithError("encode failed");
  for (auto _ : state) {
    MsgpackDeserializer de(encoded);
    auto value = prop_map_msgpack_get(de, "score");
    if (!value) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded.size()));
}

BENCHMARK(BM_EncodePropMap)->Arg(0)->Arg(16)->Arg(128);
BENCHMARK(BM_DecodePropMap)->Arg(0)->Arg(16)->Arg(128);
BENCHMARK(BM_LookupOneProperty)->Arg(0)->Arg(16)->Arg(128);

}  // namespace
}  // namespace velvaroot

BENCHMARK_MAIN();
