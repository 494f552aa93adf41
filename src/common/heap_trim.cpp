#include "common/heap_trim.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velvaroot {

void return_free_heap_pages() noexcept {
#if defined(__GLIBC__)
  // 0: keep no extra pad at the top of the main heap; every arena's free pages are released too.
  static_cast<void>(::malloc_trim(0));
#endif
}

}  // namespace velvaroot
