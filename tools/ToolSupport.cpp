/*
 * Implements the helpers the command-line tools share: a JSON string quoter, a process-wide stop
 * flag set from signal or console handlers, an argument parser that separates "--name value" pairs
 * from bare flags, and a block clock. The flag connects the handlers to BlockClock::waitForBlock,
 * which checks it on every pass and returns false once it is set, so a pacing loop ends soon after
 * a stop request. The flag can only be set by a signal after installStopSignals has run. Each
 * block's due time is computed from one start point, so sleeping never adds drift.
 */
#include "tools/ToolSupport.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#endif

namespace lumbrel
{

// Only ever set to true in this file; nothing here clears it.
std::atomic<bool> stopRequested{false};

namespace
{
#if defined(_WIN32)
/// Runs on a thread of its own that the system starts for each console event.
BOOL WINAPI onConsoleEvent(DWORD event)
{
    // Returning TRUE marks the event as handled; FALSE passes any other event on to the next
    // handler.
    switch (event)
    {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        stopRequested.store(true);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The system ends the process when this returns (and after 5 s at the latest):
        // holding it lets main stop as after Ctrl+C (a source says goodbye, a recording is
        // written); the process ends when main returns.
        stopRequested.store(true);
        Sleep(5000);
        return TRUE;
    default:
        return FALSE;
    }
}
#else
// Only stores to the atomic flag; the loops that poll stopRequested do the actual stopping.
extern "C" void onStopSignal(int)
{
    stopRequested.store(true);
}
#endif
} // namespace

std::string jsonQuoted(const std::string& text)
{
    std::string quoted = "\"";
    for (const unsigned char c : text)
    {
        if (c == '"' || c == '\\')
        {
            quoted += '\\';
            quoted += static_cast<char>(c);
        }
        else if (c < 0x20)
        {
            char escape[8];
            // The escape is six characters plus the terminator, which fits in the 8-byte buffer.
            std::snprintf(escape, sizeof(escape), "\\u%04x", c);
            quoted += escape;
        }
        else
            quoted += static_cast<char>(c);
    }
    return quoted + "\"";
}

void installStopSignals()
{
#if defined(_WIN32)
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
#endif
}

// argv[0] is skipped, and anything not starting with "--" counts as unknown. A name not in flags
// always takes the next argument as its value, even one like "--list". A trailing valued name with
// nothing after it is unknown, and a repeated name keeps its last value.
Options::Options(int argc, char** argv, const std::vector<std::string>& flags)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        if (argument.rfind("--", 0) != 0)
        {
            unknownOptions.push_back(argument);
            continue;
        }
        const auto name = argument.substr(2);
        if (std::find(flags.begin(), flags.end(), name) != flags.end())
            values[name] = "";
        else if (i + 1 < argc)
            values[name] = argv[++i];
        else
            unknownOptions.push_back(argument);
    }
}

// A bare flag that is present yields "", not the fallback.
std::string Options::text(const std::string& name, const std::string& fallback) const
{
    const auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
}

std::optional<double> Options::number(const std::string& name, double low, double high) const
{
    const auto it = values.find(name);
    if (it == values.end())
        return std::nullopt;
    size_t used = 0;
    double value = 0.0;
    try
    {
        value = std::stod(it->second, &used);
    }
    catch (const std::exception&)
    {
        // A parse failure sets used to 0 so the check below throws; "12abc" parses 12 with used 2
        // of 5 and throws too, and NaN fails the range test.
        used = 0;
    }
    if (used != it->second.size() || it->second.empty() || !(value >= low && value <= high))
        throw std::invalid_argument("--" + name + " must be a number from " + std::to_string(low) +
                                    " to " + std::to_string(high));
    return value;
}

// For example, 512 samples at 48000 Hz gives blockSeconds of about 10.67 ms.
BlockClock::BlockClock(double sampleRate, int blockSize)
    : start(std::chrono::steady_clock::now()), blockSeconds(blockSize / sampleRate)
{
}

int64_t BlockClock::firstBlockNanoseconds() const
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
}

bool BlockClock::waitForBlock(uint64_t block)
{
    using namespace std::chrono;
    for (;;)
    {
        if (stopRequested.load())
            return false;
        // due = start + (block - offsetBlocks) x blockSeconds; block 100 at 10.67 ms is due about
        // 1.067 s after start.
        const auto due = start + duration_cast<steady_clock::duration>(duration<double>(
                                     static_cast<double>(block - offsetBlocks) * blockSeconds));
        const auto now = steady_clock::now();
        if (now - due > seconds(1))
        {
            // Too far behind to catch up: start afresh from this block.
            start = now;
            offsetBlocks = block;
            ++restartCount;
            return true;
        }
        // Under a second late, this returns at once, so blocks run back to back until they are on
        // time.
        if (now >= due)
            return true;
        // Sleeps are capped at 50 ms so a stop request is seen within about that long.
        std::this_thread::sleep_for(std::min<steady_clock::duration>(due - now, milliseconds(50)));
    }
}

} // namespace lumbrel
