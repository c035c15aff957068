/*
 * Replaces the global operator new and delete and wraps pthread_create, so that each allocation
 * and thread start made while RoutingThreadScope::isActive() holds is counted. The counters are
 * relaxed atomics that the accessors below read. Trapping, when switched on, fires before the
 * allocation happens.
 */
#include "tests/support/RoutingAllocationCounter.h"

#include "routing/RoutingThread.h"

#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <new>
#include <pthread.h>

namespace
{
std::atomic<uint64_t> allocationCount{0};
std::atomic<uint64_t> threadStarts{0};
std::atomic<bool> trapOnAllocation{false};
} // namespace

void* operator new(std::size_t size)
{
    if (lumbrel::RoutingThreadScope::isActive())
    {
        allocationCount.fetch_add(1, std::memory_order_relaxed);
        if (trapOnAllocation.load(std::memory_order_relaxed))
            __builtin_trap();
    }
    // A zero size is raised to 1, so each call still returns a distinct non-null pointer.
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept
{
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument)
{
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    // RTLD_NEXT finds the next pthread_create in lookup order, the C library's. The static
    // initialiser looks it up once.
    static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (lumbrel::RoutingThreadScope::isActive())
        threadStarts.fetch_add(1, std::memory_order_relaxed);
    return real(thread, attributes, start, argument);
}

namespace lumbrel
{

uint64_t routingCycleAllocations()
{
    return allocationCount.load(std::memory_order_relaxed);
}

uint64_t routingCycleThreadStarts()
{
    return threadStarts.load(std::memory_order_relaxed);
}

void trapOnRoutingCycleAllocation(bool on)
{
    trapOnAllocation.store(on, std::memory_order_relaxed);
}

} // namespace lumbrel
