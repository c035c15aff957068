/*
 * Watches the audio device on its own thread and keeps a clock running. When the device stops, it
 * is replaced by the software clock device; while that clock runs, the type running at start() is
 * tried on every round and brought back once a trial device of it opens. deviceStarted() and
 * deviceStopped() record the type, rate and buffer size under stateMutex and flip the
 * deviceRunning atomic, and a stop also wakes the thread. start() must follow a deviceStarted() to
 * learn the preferred type, and stop() ends and joins the thread.
 */
#include "routing/DeviceWatch.h"

#include "routing/RoutingLog.h"
#include "routing/SoftwareClockDevice.h"

#include <algorithm>

namespace lumbrel
{

DeviceWatch::DeviceWatch(juce::AudioDeviceManager& deviceManager,
                         juce::AudioIODeviceCallback& deviceCallback, int inputs, int outputs)
    : manager(deviceManager), callback(deviceCallback), inputChannels(inputs),
      outputChannels(outputs)
{
}

DeviceWatch::~DeviceWatch()
{
    // Joins the thread before the members it uses go; does nothing when the watch never started.
    stop();
}

void DeviceWatch::deviceStarted(juce::AudioIODevice& device)
{
    {
        const std::lock_guard lock(stateMutex);
        // Written before the release store below, so a thread whose acquire load sees true finds
        // these values.
        typeName = device.getTypeName().toStdString();
        sampleRate = static_cast<int>(device.getCurrentSampleRate());
        bufferSize = device.getCurrentBufferSizeSamples();
    }
    deviceRunning.store(true, std::memory_order_release);
}

void DeviceWatch::deviceStopped()
{
    deviceRunning.store(false, std::memory_order_release);
    {
        const std::lock_guard lock(wakeMutex);
        // Set under wakeMutex so the predicate in pause() cannot miss it between its check and its
        // wait.
        stopReported = true;
    }
    wake.notify_one();
}

std::string DeviceWatch::runningDeviceType()
{
    const std::lock_guard lock(stateMutex);
    return typeName;
}

int DeviceWatch::recoveries()
{
    const std::lock_guard lock(stateMutex);
    return recoveryCount;
}

void DeviceWatch::start()
{
    const auto running = runningDeviceType();
    if (deviceRunning.load(std::memory_order_acquire) &&
        running != SoftwareClockDeviceType::typeName)
        preferredType = running;
    thread = std::thread([this] { run(); });
}

void DeviceWatch::stop()
{
    if (!thread.joinable())
        return;
    {
        const std::lock_guard lock(wakeMutex);
        stopRequested = true;
    }
    wake.notify_one();
    thread.join();
}

bool DeviceWatch::pause(std::chrono::milliseconds duration)
{
    std::unique_lock lock(wakeMutex);
    wake.wait_for(lock, duration, [this] { return stopRequested || stopReported; });
    // The stop report is consumed, so one stop wakes one round only.
    stopReported = false;
    return !stopRequested;
}

void DeviceWatch::run()
{
    while (pause(std::chrono::duration_cast<std::chrono::milliseconds>(lookAgainEvery)))
    {
        if (!deviceRunning.load(std::memory_order_acquire))
        {
            // Give the device a moment: the library may be restarting it, and the device's
            // own thread may still be on its way out of it.
            {
                std::unique_lock lock(wakeMutex);
                // true means stop was requested during the grace period, so the thread ends
                // without replacing anything.
                if (wake.wait_for(lock, stopGrace, [this] { return stopRequested; }))
                    return;
            }
            // The device may have restarted within the grace period; only a device still stopped
            // is replaced.
            if (!deviceRunning.load(std::memory_order_acquire))
                replaceDevice(SoftwareClockDeviceType::typeName);
        }
        else if (!preferredType.empty() &&
                 runningDeviceType() == SoftwareClockDeviceType::typeName &&
                 typeOpens(preferredType))
        {
            // Reached only while the software clock runs and a trial device of the preferred type
            // has just opened.
            replaceDevice(preferredType);
        }
    }
}

bool DeviceWatch::typeOpens(const std::string& wanted)
{
    // A trial device of that type, outside the device manager, so that the running clock
    // is replaced only by a device that really opens (a type may list devices it cannot
    // open, and every replacement costs the routing a short gap).
    int rate = 0;
    int size = 0;
    {
        const std::lock_guard lock(stateMutex);
        rate = sampleRate;
        size = bufferSize;
    }
    for (auto* type : manager.getAvailableDeviceTypes())
    {
        // The first listed type with this name decides the result.
        if (type->getTypeName().toStdString() != wanted)
            continue;
        type->scanForDevices();
        const auto outputs = type->getDeviceNames(false);
        const auto inputs = type->getDeviceNames(true);
        if (outputs.isEmpty() && inputs.isEmpty())
            return false;
        const auto pick = [type](const juce::StringArray& names, bool input)
        {
            // A default index of -1 is clamped to the first name; an empty list yields an empty
            // name.
            const int index = type->getDefaultDeviceIndex(input);
            return names.isEmpty() ? juce::String() : names[std::max(0, index)];
        };
        std::unique_ptr<juce::AudioIODevice> trial(
            type->createDevice(pick(outputs, false), pick(inputs, true)));
        if (trial == nullptr)
            return false;
        juce::BigInteger inputMask;
        juce::BigInteger outputMask;
        // The first inputChannels and outputChannels bits are set: with 2 inputs, bits 0 and 1.
        inputMask.setRange(0, inputChannels, true);
        outputMask.setRange(0, outputChannels, true);
        // An empty error string means it opened; the trial is closed either way and deleted by the
        // unique_ptr.
        const bool opened = trial->open(inputMask, outputMask, rate, size).isEmpty();
        trial->close();
        return opened;
    }
    return false;
}

bool DeviceWatch::openDeviceOfType(const std::string& wanted)
{
    int rate = 0;
    int size = 0;
    {
        const std::lock_guard lock(stateMutex);
        rate = sampleRate;
        size = bufferSize;
    }
    manager.setCurrentAudioDeviceType(juce::String(wanted), false);
    // The type gave no device, so the rate and buffer size are never applied.
    if (manager.getCurrentAudioDevice() == nullptr)
        return false;
    // The routing's own rate and buffer size: the senders were built for them.
    auto setup = manager.getAudioDeviceSetup();
    if (setup.sampleRate != rate || setup.bufferSize != size)
    {
        setup.sampleRate = rate;
        setup.bufferSize = size;
        manager.setAudioDeviceSetup(setup, false);
    }
    // Changing the setup can still leave no device, which is reported as a failure.
    return manager.getCurrentAudioDevice() != nullptr;
}

void DeviceWatch::replaceDevice(const std::string& wanted)
{
    qCDebug(lcRouting) << "audio device" << runningDeviceType().c_str()
                       << (deviceRunning.load() ? "replaced by" : "stopped; opening")
                       << wanted.c_str();
    // Without the callback registered, the new device starts once, at the final setting,
    // when the callback joins it again (as at construction).
    manager.removeAudioCallback(&callback);
    // The old device is closed before another type is opened.
    manager.closeAudioDevice();
    // A failed preferred type falls back to the software clock; a failed software clock gets no
    // second try.
    if (!openDeviceOfType(wanted) && wanted != SoftwareClockDeviceType::typeName)
    {
        manager.closeAudioDevice();
        openDeviceOfType(SoftwareClockDeviceType::typeName);
    }
    // The callback joins again on every path, whichever device, if any, opened.
    manager.addAudioCallback(&callback);
    {
        const std::lock_guard lock(stateMutex);
        // Counted on every replacement, including fallbacks and opens that failed.
        ++recoveryCount;
    }
    qCDebug(lcRouting) << "audio device now" << runningDeviceType().c_str();
}

} // namespace lumbrel
