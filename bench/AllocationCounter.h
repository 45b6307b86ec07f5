// Counts the allocations made through operator new in this program, all
// threads and all loaded libraries together (the benchmark binary replaces
// the global operator new and delete).
#pragma once

#include <cstdint>

namespace zel::bench {

uint64_t AllocationCount();

// Allocations made while the scope is alive.
class AllocationScope {
public:
    AllocationScope() : start_(AllocationCount()) {}
    uint64_t Count() const { return AllocationCount() - start_; }

private:
    uint64_t start_;
};

}  // namespace zel::bench
