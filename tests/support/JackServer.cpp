#include "tests/support/JackServer.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace lumbrel
{

namespace
{
std::string uniqueServerName()
{
    return "lumbrel-test-" + std::to_string(::getpid()) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
}

std::string requestSocketPath(const std::string& name)
{
    return "/dev/shm/jack_" + name + "_" + std::to_string(::getuid()) + "_0";
}

/// The server listens once its request socket exists. (Asking with a client tool is not
/// reliable here: jack_lsp itself sometimes crashes while servers come and go.)
bool serverListens(const std::string& name)
{
    struct stat info
    {
    };
    return ::stat(requestSocketPath(name).c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}
} // namespace

JackServer::JackServer(int sampleRate, int bufferSize, bool realTime)
    : serverName(uniqueServerName()), rate(std::to_string(sampleRate)),
      period(std::to_string(bufferSize)), realTimeScheduling(realTime)
{
    ::setenv("JACK_DEFAULT_SERVER", serverName.c_str(), 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    spawn();
}

void JackServer::spawn()
{
    ::unlink(requestSocketPath(serverName).c_str()); // left behind by a killed server
    // posix_spawn, not fork: the test process has many threads, and a forked child may
    // only call async-signal-safe functions before exec.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (std::getenv("LUMBREL_TEST_JACK_VERBOSE") == nullptr)
    {
        // Quiet server: the dummy backend reports xruns on these machines all the time.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    std::vector<std::string> arguments = {
        "jackd", realTimeScheduling ? "--realtime" : "--no-realtime",
        "-n",    serverName,
        "-d",    "dummy",
        "-r",    rate,
        "-p",    period,
        "-C",    "2",
        "-P",    "2"};
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid, "jackd", &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);

    ready = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid > 0 && !ready && std::chrono::steady_clock::now() < deadline)
    {
        ready = serverListens(serverName);
        if (!ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool JackServer::restart()
{
    if (pid > 0)
        return ready;
    spawn();
    killed = !ready;
    return ready;
}

JackServer::~JackServer()
{
    // A killed server keeps its entry in JACK's registry of servers, which has room for
    // eight on a machine: started again under its name and stopped cleanly, it frees it.
    if (pid <= 0 && killed)
        spawn();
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
        pid = -1;
        ready = false;
        killed = true;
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

} // namespace lumbrel
