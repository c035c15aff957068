#pragma once

// Sleep precision for threads that pace audio on the system clock (the software device
// clock, the tone tool). Windows wakes a sleeping or waiting thread on its timer
// interrupt, every 15.6 ms unless some process asks for a finer period; blocks of 10 ms
// would then leave in bursts. While a FineTimerPeriod lives, this process asks for 1 ms
// (timeBeginPeriod); the request ends with the object. Elsewhere sleeps are that precise
// already and it does nothing.
//
// Owned by whatever paces (on its stack or as a member) for as long as it paces; any
// thread may create and destroy one.

namespace lumbrel
{

class FineTimerPeriod
{
public:
    FineTimerPeriod();
    ~FineTimerPeriod();
    FineTimerPeriod(const FineTimerPeriod&) = delete;
    FineTimerPeriod& operator=(const FineTimerPeriod&) = delete;

    /// Whether the system granted the period (always true where nothing needs asking).
    bool granted() const { return isGranted; }

private:
    bool isGranted = true;
};

} // namespace lumbrel
