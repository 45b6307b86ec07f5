/*
 * Replaces the global operator new and delete with malloc and free wrappers that count allocations
 * and make one chosen allocation fail. Allocate returns null for the allocation whose count
 * matches the armed number. The throwing forms turn that null into std::bad_alloc, while the
 * nothrow forms hand it back. FailAllocation resets the count and arms the failure, and
 * AllocationsSince reads the count.
 */
#include "tool/FailingAllocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> g_failAt{-1};
std::atomic<long> g_allocations{0};

// Null for the allocation that is to fail.
void* Allocate(std::size_t size) {
    const long failAt = g_failAt.load();
    // The count grows only while a failure is armed, so with -1 AllocationsSince stays at 0. With
    // failAt 2, the third allocation fails and later ones succeed, because the count has passed 2.
    if (failAt >= 0 && g_allocations.fetch_add(1) == failAt) return nullptr;
    // malloc(0) may return null, which would look like the chosen failure.
    return std::malloc(size == 0 ? 1 : size);
}

void* OrThrow(void* memory) {
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}

}  // namespace

namespace zel::test {
void FailAllocation(long failAt) {
    // Disarming first stops other threads counting against the old target while the count is
    // reset.
    g_failAt = -1;
    g_allocations = 0;
    g_failAt = failAt;
}
long AllocationsSince() { return g_allocations.load(); }
}  // namespace zel::test

void* operator new(std::size_t size) { return OrThrow(Allocate(size)); }
void* operator new[](std::size_t size) { return OrThrow(Allocate(size)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
