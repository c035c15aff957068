/*
 * Gives tests an audio device whose callback runs only when the test calls tick, on the test's own
 * thread. ManualClockDeviceType creates the devices and writes the newest one into a pointer the
 * test owns, so the test can reach the device the manager opened. The device manager must open and
 * start the device first: start stores the callback and announces the start, and until then tick
 * does nothing. Every tick hands the callback the same two output buffers, bufferSize floats each,
 * and no input.
 */
#pragma once

// A device type for tests whose callbacks the test triggers one at a time, on the test's
// own thread: routing cycles become deterministic steps.

#include <juce_audio_devices/juce_audio_devices.h>

#include <vector>

namespace lumbrel
{

class ManualClockDevice final : public juce::AudioIODevice
{
public:
    // pointers must stay declared after buffers: members are initialised in declaration order, and
    // pointers reads the data of buffers.
    ManualClockDevice(double rate, int size)
        : juce::AudioIODevice("Manual Clock", "Manual Clock"), sampleRate(rate), bufferSize(size),
          buffers(2, std::vector<float>(static_cast<size_t>(size))), pointers{buffers[0].data(),
                                                                              buffers[1].data()}
    {
    }

    /// One device callback, on the calling thread.
    void tick()
    {
        // Before start or after stop, a tick does nothing. The buffers are not cleared between
        // ticks, so the callback sees what the previous cycle left unless it writes them.
        if (callback != nullptr)
            callback->audioDeviceIOCallbackWithContext(nullptr, 0, pointers.data(), 2, bufferSize,
                                                       {});
    }

    juce::StringArray getOutputChannelNames() override { return {"1", "2"}; }
    juce::StringArray getInputChannelNames() override { return {"1", "2"}; }
    juce::Array<double> getAvailableSampleRates() override { return {sampleRate}; }
    juce::Array<int> getAvailableBufferSizes() override { return {bufferSize}; }
    int getDefaultBufferSize() override { return bufferSize; }
    // The requested channels, rate and size are ignored: the device always runs at the
    // constructor's rate and size. An empty error string means the open succeeded.
    juce::String open(const juce::BigInteger&, const juce::BigInteger&, double, int) override
    {
        opened = true;
        return {};
    }
    void close() override
    {
        stop();
        opened = false;
    }
    bool isOpen() override { return opened; }
    // audioDeviceAboutToStart runs here on the calling thread, before any tick reaches the
    // callback.
    void start(juce::AudioIODeviceCallback* newCallback) override
    {
        callback = newCallback;
        if (callback != nullptr)
            callback->audioDeviceAboutToStart(this);
    }
    void stop() override
    {
        if (callback != nullptr)
            callback->audioDeviceStopped();
        callback = nullptr;
    }
    bool isPlaying() override { return callback != nullptr; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return bufferSize; }
    double getCurrentSampleRate() override { return sampleRate; }
    int getCurrentBitDepth() override { return 32; }
    // The mask 3 has bits 0 and 1 set, so both channels are active.
    juce::BigInteger getActiveOutputChannels() const override { return 3; }
    juce::BigInteger getActiveInputChannels() const override { return 3; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

private:
    double sampleRate;
    int bufferSize;
    bool opened = false;
    juce::AudioIODeviceCallback* callback = nullptr;
    std::vector<std::vector<float>> buffers;
    std::vector<float*> pointers;
};

class ManualClockDeviceType final : public juce::AudioIODeviceType
{
public:
    // created refers to the caller's variable, which must outlive this type. Each createDevice
    // overwrites it, so it always points at the latest device, and it must not be used after the
    // device manager deletes that device.
    ManualClockDeviceType(double rate, int size, ManualClockDevice*& created)
        : juce::AudioIODeviceType("Manual Clock"), sampleRate(rate), bufferSize(size),
          createdDevice(created)
    {
    }
    void scanForDevices() override {}
    juce::StringArray getDeviceNames(bool) const override { return {"Manual Clock"}; }
    int getDefaultDeviceIndex(bool) const override { return 0; }
    int getIndexOfDevice(juce::AudioIODevice*, bool) const override { return 0; }
    bool hasSeparateInputsAndOutputs() const override { return false; }
    juce::AudioIODevice* createDevice(const juce::String&, const juce::String&) override
    {
        auto device = std::make_unique<ManualClockDevice>(sampleRate, bufferSize);
        createdDevice = device.get();
        return device.release(); // owned by the device manager
    }

private:
    double sampleRate;
    int bufferSize;
    ManualClockDevice*& createdDevice;
};

} // namespace lumbrel
