// TestSystem.h on POSIX systems.

#include "tests/discovery/TestSystem.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

// Passed to posix_spawn so that the child runs with this process's environment.
extern char** environ;

namespace lumbrel
{

// Only interfaces that are up count. Any non-loopback one makes the answer false, and a loopback
// without IFF_MULTICAST does not make it true. getifaddrs lists an interface once per address,
// which is why the loopback result is OR-ed.
bool inPrivateLoopbackNamespace()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool loopbackReady = false;
    bool otherUp = false;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next)
    {
        if ((it->ifa_flags & IFF_UP) == 0)
            continue;
        if ((it->ifa_flags & IFF_LOOPBACK) != 0)
            loopbackReady = loopbackReady || (it->ifa_flags & IFF_MULTICAST) != 0;
        else
            otherUp = true;
    }
    freeifaddrs(list);
    return loopbackReady && !otherUp;
}

struct ChildProcess::Native
{
    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;
    // Set once the child has been collected, so that the destructor neither signals nor waits on a
    // pid that is no longer this child.
    bool reaped = false;
};

ChildProcess::ChildProcess(const std::vector<std::string>& argv)
    : native(std::make_unique<Native>())
{
    int in[2];
    int out[2];
    if (pipe(in) != 0)
        return;
    if (pipe(out) != 0)
    {
        close(in[0]);
        close(in[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The read end of in becomes the child's standard input and the write end of out its output.
    // The addclose steps drop, in the child, the ends that belong to this process.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawn takes args[0] as a path and does not search PATH. On failure pid becomes -1 and
    // started() is false, yet the pipe ends below are still stored.
    if (posix_spawn(&native->pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        native->pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // This process closes its copies of the child's ends. Without this, reads would never see the
    // end of output once the child exits.
    close(in[0]);
    close(out[1]);
    native->toChild = in[1];
    native->fromChild = out[0];
}

ChildProcess::~ChildProcess()
{
    if (native->toChild >= 0)
        close(native->toChild);
    if (native->pid > 0 && !native->reaped)
    {
        kill(native->pid, SIGKILL);
        waitpid(native->pid, nullptr, 0);
    }
    if (native->fromChild >= 0)
        close(native->fromChild);
}

bool ChildProcess::started() const
{
    return native->pid > 0;
}

int ChildProcess::readSome(char* buffer, int capacity, int timeoutMs)
{
    pollfd p{native->fromChild, POLLIN, 0};
    // Both a time-out and a poll error give 0. A read of 0 bytes, which is the end of output,
    // gives -1, and so does a read error.
    if (poll(&p, 1, timeoutMs) <= 0)
        return 0;
    const ssize_t got = read(native->fromChild, buffer, static_cast<size_t>(capacity));
    return got > 0 ? static_cast<int>(got) : -1;
}

void ChildProcess::send(const std::string& line)
{
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t ignored = write(native->toChild, text.data(), text.size());
}

int ChildProcess::wait(Clock::duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline)
    {
        int status = 0;
        if (waitpid(native->pid, &status, WNOHANG) == native->pid)
        {
            native->reaped = true;
            // A child ended by a signal is reported as 128 plus the signal number, so SIGKILL
            // gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        // waitpid with WNOHANG cannot wait for a time, so the child is polled every 5 ms until the
        // deadline.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

void ChildProcess::killHard()
{
    kill(native->pid, SIGKILL);
    waitpid(native->pid, nullptr, 0);
    native->reaped = true;
}

} // namespace lumbrel
