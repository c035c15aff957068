#pragma once

// An audio device type of Lumbrel's own for machines where no sound card or audio server
// can be opened: a clock thread that calls the device callback at the requested rate and
// buffer size, with silent inputs and ignored outputs.
//
// The clock runs on absolute deadlines (start + n periods), so sleep error never
// accumulates and its long-term rate is exact. After a short stall of the machine it runs
// the missed cycles back to back; after a stall longer than maxCatchUp it re-anchors at
// the present instead of bursting through half a second of cycles.
// While it runs, the system's timer period is 1 ms (FineTimerPeriod): on Windows its waits
// would otherwise end on a 15.6 ms tick.
//
// The type lists one device, "Software Clock". The device manager owns the type and the
// device; start()/stop()/close() come from the thread that manages the device, the
// callback runs on the device's own clock thread.

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace lumbrel
{

class SoftwareClockDevice final : public juce::AudioIODevice
{
public:
    static constexpr auto maxCatchUp = std::chrono::milliseconds(500);
    static constexpr int numInputs = 2;
    static constexpr int numOutputs = 2;

    SoftwareClockDevice(const juce::String& deviceName, const juce::String& deviceTypeName);
    ~SoftwareClockDevice() override;

    juce::StringArray getOutputChannelNames() override;
    juce::StringArray getInputChannelNames() override;
    juce::Array<double> getAvailableSampleRates() override;
    juce::Array<int> getAvailableBufferSizes() override;
    int getDefaultBufferSize() override { return 512; }

    juce::String open(const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                      double sampleRate, int bufferSizeSamples) override;
    void close() override;
    bool isOpen() override { return opened; }
    void start(juce::AudioIODeviceCallback* callback) override;
    void stop() override;
    bool isPlaying() override { return clockThread.joinable(); }
    juce::String getLastError() override { return {}; }

    int getCurrentBufferSizeSamples() override { return bufferSize; }
    double getCurrentSampleRate() override { return sampleRate; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override;
    juce::BigInteger getActiveInputChannels() const override;
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

    /// How often the clock gave up catching up and re-anchored (any thread).
    int reanchorCount() const { return reanchors.load(); }

private:
    void runClock(); // clock thread

    bool opened = false;
    double sampleRate = 48000.0;
    int bufferSize = 512;
    std::vector<std::vector<float>> inputBuffers;
    std::vector<std::vector<float>> outputBuffers;
    std::vector<const float*> inputPointers;
    std::vector<float*> outputPointers;

    juce::AudioIODeviceCallback* callback = nullptr;
    std::mutex stopMutex;
    std::condition_variable stopSignal;
    bool stopRequested = false;
    std::atomic<int> reanchors{0};
    std::thread clockThread;
};

class SoftwareClockDeviceType final : public juce::AudioIODeviceType
{
public:
    static constexpr const char* typeName = "Software Clock";
    static constexpr const char* deviceName = "Software Clock";

    SoftwareClockDeviceType() : juce::AudioIODeviceType(typeName) {}

    void scanForDevices() override {}
    juce::StringArray getDeviceNames(bool) const override { return {deviceName}; }
    int getDefaultDeviceIndex(bool) const override { return 0; }
    int getIndexOfDevice(juce::AudioIODevice* device, bool) const override
    {
        return device != nullptr && device->getName() == deviceName ? 0 : -1;
    }
    bool hasSeparateInputsAndOutputs() const override { return false; }
    juce::AudioIODevice* createDevice(const juce::String& outputDeviceName,
                                      const juce::String& inputDeviceName) override;
};

} // namespace lumbrel
