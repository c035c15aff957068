#pragma once

// A JACK device for the soak test that times every device callback and can hand the clock
// over to the test's own thread.
//
// TimedJackDeviceType wraps the audio library's JACK device type; the devices it creates
// wrap JACK devices. Each JACK callback passes through the wrapper, which measures how
// long the callback it relays takes (the routing cycle, called through the device
// manager) and keeps a histogram of the times. After takeClock() the JACK callbacks are
// no longer relayed; every tick() is then one callback on the calling thread, so the
// routing can be checked bit for bit on a deterministic clock.

#include <juce_audio_devices/juce_audio_devices.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace lumbrel
{

/// Callback times in 10 µs bins up to 100 ms (longer ones land in the last bin), with the
/// longest seen. record() runs on the audio thread: no allocation, no lock.
class CallbackTimes
{
public:
    static constexpr int binMicroseconds = 10;
    static constexpr size_t binCount = 10000;

    void record(std::chrono::nanoseconds time)
    {
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time).count();
        const auto bin = std::min(static_cast<size_t>(micros / binMicroseconds), binCount - 1);
        bins[bin].fetch_add(1, std::memory_order_relaxed);
        auto longest = maxMicros.load(std::memory_order_relaxed);
        while (micros > longest &&
               !maxMicros.compare_exchange_weak(longest, micros, std::memory_order_relaxed))
        {
        }
    }

    void reset()
    {
        for (auto& bin : bins)
            bin.store(0, std::memory_order_relaxed);
        maxMicros.store(0, std::memory_order_relaxed);
    }

    uint64_t count() const
    {
        uint64_t total = 0;
        for (const auto& bin : bins)
            total += bin.load(std::memory_order_relaxed);
        return total;
    }

    /// The upper edge of the bin holding the given share of the callbacks, in µs.
    long long percentileMicros(double share) const
    {
        const auto total = count();
        const auto wanted = static_cast<uint64_t>(share * static_cast<double>(total));
        uint64_t seen = 0;
        for (size_t bin = 0; bin < binCount; ++bin)
        {
            seen += bins[bin].load(std::memory_order_relaxed);
            if (seen > wanted)
                return static_cast<long long>(bin + 1) * binMicroseconds;
        }
        return static_cast<long long>(binCount) * binMicroseconds;
    }

    /// Callbacks that took longer than the given time (to the bin's resolution).
    uint64_t countOver(std::chrono::microseconds time) const
    {
        uint64_t over = 0;
        for (auto bin = static_cast<size_t>(time.count() / binMicroseconds) + 1; bin < binCount;
             ++bin)
            over += bins[bin].load(std::memory_order_relaxed);
        return over;
    }

    long long longestMicros() const { return maxMicros.load(std::memory_order_relaxed); }

private:
    std::array<std::atomic<uint64_t>, binCount> bins{};
    std::atomic<long long> maxMicros{0};
};

class TimedJackDevice final : public juce::AudioIODevice
{
public:
    explicit TimedJackDevice(std::unique_ptr<juce::AudioIODevice> jackDevice)
        : juce::AudioIODevice(jackDevice->getName(), "JACK"), jack(std::move(jackDevice))
    {
    }
    ~TimedJackDevice() override { jack->close(); }

    juce::AudioIODevice& wrapped() { return *jack; }
    CallbackTimes& times() { return callbackTimes; }

    /// Stops relaying JACK's callbacks; returns once none is under way. Any thread.
    void takeClock()
    {
        manual.store(true);
        while (relaying.load())
            std::this_thread::yield();
    }

    /// After takeClock(): one device callback on the calling thread.
    void tick()
    {
        if (target == nullptr)
            return;
        const int samples = getCurrentBufferSizeSamples();
        for (auto& buffer : tickBuffers)
            buffer.assign(static_cast<size_t>(samples), 0.0f);
        float* outputs[] = {tickBuffers[0].data(), tickBuffers[1].data()};
        target->audioDeviceIOCallbackWithContext(nullptr, 0, outputs, 2, samples, {});
    }

    juce::StringArray getOutputChannelNames() override { return jack->getOutputChannelNames(); }
    juce::StringArray getInputChannelNames() override { return jack->getInputChannelNames(); }
    juce::Array<double> getAvailableSampleRates() override
    {
        return jack->getAvailableSampleRates();
    }
    juce::Array<int> getAvailableBufferSizes() override { return jack->getAvailableBufferSizes(); }
    int getDefaultBufferSize() override { return jack->getDefaultBufferSize(); }
    juce::String open(const juce::BigInteger& inputs, const juce::BigInteger& outputs, double rate,
                      int bufferSize) override
    {
        return jack->open(inputs, outputs, rate, bufferSize);
    }
    void close() override { jack->close(); }
    bool isOpen() override { return jack->isOpen(); }
    void start(juce::AudioIODeviceCallback* callback) override
    {
        target = callback;
        jack->start(callback != nullptr ? &relay : nullptr);
    }
    void stop() override { jack->stop(); }
    bool isPlaying() override { return jack->isPlaying(); }
    juce::String getLastError() override { return jack->getLastError(); }
    int getCurrentBufferSizeSamples() override { return jack->getCurrentBufferSizeSamples(); }
    double getCurrentSampleRate() override { return jack->getCurrentSampleRate(); }
    int getCurrentBitDepth() override { return jack->getCurrentBitDepth(); }
    juce::BigInteger getActiveOutputChannels() const override
    {
        return jack->getActiveOutputChannels();
    }
    juce::BigInteger getActiveInputChannels() const override
    {
        return jack->getActiveInputChannels();
    }
    int getOutputLatencyInSamples() override { return jack->getOutputLatencyInSamples(); }
    int getInputLatencyInSamples() override { return jack->getInputLatencyInSamples(); }
    int getXRunCount() const noexcept override { return jack->getXRunCount(); }

private:
    /// The callback JACK calls: times and relays to the device manager's callback.
    struct Relay final : juce::AudioIODeviceCallback
    {
        TimedJackDevice& device;
        explicit Relay(TimedJackDevice& owner) : device(owner) {}

        void
        audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs,
                                         float* const* outputs, int numOutputs, int numSamples,
                                         const juce::AudioIODeviceCallbackContext& context) override
        {
            device.relaying.store(true);
            if (device.manual.load())
            {
                device.relaying.store(false);
                for (int c = 0; c < numOutputs; ++c)
                    if (outputs[c] != nullptr)
                        std::fill_n(outputs[c], numSamples, 0.0f);
                return;
            }
            const auto start = std::chrono::steady_clock::now();
            device.target->audioDeviceIOCallbackWithContext(inputs, numInputs, outputs, numOutputs,
                                                            numSamples, context);
            device.callbackTimes.record(std::chrono::steady_clock::now() - start);
            device.relaying.store(false);
        }
        void audioDeviceAboutToStart(juce::AudioIODevice*) override
        {
            device.target->audioDeviceAboutToStart(&device);
        }
        void audioDeviceStopped() override
        {
            if (device.target != nullptr)
                device.target->audioDeviceStopped();
        }
    };

    std::unique_ptr<juce::AudioIODevice> jack;
    juce::AudioIODeviceCallback* target = nullptr;
    Relay relay{*this};
    CallbackTimes callbackTimes;
    std::atomic<bool> manual{false};
    std::atomic<bool> relaying{false};
    std::vector<std::vector<float>> tickBuffers{2};
};

class TimedJackDeviceType final : public juce::AudioIODeviceType
{
public:
    /// created points at the latest device this type made (owned by the device manager).
    explicit TimedJackDeviceType(TimedJackDevice*& created)
        : juce::AudioIODeviceType("JACK"),
          jack(juce::AudioIODeviceType::createAudioIODeviceType_JACK()), createdDevice(created)
    {
    }

    void scanForDevices() override { jack->scanForDevices(); }
    juce::StringArray getDeviceNames(bool inputs) const override
    {
        return jack->getDeviceNames(inputs);
    }
    int getDefaultDeviceIndex(bool inputs) const override
    {
        return jack->getDefaultDeviceIndex(inputs);
    }
    int getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const override
    {
        auto* timed = dynamic_cast<TimedJackDevice*>(device);
        return timed != nullptr ? jack->getIndexOfDevice(&timed->wrapped(), asInput) : -1;
    }
    bool hasSeparateInputsAndOutputs() const override
    {
        return jack->hasSeparateInputsAndOutputs();
    }
    juce::AudioIODevice* createDevice(const juce::String& outputName,
                                      const juce::String& inputName) override
    {
        std::unique_ptr<juce::AudioIODevice> device(jack->createDevice(outputName, inputName));
        if (device == nullptr)
            return nullptr;
        auto timed = std::make_unique<TimedJackDevice>(std::move(device));
        createdDevice = timed.get();
        return timed.release(); // owned by the device manager
    }

private:
    std::unique_ptr<juce::AudioIODeviceType> jack;
    TimedJackDevice*& createdDevice;
};

} // namespace lumbrel
