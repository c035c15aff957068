/*
 * Runs an audio device with no sound card behind it. open() sizes two zeroed input buffers, two
 * output buffers and the pointer arrays handed to the callback. start() prepares the callback and
 * launches runClock() on its own thread, which waits for each absolute deadline on a condition
 * variable and then calls the callback once per period. stop() sets the stop flag under the mutex,
 * wakes and joins the thread, and only then reports the stop to the callback; close() and the
 * destructor both go through stop(). The device type hands out this one device and returns null
 * for any other non-empty name.
 */
#include "routing/SoftwareClockDevice.h"

#include "ndi/FineTimerPeriod.h"

namespace lumbrel
{

SoftwareClockDevice::SoftwareClockDevice(const juce::String& deviceName,
                                         const juce::String& deviceTypeName)
    : juce::AudioIODevice(deviceName, deviceTypeName)
{
}

SoftwareClockDevice::~SoftwareClockDevice()
{
    // Stopping here joins the clock thread before the buffers, mutex and condition variable it
    // uses are destroyed.
    close();
}

juce::StringArray SoftwareClockDevice::getOutputChannelNames()
{
    return {"Output 1", "Output 2"};
}

juce::StringArray SoftwareClockDevice::getInputChannelNames()
{
    return {"Input 1", "Input 2"};
}

juce::Array<double> SoftwareClockDevice::getAvailableSampleRates()
{
    return {44100.0, 48000.0, 88200.0, 96000.0};
}

juce::Array<int> SoftwareClockDevice::getAvailableBufferSizes()
{
    return {32, 64, 128, 256, 480, 512, 1024, 2048};
}

juce::String SoftwareClockDevice::open(const juce::BigInteger&, const juce::BigInteger&,
                                       double requestedRate, int requestedBufferSize)
{
    // Reopening first stops a running clock, so the buffers below are never reallocated while the
    // thread reads them.
    close();
    // A non-positive rate falls back to 48000 Hz; any positive rate is taken as requested.
    sampleRate = requestedRate > 0.0 ? requestedRate : 48000.0;
    bufferSize = requestedBufferSize > 0 ? requestedBufferSize : getDefaultBufferSize();

    const auto samples = static_cast<size_t>(bufferSize);
    inputBuffers.assign(numInputs, std::vector<float>(samples, 0.0f));
    outputBuffers.assign(numOutputs, std::vector<float>(samples, 0.0f));
    // The pointers are collected only after assign(), because assign() may give the vectors new
    // storage. They stay valid until the next open(), and the input buffers stay zero because
    // nothing writes them.
    inputPointers.clear();
    outputPointers.clear();
    for (auto& buffer : inputBuffers)
        inputPointers.push_back(buffer.data());
    for (auto& buffer : outputBuffers)
        outputPointers.push_back(buffer.data());

    opened = true;
    return {};
}

void SoftwareClockDevice::close()
{
    stop();
    opened = false;
}

void SoftwareClockDevice::start(juce::AudioIODeviceCallback* newCallback)
{
    // The call is ignored before open(), without a callback, or while a clock thread already runs;
    // in that last case the first callback stays in place.
    if (!opened || newCallback == nullptr || clockThread.joinable())
        return;

    callback = newCallback;
    // The callback is prepared on the caller's thread, before the clock thread can call it.
    callback->audioDeviceAboutToStart(this);
    {
        // Clearing the flag before launching drops a stop request left over from an earlier
        // stop().
        std::lock_guard lock(stopMutex);
        stopRequested = false;
    }
    clockThread = std::thread([this] { runClock(); });
}

void SoftwareClockDevice::stop()
{
    // With no thread running this does nothing, so close() and the destructor may call it
    // repeatedly.
    if (!clockThread.joinable())
        return;

    {
        std::lock_guard lock(stopMutex);
        stopRequested = true;
    }
    // The notify ends the wait_until at once rather than at its deadline; join() then also waits
    // for a callback that is still in progress.
    stopSignal.notify_all();
    clockThread.join();

    // audioDeviceStopped() comes after the join, so it never overlaps an I/O callback.
    if (callback != nullptr)
        callback->audioDeviceStopped();
    callback = nullptr;
}

juce::BigInteger SoftwareClockDevice::getActiveOutputChannels() const
{
    juce::BigInteger channels;
    // setRange(0, 2, true) sets bits 0 and 1, so both channels are reported active whatever open()
    // was asked for.
    channels.setRange(0, numOutputs, true);
    return channels;
}

juce::BigInteger SoftwareClockDevice::getActiveInputChannels() const
{
    juce::BigInteger channels;
    channels.setRange(0, numInputs, true);
    return channels;
}

void SoftwareClockDevice::runClock()
{
    const FineTimerPeriod timerPeriod; // waits end within 1 ms on Windows too
    using Clock = std::chrono::steady_clock;
    // The period is bufferSize / sampleRate in seconds: 512 / 48000 ≈ 10.67 ms, and 480 / 48000 =
    // 10 ms.
    const std::chrono::duration<double> period(static_cast<double>(bufferSize) / sampleRate);
    const juce::AudioIODeviceCallbackContext context{};

    auto anchor = Clock::now();
    uint64_t cyclesSinceAnchor = 0;

    for (;;)
    {
        // Each deadline is counted from the anchor: cycle n ends at anchor + (n + 1) periods, so a
        // late wake does not shift later deadlines. After a 200 ms stall at 10 ms periods, about
        // 20 deadlines are already past, and those waits return at once.
        const auto deadline =
            anchor + std::chrono::duration_cast<Clock::duration>(period * (cyclesSinceAnchor + 1));
        {
            std::unique_lock lock(stopMutex);
            // The predicate's value comes back: true means stop was requested, false means the
            // deadline passed. Spurious wakeups re-check the flag under the lock.
            if (stopSignal.wait_until(lock, deadline, [this] { return stopRequested; }))
                return;
        }

        const auto now = Clock::now();
        // Lateness is measured after waking. An 800 ms stall leaves the next deadline about 790 ms
        // behind, which is more than 500 ms, so the clock re-anchors. A 200 ms stall leaves about
        // 190 ms, so the missed cycles are caught up.
        if (now - deadline > maxCatchUp)
        {
            // A long stall: the missed cycles are gone; start counting again from now.
            anchor = now;
            // With the anchor at now, the next deadline is now plus one period.
            cyclesSinceAnchor = 0;
            ++reanchors;
        }
        else
        {
            ++cyclesSinceAnchor;
        }

        // The outputs are zeroed so that each callback starts from silent buffers.
        for (auto& buffer : outputBuffers)
            std::fill(buffer.begin(), buffer.end(), 0.0f);
        // No lock is held during the callback, so stop() can set the flag meanwhile; the flag is
        // seen at the next wait.
        callback->audioDeviceIOCallbackWithContext(inputPointers.data(), numInputs,
                                                   outputPointers.data(), numOutputs, bufferSize,
                                                   context);
    }
}

juce::AudioIODevice* SoftwareClockDeviceType::createDevice(const juce::String& outputDeviceName,
                                                           const juce::String& inputDeviceName)
{
    // The output name wins; when both names are empty, the one device is created.
    const auto& name = outputDeviceName.isNotEmpty() ? outputDeviceName : inputDeviceName;
    if (name.isNotEmpty() && name != deviceName)
        return nullptr;
    // The device manager takes ownership of the returned device.
    return std::make_unique<SoftwareClockDevice>(deviceName, typeName).release();
}

} // namespace lumbrel
