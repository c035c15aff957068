#pragma once

// A private JACK server for one test: `jackd -d dummy`, a real clocked audio device
// without a sound card. The server gets a unique name, and JACK_DEFAULT_SERVER points
// this process's JACK clients at it while the object lives.

#include <string>
#include <sys/types.h>

namespace lumbrel
{

class JackServer
{
public:
    /// realTime: the server runs its clients' threads at a real-time priority, as on a
    /// studio machine (tests leave it off: they check correctness, not timing).
    JackServer(int sampleRate, int bufferSize, bool realTime = false);
    ~JackServer();

    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    bool running() const { return ready; }
    const std::string& name() const { return serverName; }

    /// Kills the server at once (SIGKILL), as a crash would. Destruction then starts it
    /// once more and stops it cleanly, to free what the killed one left registered.
    void kill();
    /// Starts a killed server again under the same name and settings; true once it listens.
    bool restart();

private:
    void spawn();

    std::string serverName;
    std::string rate;
    std::string period;
    bool realTimeScheduling = false;
    pid_t pid = -1;
    bool ready = false;
    bool killed = false;
};

/// Points JACK clients of this process at a server name that no server uses, so that no
/// JACK device can open, for as long as the object lives.
class NoJackServer
{
public:
    NoJackServer();
    ~NoJackServer();
    NoJackServer(const NoJackServer&) = delete;
    NoJackServer& operator=(const NoJackServer&) = delete;
};

} // namespace lumbrel
