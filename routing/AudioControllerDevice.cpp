// The device watch: a thread of its own that keeps a clock under the routing when the
// audio device stops by itself (an audio server that dies, a sound card that goes away).
//
// The device reports its end through audioDeviceStopped, on whatever thread it uses for
// that (JACK: its shutdown thread). The watch then closes the dead device and opens the
// software clock at the rate and buffer size the routing runs at, so the senders go on.
// While on the software clock it tries the lost device type once a second and moves back
// to it as soon as one of its devices opens again. Every device change happens on this
// thread, never on the audio thread; the routing tables stay as they are, and the device
// start sequence (audioDeviceAboutToStart) rebuilds only the two sides of the cycle.

#include "routing/AudioController.h"
#include "routing/RoutingLog.h"
#include "routing/SoftwareClockDevice.h"

namespace lumbrel
{

namespace
{
/// How long a stopped device may take to start again by itself (a restart by the audio
/// library) before the watch replaces it; also lets the device's own thread leave it.
constexpr auto stopGrace = std::chrono::milliseconds(250);
/// How often the lost device type is looked for while the software clock runs.
constexpr auto lookAgainEvery = std::chrono::seconds(1);
} // namespace

std::string AudioController::runningDeviceType()
{
    const std::lock_guard lock(deviceStateMutex);
    return deviceTypeName;
}

int AudioController::deviceRecoveries()
{
    const std::lock_guard lock(deviceStateMutex);
    return recoveries;
}

void AudioController::noteDeviceStarted(const juce::AudioIODevice& device)
{
    {
        const std::lock_guard lock(deviceStateMutex);
        deviceTypeName = device.getTypeName().toStdString();
    }
    deviceRunning.store(true, std::memory_order_release);
}

void AudioController::audioDeviceStopped()
{
    deviceRunning.store(false, std::memory_order_release);
    {
        const std::lock_guard lock(deviceWatchMutex);
        deviceStopReported = true;
    }
    deviceWatchWake.notify_one();
}

void AudioController::startDeviceWatch()
{
    // The type to return to after a loss: the one that runs now, unless that is already
    // the fallback (or there is no device at all).
    const auto running = runningDeviceType();
    if (deviceRunning.load(std::memory_order_acquire) &&
        running != SoftwareClockDeviceType::typeName)
        preferredDeviceType = running;
    deviceWatchThread = std::thread([this] { runDeviceWatch(); });
}

void AudioController::stopDeviceWatch()
{
    if (!deviceWatchThread.joinable())
        return;
    {
        const std::lock_guard lock(deviceWatchMutex);
        deviceWatchStop = true;
    }
    deviceWatchWake.notify_one();
    deviceWatchThread.join();
}

bool AudioController::deviceWatchPause(std::chrono::milliseconds duration)
{
    std::unique_lock lock(deviceWatchMutex);
    deviceWatchWake.wait_for(lock, duration,
                             [this] { return deviceWatchStop || deviceStopReported; });
    deviceStopReported = false;
    return !deviceWatchStop;
}

void AudioController::runDeviceWatch()
{
    while (deviceWatchPause(std::chrono::duration_cast<std::chrono::milliseconds>(lookAgainEvery)))
    {
        if (!deviceRunning.load(std::memory_order_acquire))
        {
            // Give the device a moment: the library may be restarting it, and the device's
            // own thread may still be on its way out of it.
            {
                std::unique_lock lock(deviceWatchMutex);
                if (deviceWatchWake.wait_for(lock, stopGrace, [this] { return deviceWatchStop; }))
                    return;
            }
            if (!deviceRunning.load(std::memory_order_acquire))
                replaceDevice(SoftwareClockDeviceType::typeName);
        }
        else if (!preferredDeviceType.empty() &&
                 runningDeviceType() == SoftwareClockDeviceType::typeName &&
                 deviceTypeOpens(preferredDeviceType))
        {
            replaceDevice(preferredDeviceType);
        }
    }
}

bool AudioController::deviceTypeOpens(const std::string& typeName)
{
    // A trial device of that type, outside the device manager, so that the running clock
    // is replaced only by a device that really opens (a type may list devices it cannot
    // open, and every replacement costs the routing a short gap).
    for (auto* type : getAvailableDeviceTypes())
    {
        if (type->getTypeName().toStdString() != typeName)
            continue;
        type->scanForDevices();
        const auto outputs = type->getDeviceNames(false);
        const auto inputs = type->getDeviceNames(true);
        if (outputs.isEmpty() && inputs.isEmpty())
            return false;
        const auto pick = [type](const juce::StringArray& names, bool input)
        {
            const int index = type->getDefaultDeviceIndex(input);
            return names.isEmpty() ? juce::String() : names[std::max(0, index)];
        };
        std::unique_ptr<juce::AudioIODevice> trial(
            type->createDevice(pick(outputs, false), pick(inputs, true)));
        if (trial == nullptr)
            return false;
        juce::BigInteger inputChannels;
        juce::BigInteger outputChannels;
        inputChannels.setRange(0, requestedInputChannels, true);
        outputChannels.setRange(0, requestedOutputChannels, true);
        const bool opened =
            trial->open(inputChannels, outputChannels, deviceSampleRate, deviceBufferSize)
                .isEmpty();
        trial->close();
        return opened;
    }
    return false;
}

bool AudioController::openDeviceOfType(const std::string& typeName)
{
    setCurrentAudioDeviceType(juce::String(typeName), false);
    if (getCurrentAudioDevice() == nullptr)
        return false;
    // The routing's own rate and buffer size: the senders were built for them.
    auto setup = getAudioDeviceSetup();
    if (setup.sampleRate != deviceSampleRate || setup.bufferSize != deviceBufferSize)
    {
        setup.sampleRate = deviceSampleRate;
        setup.bufferSize = deviceBufferSize;
        setAudioDeviceSetup(setup, false);
    }
    return getCurrentAudioDevice() != nullptr;
}

void AudioController::replaceDevice(const std::string& typeName)
{
    qCDebug(lcRouting) << "audio device" << runningDeviceType().c_str()
                       << (deviceRunning.load() ? "replaced by" : "stopped; opening")
                       << typeName.c_str();
    // Without the callback registered, the new device starts once, at the final setting,
    // when the callback joins it again (as at construction).
    removeAudioCallback(this);
    closeAudioDevice();
    if (!openDeviceOfType(typeName) && typeName != SoftwareClockDeviceType::typeName)
    {
        closeAudioDevice();
        openDeviceOfType(SoftwareClockDeviceType::typeName);
    }
    addAudioCallback(this);
    {
        const std::lock_guard lock(deviceStateMutex);
        ++recoveries;
    }
    qCDebug(lcRouting) << "audio device now" << runningDeviceType().c_str();
}

} // namespace lumbrel
