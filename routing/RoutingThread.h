#pragma once

// Which threads are doing routing-cycle work right now: the device thread while it runs a
// callback, and the worker pool's threads. Diagnostics (the benchmarks' allocation and
// thread-start counters) use it to tell the cycle's work from every other thread's.

namespace lumbrel
{

/// Marks the current thread as doing routing-cycle work for as long as the guard lives.
class RoutingThreadScope
{
public:
    RoutingThreadScope() : previous(flag()) { flag() = true; }
    ~RoutingThreadScope() { flag() = previous; }
    RoutingThreadScope(const RoutingThreadScope&) = delete;
    RoutingThreadScope& operator=(const RoutingThreadScope&) = delete;

    /// True on a thread while it runs routing-cycle work.
    static bool isActive() { return flag(); }
    /// Marks the current thread for the rest of its life (a thread that does nothing else).
    static void markCurrentThread() { flag() = true; }

private:
    static bool& flag()
    {
        static thread_local bool active = false;
        return active;
    }

    bool previous;
};

} // namespace lumbrel
