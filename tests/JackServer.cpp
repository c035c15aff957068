/*
 * Starts a private jackd on a dummy backend in a child process for tests, and points this
 * process's JACK clients at it through environment variables. NoJackServer points them at a name
 * no server uses instead. Both forbid clients from starting a server themselves, and both
 * destructors unset the server name.
 */
#include "JackServer.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
std::string uniqueServerName()
{
    // The process id plus the clock modulo 1000000 keeps concurrent test runs on separate servers.
    return "lumbrel-test-" + std::to_string(::getpid()) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
}

bool serverAnswers(const std::string& name)
{
    const std::string command = "jack_lsp -s '" + name + "' >/dev/null 2>&1";
    // jack_lsp exits with status 0 only when it reaches the named server.
    return std::system(command.c_str()) == 0;
}
} // namespace

JackServer::JackServer(int sampleRate, int bufferSize) : serverName(uniqueServerName())
{
    const auto rate = std::to_string(sampleRate);
    const auto period = std::to_string(bufferSize);
    // The child replaces itself with jackd; the parent goes on to wait for it.
    pid = ::fork();
    if (pid == 0)
    {
        // Quiet child: the dummy backend reports xruns on these machines all the time.
        if (std::getenv("LUMBREL_TEST_JACK_VERBOSE") == nullptr)
        {
            std::freopen("/dev/null", "w", stdout);
            std::freopen("/dev/null", "w", stderr);
        }
        ::execlp("jackd", "jackd", "--no-realtime", "-n", serverName.c_str(), "-d", "dummy", "-r",
                 rate.c_str(), "-p", period.c_str(), "-C", "2", "-P", "2",
                 static_cast<char*>(nullptr));
        // This is reached only if execlp fails; _Exit leaves the child without running the
        // parent's exit handlers.
        std::_Exit(127);
    }

    ::setenv("JACK_DEFAULT_SERVER", serverName.c_str(), 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 100 ms for up to 10 s; ready stays false if the server never answers.
    while (!ready && std::chrono::steady_clock::now() < deadline)
    {
        ready = serverAnswers(serverName);
        if (!ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

JackServer::~JackServer()
{
    if (pid > 0)
    {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    ::unsetenv("JACK_DEFAULT_SERVER");
}

void JackServer::kill()
{
    if (pid > 0)
    {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A pid of -1 keeps the destructor from signalling again.
        pid = -1;
    }
}

NoJackServer::NoJackServer()
{
    ::setenv("JACK_DEFAULT_SERVER", "lumbrel-test-no-server-here", 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
}

NoJackServer::~NoJackServer()
{
    ::unsetenv("JACK_DEFAULT_SERVER");
}
