// The acp tests' allocator: the C library's, counting each allocation on the thread that makes
// it, so a test can tell how often the reader thread allocates. Kept apart from the tests so that
// no call site sees the replacement's body.
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

thread_local std::size_t t_allocations = 0;

void* counted_allocation(std::size_t size) {
    ++t_allocations;
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

std::size_t thread_allocations() { return t_allocations; }

void* operator new(std::size_t size) {
    if (void* p = counted_allocation(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = counted_allocation(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::nothrow_t const&) noexcept { return counted_allocation(size); }
void* operator new[](std::size_t size, std::nothrow_t const&) noexcept { return counted_allocation(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::nothrow_t const&) noexcept { std::free(p); }
void operator delete[](void* p, std::nothrow_t const&) noexcept { std::free(p); }
