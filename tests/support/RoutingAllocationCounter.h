#pragma once

// Counts the allocations and thread starts that routing-cycle work makes: the device
// thread while it runs a callback and the routing workers (RoutingThreadScope). Other
// threads of the runtime go on allocating as they may; the routing cycle must make none.
//
// Linking RoutingAllocationCounter.cpp into an executable replaces its global operator new
// and wraps pthread_create, so it belongs only in executables built to count (the
// routing-cycle benchmark, the allocation test), never beside other tests.

#include <cstdint>

namespace lumbrel
{

/// Allocations made by routing-cycle work since the process started.
uint64_t routingCycleAllocations();
/// Threads started by routing-cycle work since the process started.
uint64_t routingCycleThreadStarts();
/// While on, the first allocation by routing-cycle work stops the process (__builtin_trap),
/// so that a debugger shows where it comes from.
void trapOnRoutingCycleAllocation(bool on);

} // namespace lumbrel
