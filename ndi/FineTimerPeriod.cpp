/*
 * On Windows, requests a 1 ms system timer period for the object's lifetime; elsewhere
 * construction and destruction do nothing.
 */
#include "ndi/FineTimerPeriod.h"

#if defined(_WIN32)
#include <windows.h>

#include <timeapi.h>
#endif

namespace lumbrel
{

#if defined(_WIN32)

namespace
{
constexpr UINT periodMs = 1;
}

FineTimerPeriod::FineTimerPeriod() : isGranted(timeBeginPeriod(periodMs) == TIMERR_NOERROR) {}

FineTimerPeriod::~FineTimerPeriod()
{
    // Only a granted request is ended, so each timeEndPeriod call pairs with a successful
    // timeBeginPeriod.
    if (isGranted)
        timeEndPeriod(periodMs);
}

#else

FineTimerPeriod::FineTimerPeriod() = default;

FineTimerPeriod::~FineTimerPeriod() = default;

#endif

} // namespace lumbrel
