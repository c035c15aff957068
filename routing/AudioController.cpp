// The controller's life and the device start sequence: construction and destruction on
// the GUI thread, and audioDeviceAboutToStart on the thread that starts a device (the GUI
// thread inside construction, the device watch's after a loss). Everything here may block.

#include "routing/AudioController.h"

#include "model/RoutingLimits.h"
#include "ndi/NdiLib.h"
#include "routing/RoutingLog.h"
#include "routing/SoftwareClockDevice.h"

#include <chrono>
#include <thread>

namespace lumbrel
{

Q_LOGGING_CATEGORY(lcRouting, "lumbrel.routing", QtWarningMsg)

AudioController::AudioController(Listener& controllerListener,
                                 std::unique_ptr<juce::AudioIODeviceType> onlyDeviceType)
    : sourceUseCounts(std::make_unique<SourceUseCounts>()), listener(controllerListener),
      testDeviceType(std::move(onlyDeviceType)),
      lastPostedUseCounts(std::make_unique<SourceUseCounts>()),
      defaultFileSaver(
          defaultConfigPath(),
          [this]
          {
              waitForPendingEvents();
              return senderTableSnapshot();
          },
          [this](const std::string& reason) { listener.defaultFileWriteFailed(reason); })
{
    // Room for the tables to grow without rehashing (which would allocate) while events
    // are applied on the audio thread. addSender keeps the senders within maxSenders; the
    // source tables get more room from discovery when they need it (SourceStorage).
    senderMappings.reserve(maxSenders);
    senderOutputs.reserve(maxSenders);
    SourceStorage::reserve(initialSourceRoom, receivers, frameRings, capturedFlags, captureTasks);
    eventQueue.reserve(initialSourceRoom);
    housekeepingTasks.retiredEvents.reserve(4 * initialSourceRoom);
    workerPool = std::make_unique<RoutingWorkerPool>(RoutingWorkerPool::defaultWorkerCount());
    housekeeping.start();

    NDIlib_initialize();
    addAudioCallback(this);
    openDevice();

    if (sourceFinder != nullptr)
        discoveryThread = std::thread([this] { runDiscovery(); });
    deviceWatch.start();

    if (auto* device = getCurrentAudioDevice())
        qCDebug(lcRouting) << "audio device:" << device->getTypeName().toRawUTF8()
                           << device->getName().toRawUTF8() << deviceSampleRate << "Hz"
                           << deviceBufferSize << "samples";
    else
        qCDebug(lcRouting) << "no audio device opened";
    qCDebug(lcRouting) << "first routing:" << StartupRouting::describe(startupRouting.origin());
}

AudioController::~AudioController()
{
    // From here on only this thread changes the device.
    deviceWatch.stop();

    // The default file, whatever "Save Config As" chose since. Its automatic writes end
    // first.
    if (const auto error = defaultFileSaver.saveAtExit())
        qCDebug(lcRouting) << "the routing could not be saved:" << error->c_str();

    // Discovery first: it posts events and calls the listener.
    stopDiscovery();

    // No routing cycle runs once the device is closed.
    closeAudioDevice();
    removeAudioCallback(this);
    housekeeping.stop();
    workerPool.reset();

    // Every runtime instance goes before the runtime: the applied ones, those that events
    // still carry, and those that applied events left behind.
    for (auto& [name, output] : senderOutputs)
        output->destroySender();
    for (auto& receiver : receivers)
    {
        releaseCapturedFrames(*receiver);
        receiver->instances.destroy();
    }
    Housekeeping::release(eventQueue);
    Housekeeping::release(housekeepingTasks.retiredEvents);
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
    deviceWatch.deviceStarted(*device);

    // The routing is set up at the first start only. A restart (the library may restart
    // the device) keeps the senders and connections as they are.
    const bool firstStart = sendSide == nullptr;
    if (firstStart)
        startupRouting.choose();
    applyAllPendingEvents();
    // From here on the default file follows the routing. Not sooner: until the first
    // routing is applied, a write could replace the file with less than it holds.
    if (firstStart && startupRouting.defaultFileMayBeWritten())
        defaultFileSaver.start();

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

void AudioController::audioDeviceStopped()
{
    deviceWatch.deviceStopped();
}

void AudioController::applyAllPendingEvents()
{
    // No cycle runs yet, so the drain is done here; a load stops it for its pause, which
    // housekeeping waits out (and creates the loaded senders) before the drain goes on.
    while (pendingEventCount() > 0)
    {
        applyPendingEvents();
        if (pendingEventCount() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void AudioController::runDiscovery()
{
    sourceFinder->discoveryLoop(discoveryRunning);
}

void AudioController::stopDiscovery()
{
    discoveryRunning.stop();
    if (discoveryThread.joinable())
        discoveryThread.join();
}

} // namespace lumbrel
