#pragma once

// The sources published inside this process, and the path that carries their audio to
// receivers of the same process without the network.
//
// One directory exists per process (instance()). Senders announce and withdraw their
// full names; finders wait for the list to change; every full name has one SourceHub that
// links the senders of that name to the frame synchronisers of receivers of that name.
// All operations are safe from any thread.

#include "ndi/NdiLib.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lumbrel
{

class FrameSync;

/// Fans the audio of the local senders of one full name out to the frame synchronisers
/// attached to it. deliver() runs on the sending thread; attach/detach on any thread.
/// A synchroniser detached here is never touched again by deliver().
class SourceHub
{
public:
    void attach(FrameSync* sink);
    void detach(FrameSync* sink);
    void deliver(const NDIlib_audio_frame_v2_t& frame);

private:
    std::mutex mutex;
    std::vector<FrameSync*> sinks;
};

class LocalDirectory
{
public:
    static LocalDirectory& instance();

    LocalDirectory(const LocalDirectory&) = delete;
    LocalDirectory& operator=(const LocalDirectory&) = delete;

    /// The hub of a full name; the same object for every caller while anyone holds it.
    std::shared_ptr<SourceHub> hubFor(const std::string& fullName);

    void announce(const std::string& fullName);
    void withdraw(const std::string& fullName);

    /// Blocks until the generation differs from seenGeneration or the time-out passes;
    /// returns the generation then current. The generation grows with every change.
    uint64_t waitForChange(uint64_t seenGeneration, std::chrono::milliseconds timeout);

    /// True while a sender of this process publishes that full name.
    bool isAnnounced(const std::string& fullName);

    /// The full names currently announced, in name order, each once.
    std::vector<std::string> currentSources();

    /// This machine's name as it appears in full names: the first label of its DNS host
    /// name in capitals ("STUDIO-PC"), on every platform. For tests only,
    /// LUMBREL_MACHINE_NAME (read once, at the first call) replaces it exactly as given, so
    /// that two processes on one machine can stand for two machines.
    static const std::string& machineName();

    /// "MACHINE (stream)"
    static std::string fullNameFor(const std::string& streamName);

    /// Why a sender of streamName cannot be published from this machine under
    /// fullNameFor(streamName), whole (NetworkDirectory::publishRefusal()), or nullopt when
    /// it can. NDIlib_send_create refuses exactly these names. Any thread.
    static std::optional<std::string> publishRefusal(const std::string& streamName);

private:
    LocalDirectory() = default;

    std::mutex mutex;
    std::condition_variable changed;
    uint64_t generation = 0;
    std::map<std::string, int> announced; // full name -> number of senders with that name
    std::map<std::string, std::weak_ptr<SourceHub>> hubs;
};

} // namespace lumbrel
