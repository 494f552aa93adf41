// IdArray and IdArrayIter: a read-only sequence of unsigned 64-bit ids that stays in native memory.
//
// The ids live in one immutable buffer shared by reference count. Every IdArray handed out for the same
// result (each read of a page's `items`) and every iterator over it holds the same buffer, so handing one
// out never copies the ids; an id becomes a Python int only when it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/py_class.hpp"

namespace velvaroot::py {

using IdBuffer = std::shared_ptr<const std::vector<std::uint64_t>>;

// Never null: an empty result holds an empty buffer.
IdBuffer make_id_buffer(std::vector<std::uint64_t>&& ids);

struct IdArrayValue {
  IdBuffer ids = make_id_buffer({});
};

struct IdArrayIterValue {
  IdBuffer ids = make_id_buffer({});
  // Only grows, up to the buffer's length; advanced under an exclusive borrow.
  std::size_t position = 0;
};

// A new IdArray over the buffer (shared, not copied).
PyResult<OwnedRef> id_array_to_py(const IdBuffer& ids);

// The buffer of `object` when it is an IdArray, so that a result can be handed back as an argument without
// a round trip through Python ints; nothing for any other object.
PyResult<std::optional<IdBuffer>> id_array_buffer(PyObject* object);

}  // namespace velvaroot::py
