#pragma once

// The routing controller: the one object that holds Lumbrel's routing state and whose
// audio device clocks the routing.
//
// It is a juce::AudioDeviceManager that registers itself as its own device callback:
// construction initialises the network runtime and opens the device at 48000 Hz and 512
// samples (2 inputs, 2 outputs); every device callback is one routing cycle. The device
// is used only as a clock: its input and output samples are not touched.
//
// The device types are the audio library's defaults followed by Lumbrel's software
// clock, which is opened only when no other device type can open a device, so that
// routing runs on any machine.
//
// Owned by QMLWrapper. Constructed and destroyed on the GUI thread; the listener must
// outlive the controller and accept calls from any thread.

#include "SenderChannelMapping.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <cstdint>
#include <string>

class AudioController : public juce::AudioDeviceManager, public juce::AudioIODeviceCallback
{
public:
    /// Receives the controller's notifications. Calls may come from any thread.
    class Listener
    {
    public:
        /// The sender table changed as a whole (after a mapping-file load).
        virtual void sendersChanged(const SenderMappingsSnapshot& senders) = 0;
        /// A new or returning source; channelCount is 0 until audio from it was seen.
        virtual void sourceAdded(const std::string& sourceName, int32_t channelCount) = 0;
        virtual void sourceRemoved(const std::string& sourceName) = 0;
        virtual void sourceChannelCountChanged(const std::string& sourceName,
                                               int32_t channelCount) = 0;

    protected:
        ~Listener() = default;
    };

    static constexpr double requestedSampleRate = 48000.0;
    static constexpr int requestedBufferSize = 512;
    static constexpr int requestedInputChannels = 2;
    static constexpr int requestedOutputChannels = 2;

    /// GUI thread. Opens the audio device; the listener must outlive the controller.
    explicit AudioController(Listener& listener);

    /// GUI thread. Closes the device, then releases the runtime's objects and the runtime.
    ~AudioController() override;

    AudioController(const AudioController&) = delete;
    AudioController& operator=(const AudioController&) = delete;

    /// Device thread: one routing cycle.
    void
    audioDeviceIOCallbackWithContext(const float* const* inputChannelData, int numInputChannels,
                                     float* const* outputChannelData, int numOutputChannels,
                                     int numSamples,
                                     const juce::AudioIODeviceCallbackContext& context) override;

    /// The thread that starts the device (the GUI thread inside construction).
    void audioDeviceAboutToStart(juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;

    /// Any thread: routing cycles completed since construction.
    uint64_t completedCycles() const { return cycleCount.load(std::memory_order_relaxed); }

    /// The rate and buffer size the routing runs at, set at device start.
    int32_t sampleRate() const { return deviceSampleRate; }
    int32_t bufferSize() const { return deviceBufferSize; }

protected:
    /// The library's default device types, then the software clock.
    void createAudioDeviceTypes(juce::OwnedArray<juce::AudioIODeviceType>& types) override;

private:
    void openDevice();
    void openFirstWorkingDevice(const juce::AudioDeviceManager::AudioDeviceSetup& preferred);

    int32_t deviceBufferSize = 0;
    int32_t deviceSampleRate = 0;
    Listener& listener;
    std::atomic<uint64_t> cycleCount{0};
};
