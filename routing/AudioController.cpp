#include "AudioController.h"

#include "NdiLib.h"
#include "RoutingLog.h"
#include "SoftwareClockDevice.h"

#include <algorithm>

Q_LOGGING_CATEGORY(lcRouting, "lumbrel.routing", QtWarningMsg)

AudioController::AudioController(Listener& controllerListener) : listener(controllerListener)
{
    NDIlib_initialize();
    addAudioCallback(this);
    openDevice();

    if (auto* device = getCurrentAudioDevice())
        qCDebug(lcRouting) << "audio device:" << device->getTypeName().toRawUTF8()
                           << device->getName().toRawUTF8() << deviceSampleRate << "Hz"
                           << deviceBufferSize << "samples";
    else
        qCDebug(lcRouting) << "no audio device opened";
}

AudioController::~AudioController()
{
    // No routing cycle runs once the device is closed.
    closeAudioDevice();
    removeAudioCallback(this);
    NDIlib_destroy();
    qCDebug(lcRouting) << "routing controller stopped";
}

void AudioController::createAudioDeviceTypes(juce::OwnedArray<juce::AudioIODeviceType>& types)
{
    juce::AudioDeviceManager::createAudioDeviceTypes(types);
    types.add(std::make_unique<SoftwareClockDeviceType>().release());
}

void AudioController::openDevice()
{
    juce::AudioDeviceManager::AudioDeviceSetup setup;
    setup.outputDeviceName = {};
    setup.inputDeviceName = {};
    setup.sampleRate = requestedSampleRate;
    setup.bufferSize = requestedBufferSize;
    setup.useDefaultInputChannels = true;
    setup.useDefaultOutputChannels = true;

    initialise(requestedInputChannels, requestedOutputChannels, nullptr, true, {}, &setup);

    if (getCurrentAudioDevice() == nullptr)
        openFirstWorkingDevice(setup);
}

void AudioController::openFirstWorkingDevice(const AudioDeviceSetup& preferred)
{
    // The library tried only the first type that lists devices. Try the others in order
    // (the software clock comes last and always opens). The callback is registered again
    // only once a device runs, so that the start sequence runs once, on that device.
    removeAudioCallback(this);

    juce::StringArray typeNames;
    for (auto* type : getAvailableDeviceTypes())
    {
        qCDebug(lcRouting) << "device type" << type->getTypeName().toRawUTF8() << "outputs"
                           << type->getDeviceNames(false).joinIntoString(", ").toRawUTF8()
                           << "inputs"
                           << type->getDeviceNames(true).joinIntoString(", ").toRawUTF8();
        if (!type->getDeviceNames(false).isEmpty() || !type->getDeviceNames(true).isEmpty())
            typeNames.add(type->getTypeName());
    }

    for (const auto& typeName : typeNames)
    {
        if (typeName == getCurrentAudioDeviceType())
            continue; // already tried by initialise()

        setCurrentAudioDeviceType(typeName, false);
        if (getCurrentAudioDevice() == nullptr)
            continue;

        auto setup = getAudioDeviceSetup();
        setup.sampleRate = preferred.sampleRate;
        setup.bufferSize = preferred.bufferSize;
        setAudioDeviceSetup(setup, false);
        if (getCurrentAudioDevice() != nullptr)
            break;
    }

    addAudioCallback(this);
}

void AudioController::audioDeviceAboutToStart(juce::AudioIODevice* device)
{
    deviceSampleRate = static_cast<int32_t>(device->getCurrentSampleRate());
    deviceBufferSize = device->getCurrentBufferSizeSamples();
}

void AudioController::audioDeviceStopped() {}

void AudioController::audioDeviceIOCallbackWithContext(const float* const*, int,
                                                       float* const* outputChannelData,
                                                       int numOutputChannels, int numSamples,
                                                       const juce::AudioIODeviceCallbackContext&)
{
    // The device is only a clock: its outputs carry silence.
    for (int channel = 0; channel < numOutputChannels; ++channel)
        if (outputChannelData[channel] != nullptr)
            std::fill_n(outputChannelData[channel], numSamples, 0.0f);

    cycleCount.fetch_add(1, std::memory_order_relaxed);
}
