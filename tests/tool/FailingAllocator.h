// A global operator new that fails (throws, or gives null for the nothrow
// forms) at a chosen allocation. A program that links FailingAllocator.cpp
// allocates through it everywhere.
#pragma once

namespace zel::test {

// From now on, allocation number `failAt` (counted from 0) fails; -1: none.
void FailAllocation(long failAt);
// Allocations made since the last FailAllocation.
long AllocationsSince();

}  // namespace zel::test
