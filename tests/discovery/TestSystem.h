#pragma once

// What the discovery tests need from the operating system: child processes talked to
// through their standard input and output, and whether this process runs in a private
// network namespace. TestSystemPosix.cpp and TestSystemWin32.cpp implement it; under Wine
// the namespace is the one Wine itself runs in. One thread uses a ChildProcess.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumbrel
{

/// True when loopback is the only interface up and it carries multicast.
bool inPrivateLoopbackNamespace();

/// A child process with its standard input and output on pipes (its standard error is
/// this process's). Killed, if it still runs, when the object goes.
class ChildProcess
{
public:
    using Clock = std::chrono::steady_clock;

    /// Starts argv[0] with the arguments that follow; started() tells whether it worked.
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const;

    /// The next line that starts with prefix, within the time-out; lines before it are
    /// dropped. Nothing after the time-out or once the child closed its output.
    std::optional<std::string> waitForLine(const std::string& prefix, Clock::duration timeout);
    /// Writes line and a line break to the child's standard input.
    void send(const std::string& line);
    /// Exit status, or -1 when it did not end within the time-out.
    int wait(Clock::duration timeout);
    /// Ends it at once, without giving it a chance to clean up.
    void killHard();

private:
    /// Up to capacity bytes of output, waiting at most timeoutMs: the count, 0 when nothing
    /// came, -1 at the end of the output.
    int readSome(char* buffer, int capacity, int timeoutMs);

    struct Native; // the system's handles of the process and its pipes
    std::unique_ptr<Native> native;
    std::string buffered;
};

} // namespace lumbrel
