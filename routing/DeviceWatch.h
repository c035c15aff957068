#pragma once

// The device watch: keeps a clock under the routing when the audio device stops by itself
// (an audio server that dies, a sound card that goes away).
//
// The device reports its end through the callback's audioDeviceStopped, on whatever thread
// it uses for that (JACK: its shutdown thread), which calls deviceStopped(). The watch then
// closes the dead device and opens the software clock at the rate and buffer size the
// routing runs at, so the senders go on. While on the software clock it tries the lost
// device type once a second and moves back to it as soon as one of its devices opens
// again. Every device change after start() happens on the watch's own thread, never on the
// audio thread; the device start sequence (the callback's audioDeviceAboutToStart) runs
// again for each new device.
//
// Owned by the routing controller, which is both the device manager and the device
// callback; one thread, from start() to stop().

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace lumbrel
{

class DeviceWatch
{
public:
    /// How long a stopped device may take to start again by itself (a restart by the audio
    /// library) before the watch replaces it; also lets the device's own thread leave it.
    static constexpr std::chrono::milliseconds stopGrace{250};
    /// How often the lost device type is looked for while the software clock runs.
    static constexpr std::chrono::seconds lookAgainEvery{1};

    /// manager and callback must outlive the watch. A trial device opens inputChannels and
    /// outputChannels, as the routing's device does.
    DeviceWatch(juce::AudioDeviceManager& manager, juce::AudioIODeviceCallback& callback,
                int inputChannels, int outputChannels);
    ~DeviceWatch();

    DeviceWatch(const DeviceWatch&) = delete;
    DeviceWatch& operator=(const DeviceWatch&) = delete;

    /// The thread that starts a device, before its first callback: notes its type, rate and
    /// buffer size.
    void deviceStarted(juce::AudioIODevice& device);
    /// Any thread: the device has stopped; the watch replaces it unless it starts again.
    void deviceStopped();

    /// GUI thread, once the first device is open: the type to return to after a loss is the
    /// one that runs now (unless it is already the software clock).
    void start();
    /// Joins the thread; from then on only the caller changes the device.
    void stop();

    /// Any thread: the type name of the running device ("JACK", "Software Clock", ...), or
    /// empty before any device started.
    std::string runningDeviceType();
    /// Any thread: how often a stopped device was replaced or the lost type returned to.
    int recoveries();

private:
    void run();
    /// Waits for the time given, a stop report or the end; false at the end.
    bool pause(std::chrono::milliseconds duration);
    bool typeOpens(const std::string& typeName);
    bool openDeviceOfType(const std::string& typeName);
    /// Closes the device and opens one of typeName (the software clock when that fails).
    void replaceDevice(const std::string& typeName);

    juce::AudioDeviceManager& manager;
    juce::AudioIODeviceCallback& callback;
    const int inputChannels;
    const int outputChannels;

    std::atomic<bool> deviceRunning{false}; // between a device's start and its stop
    std::mutex stateMutex;                  // guards the four below
    std::string typeName;
    int sampleRate = 0; ///< the routing's rate in Hz, truncated as the routing takes it
    int bufferSize = 0;
    int recoveryCount = 0;

    std::string preferredType; // watch thread (and start()): the type to return to
    std::mutex wakeMutex;      // guards the two flags below
    std::condition_variable wake;
    bool stopReported = false;
    bool stopRequested = false;
    std::thread thread;
};

} // namespace lumbrel
