#include "allocation_count.h"

#include <cstdlib>
#include <new>

// Every non-aligned form is replaced, so memory taken through one is never given back through a
// form left to the library (which the address sanitizer would report as a mismatch); the aligned
// forms are left to the library as a whole.

namespace {

thread_local std::size_t allocation_count = 0;

void* counted_alloc(std::size_t size) {
  ++allocation_count;
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

namespace korvalin::test_support {

std::size_t allocations_on_this_thread() { return allocation_count; }

}  // namespace korvalin::test_support

void* operator new(std::size_t size) {
  if (void* p = counted_alloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
