#include "routing/AudioController.h"

#include "model/RoutingLimits.h"
#include "ndi/NdiLib.h"
#include "routing/RoutingLog.h"
#include "routing/RoutingThread.h"
#include "routing/SoftwareClockDevice.h"

#include <QFile>

#include <algorithm>

namespace lumbrel
{

Q_LOGGING_CATEGORY(lcRouting, "lumbrel.routing", QtWarningMsg)

AudioController::AudioController(Listener& controllerListener,
                                 std::unique_ptr<juce::AudioIODeviceType> onlyDeviceType)
    : sourceUseCounts(std::make_unique<SourceUseCounts>()), listener(controllerListener),
      testDeviceType(std::move(onlyDeviceType)),
      lastPostedUseCounts(std::make_unique<SourceUseCounts>())
{
    // Room for the tables to grow without rehashing (which would allocate) while events
    // are applied on the audio thread. addSender keeps the senders within maxSenders; the
    // source tables get more room from discovery when they need it (SourceStorage).
    senderMappings.reserve(maxSenders);
    senderOutputs.reserve(maxSenders);
    SourceStorage::reserve(initialSourceRoom, receivers, frameRings, capturedFlags, captureTasks);
    eventQueue.reserve(initialSourceRoom);
    retiredEvents.reserve(4 * initialSourceRoom);
    workerPool = std::make_unique<RoutingWorkerPool>(RoutingWorkerPool::defaultWorkerCount());
    housekeepingThread = std::thread([this] { runHousekeeping(); });

    NDIlib_initialize();
    addAudioCallback(this);
    openDevice();

    if (sourceFinder != nullptr)
        discoveryThread = std::thread([this] { runDiscovery(); });
    startDeviceWatch();

    if (auto* device = getCurrentAudioDevice())
        qCDebug(lcRouting) << "audio device:" << device->getTypeName().toRawUTF8()
                           << device->getName().toRawUTF8() << deviceSampleRate << "Hz"
                           << deviceBufferSize << "samples";
    else
        qCDebug(lcRouting) << "no audio device opened";
}

AudioController::~AudioController()
{
    // From here on only this thread changes the device.
    stopDeviceWatch();

    // The default file, whatever "Save Config As" chose since.
    if (const auto error = saveChannelMappings(defaultConfigPath()))
        qCDebug(lcRouting) << "the routing could not be saved:" << error->c_str();

    // Discovery first: it posts events and calls the listener.
    stopDiscovery();

    // No routing cycle runs once the device is closed.
    closeAudioDevice();
    removeAudioCallback(this);
    stopHousekeeping();
    workerPool.reset();

    // Every runtime instance goes before the runtime: the applied ones and those that
    // events still carry.
    for (auto& [name, output] : senderOutputs)
        output->destroySender();
    for (auto& event : eventQueue)
        if (!event->senderOutput.empty())
            event->senderOutput.mapped()->destroySender();
    destroyReceivers();
    sourceFinder.reset();
    NDIlib_destroy();
    qCDebug(lcRouting) << "routing controller stopped";
}

void AudioController::createAudioDeviceTypes(juce::OwnedArray<juce::AudioIODeviceType>& types)
{
    if (testDeviceType != nullptr)
    {
        types.add(testDeviceType.release());
        return;
    }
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
    noteDeviceStarted(*device);

    // The routing is set up at the first start only. A restart (the library may restart
    // the device) keeps the senders and connections as they are.
    const bool firstStart = sendSide == nullptr;
    if (firstStart)
    {
        const auto path = defaultConfigPath();
        setCurrentConfigPath(path);
        bool loaded = false;
        if (channelMappingsFileExists())
        {
            const auto error = loadChannelMappings(path);
            loaded = !error.has_value();
            if (!loaded)
            {
                // Keep the user's file: the routing saved at exit would replace it.
                const auto keep = QString::fromStdString(path + ".rejected");
                QFile::remove(keep);
                QFile::copy(QString::fromStdString(path), keep);
                qCWarning(lcRouting).noquote()
                    << "the default mapping file was rejected:" << QString::fromStdString(*error);
            }
        }
        if (!loaded)
        {
            addSender("LUMB Sender 1", 4);
            addSender("LUMB Sender 2", 2);
            addSender("LUMB Sender 3", 6);
        }
    }
    applyPendingEvents(ApplyMode::blocking);

    auto newReceiveSide = std::make_unique<NDIRx>(receivers, sourceUseCounts, captureTasks,
                                                  ringIndex, deviceSampleRate, deviceBufferSize);
    auto newSendSide = std::make_unique<NDITx>(senderOutputs, frameRings, capturedFlags,
                                               senderMappings, ringIndex);
    if (sourceFinder == nullptr)
    {
        sourceFinder = std::make_unique<NDISourceFinder>([this] { return ownSenderNames(); });
        sourceFinder->setListener(this);
    }

    // No cycle runs while the device starts; the lock keeps out the threads that mark
    // the sides ready. After a restart the sides carry on as ready as they were.
    newSendSide->setLevelMetering(levelMetering());
    const EventLock lock(eventMutex);
    if (receiveSide != nullptr && receiveSide->isReady())
        newReceiveSide->setReady();
    if (sendSide != nullptr && sendSide->isReady())
        newSendSide->setReady();
    receiveSide = std::move(newReceiveSide);
    sendSide = std::move(newSendSide);
    workerSchedulingDue.store(true, std::memory_order_release);
}

void AudioController::audioDeviceIOCallbackWithContext(const float* const*, int,
                                                       float* const* outputChannelData,
                                                       int numOutputChannels, int numSamples,
                                                       const juce::AudioIODeviceCallbackContext&)
{
    const RoutingThreadScope routingWork;

    // The first cycle on a newly started device: the workers take this thread's priority.
    if (workerSchedulingDue.exchange(false, std::memory_order_acq_rel))
        workerPool->adoptCallerScheduling();

    // The device is only a clock: its outputs carry silence.
    for (int channel = 0; channel < numOutputChannels; ++channel)
        if (outputChannelData[channel] != nullptr)
            std::fill_n(outputChannelData[channel], numSamples, 0.0f);

    if (receiveSide != nullptr && sendSide != nullptr)
    {
        // The send side and the capture tasks run in parallel; the tables and ringIndex
        // stay as they are until all have finished.
        const size_t captureJobs = receiveSide->beginCycle();
        CycleJobs jobs{*this};
        workerPool->run(1 + captureJobs, jobs);
        receiveSide->endCycle();
        releaseSentSlot();
        if (receiveSide->takeChannelCountChanges())
        {
            channelCountsDue.store(true, std::memory_order_release);
            wakeHousekeeping();
        }
    }
    applyPendingEvents(ApplyMode::routingCycle);
    ringIndex = (ringIndex + 1) % frameRingSize;

    cycleCount.fetch_add(1, std::memory_order_relaxed);
}

void AudioController::CycleJobs::operator()(size_t job)
{
    if (job == 0)
        controller.sendSide->process();
    else
        controller.receiveSide->captureTask(job - 1);
}

void AudioController::releaseSentSlot()
{
    // The slot just sent is released: its audio has left on the senders.
    const auto slot = static_cast<size_t>(ringIndex);
    for (auto& receiver : receivers)
    {
        if (!receiver->active || receiver->capturedSlots == nullptr ||
            !(*receiver->capturedSlots)[slot])
            continue;
        NDIlib_framesync_free_audio(receiver->instances.frameSync, &receiver->ring->frames[slot]);
        (*receiver->capturedSlots)[slot] = false;
    }
}

} // namespace lumbrel
