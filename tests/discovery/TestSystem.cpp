// The part of TestSystem.h that is the same everywhere.

#include "tests/discovery/TestSystem.h"

namespace lumbrel
{

// Cuts the child's output into lines held in buffered, which keeps any bytes read past the
// returned line for the next call; it reads from the child only when no whole line is buffered.
std::optional<std::string> ChildProcess::waitForLine(const std::string& prefix,
                                                     Clock::duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;)
    {
        const size_t end = buffered.find('\n');
        if (end != std::string::npos)
        {
            std::string line = buffered.substr(0, end);
            buffered.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') // a Windows child's line end
                line.pop_back();
            // rfind from position 0 can only match at the start, so this tests for the prefix; an
            // empty prefix takes the first line.
            if (line.rfind(prefix, 0) == 0)
                return line;
            continue;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return std::nullopt;
        char chunk[256];
        // A result of 0, when nothing came in the time left, loops back to the deadline check,
        // which then gives nullopt.
        const int got = readSome(chunk, sizeof chunk, static_cast<int>(left));
        if (got < 0)
            return std::nullopt;
        buffered.append(chunk, static_cast<size_t>(got));
    }
}

} // namespace lumbrel
