#pragma once

// Which threads are doing routing-cycle work right now: the device thread while it runs a
// callback, and the worker pool's threads. Diagnostics (the benchmarks' allocation and
// thread-start counters) use it to tell the cycle's work from every other thread's.

namespace routing_thread
{
/// True on a thread while it runs routing-cycle work.
inline thread_local bool active = false;

/// Marks the current thread for as long as the guard lives.
class Scope
{
public:
    Scope() : previous(active) { active = true; }
    ~Scope() { active = previous; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    bool previous;
};
} // namespace routing_thread
