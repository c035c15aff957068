#pragma once

// What Lumbrel's command-line tools share: option parsing, a stop flag set by a polite
// request to stop, and a pacing clock that keeps a long-run average rate through short
// stalls.

#include "ndi/FineTimerPeriod.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lumbrel
{

/// "--name value" pairs and bare "--flag"s. Unknown options are the caller's to reject.
class Options
{
public:
    Options(int argc, char** argv, const std::vector<std::string>& flags);

    bool has(const std::string& name) const { return values.count(name) != 0; }
    std::string text(const std::string& name, const std::string& fallback = {}) const;
    /// The option as a number within [low, high]; nothing when absent; throws when invalid.
    std::optional<double> number(const std::string& name, double low, double high) const;
    const std::vector<std::string>& unknown() const { return unknownOptions; }

private:
    std::map<std::string, std::string> values;
    std::vector<std::string> unknownOptions;
};

/// text as a JSON string, quotes included.
std::string jsonQuoted(const std::string& text);

/// Set once a request to stop arrived (after installStopSignals).
extern std::atomic<bool> stopRequested;
/// Sets stopRequested on SIGINT and SIGTERM; on Windows on Ctrl+C, Ctrl+Break, the closing
/// of the console window, logoff and shutdown. Windows ends the process soon after the
/// last three, so their handler holds the process for up to 5 s, while main stops (the
/// process ends when main returns).
void installStopSignals();

/// Paces blocks of a given duration on the steady clock: after a short stall it catches
/// up (blocks follow each other at once), after a long one (over a second) it starts
/// afresh, so the average rate is the nominal one. The system's timer runs at 1 ms while
/// it lives (FineTimerPeriod), so that blocks of 10 ms leave one at a time on Windows too.
class BlockClock
{
public:
    BlockClock(double sampleRate, int blockSize);
    /// Waits until block n is due (n counts from 0); returns false when the wait was
    /// interrupted by a stop request.
    bool waitForBlock(uint64_t block);
    uint64_t restarts() const { return restartCount; }
    /// When block 0 was due, in nanoseconds of the system's monotonic clock (the clock
    /// every process of this machine shares), until the first restart.
    int64_t firstBlockNanoseconds() const;

private:
    FineTimerPeriod timerPeriod;
    std::chrono::steady_clock::time_point start;
    double blockSeconds;
    uint64_t offsetBlocks = 0;
    uint64_t restartCount = 0;
};

} // namespace lumbrel
