#pragma once

// What Lumbrel's command-line tools share: option parsing, a stop flag set by SIGINT and
// SIGTERM, and a pacing clock that keeps a long-run average rate through short stalls.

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

/// Set once SIGINT or SIGTERM arrived (after installStopSignals).
extern std::atomic<bool> stopRequested;
void installStopSignals();

/// Paces blocks of a given duration on the steady clock: after a short stall it catches
/// up (blocks follow each other at once), after a long one (over a second) it starts
/// afresh, so the average rate is the nominal one.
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
    std::chrono::steady_clock::time_point start;
    double blockSeconds;
    uint64_t offsetBlocks = 0;
    uint64_t restartCount = 0;
};

} // namespace lumbrel
