// The controller's operations: those of the page, the mapping file, and the readings for
// the page and the tests. GUI thread (the readings from any thread): everything slow
// (building senders, reading and writing files) happens here, before an event is posted;
// eventMutex is held only to read the tables and to post.

#include "model/RoutingLimits.h"
#include "ndi/LocalDirectory.h"
#include "persistence/MappingFile.h"
#include "routing/AudioController.h"

#include <QCoreApplication>
#include <QFile>
#include <QStandardPaths>

#include <chrono>
#include <thread>

namespace lumbrel
{

void AudioController::postEvent(std::unique_ptr<RoutingEvent> event, const EventLock&)
{
    eventQueue.push_back(std::move(event));
    // One drain may retire every queued event: the list it hands them to housekeeping in
    // grows here, on the posting thread, never on the audio thread.
    auto& retired = housekeepingTasks.retiredEvents;
    const auto retirable = retired.size() + eventQueue.size();
    if (retired.capacity() < retirable)
        retired.reserve(2 * retirable);
}

SourceUseCounts AudioController::latestUseCounts(const EventLock&) const
{
    return *lastPostedUseCounts;
}

std::unique_ptr<RoutingEvent> AudioController::makeUseCountsEvent(SourceUseCounts counts,
                                                                  const EventLock&)
{
    // Every later replacement starts from this one, so that two operations posted within
    // one cycle both count.
    *lastPostedUseCounts = counts;
    return std::make_unique<RoutingEvent>(
        ReplaceSourceUseCountsEvent{std::make_unique<SourceUseCounts>(std::move(counts))});
}

std::unique_ptr<RoutingEvent> AudioController::makeAddSenderEvent(const std::string& senderName,
                                                                  SenderChannelMappings mappings,
                                                                  bool createNow)
{
    AddSenderEvent change;
    change.addedSenderName = senderName;
    change.senderCreated = createNow;

    auto output =
        std::make_unique<SenderOutput>(senderName, static_cast<int>(mappings.size()),
                                       deviceSampleRate, deviceBufferSize, &liveSenderNames);
    if (createNow)
        output->createSender();

    // Table nodes built here, so that applying the event allocates nothing.
    SenderOutputTable outputs;
    outputs.emplace(senderName, std::move(output));
    change.senderOutput = outputs.extract(outputs.begin());
    SenderMappingTable mappingTable;
    mappingTable.emplace(senderName, std::make_unique<SenderChannelMappings>(std::move(mappings)));
    change.channelMappings = mappingTable.extract(mappingTable.begin());
    return std::make_unique<RoutingEvent>(std::move(change));
}

bool AudioController::roomForSender(const std::string& senderName, const EventLock&) const
{
    // The senders as they will be once the queue is applied.
    std::unordered_set<std::string> names;
    names.reserve(senderMappings.size() + eventQueue.size());
    for (const auto& [name, mappings] : senderMappings)
        names.insert(name);
    for (const auto& event : eventQueue)
    {
        if (event->as<RemoveAllSendersEvent>() != nullptr)
            names.clear();
        else if (const auto* removed = event->as<RemoveSenderEvent>())
            names.erase(removed->removedSenderName);
        else if (const auto* added = event->as<AddSenderEvent>())
            names.insert(added->addedSenderName);
    }
    return names.count(senderName) != 0 || names.size() < maxSenders;
}

std::optional<std::string> AudioController::addSender(const std::string& senderName,
                                                      int32_t numChannels)
{
    if (auto refusal = newSenderRefusal(senderName, numChannels))
        return refusal;
    if (auto refusal = LocalDirectory::publishRefusal(senderName))
        return refusal;
    {
        const EventLock lock(eventMutex);
        if (!roomForSender(senderName, lock))
            return tooManySendersRefusal();
    }
    // The network sender is created before the lock is taken again: another thread may
    // have added senders meanwhile, so the room is checked once more.
    auto event = makeAddSenderEvent(senderName,
                                    SenderChannelMappings(static_cast<size_t>(numChannels)), true);
    const EventLock lock(eventMutex);
    if (!roomForSender(senderName, lock))
    {
        event->as<AddSenderEvent>()->senderOutput.mapped()->destroySender();
        return tooManySendersRefusal();
    }
    postEvent(std::move(event), lock);
    return std::nullopt;
}

void AudioController::removeSender(const std::string& senderName)
{
    auto event = std::make_unique<RoutingEvent>(RemoveSenderEvent{senderName, {}, {}});

    const EventLock lock(eventMutex);
    const auto sender = senderMappings.find(senderName);
    if (sender == senderMappings.end())
        return;
    auto counts = latestUseCounts(lock);
    for (const auto& mapping : *sender->second)
        if (mapping.sourceChannel != -1)
            --counts[mapping.sourceName];
    postEvent(std::move(event), lock);
    postEvent(makeUseCountsEvent(std::move(counts), lock), lock);
}

void AudioController::addConnection(const std::string& sourceName, int32_t sourceChannel,
                                    const std::string& senderName, int32_t senderChannel)
{
    auto event = std::make_unique<RoutingEvent>(
        SetChannelMappingEvent{sourceName, senderName, sourceChannel, senderChannel});

    const EventLock lock(eventMutex);
    auto counts = latestUseCounts(lock);
    if (const auto count = counts.find(sourceName); count != counts.end())
        ++count->second;
    postEvent(std::move(event), lock);
    postEvent(makeUseCountsEvent(std::move(counts), lock), lock);
}

void AudioController::removeConnection(const std::string& sourceName, const std::string& senderName,
                                       int32_t senderChannel)
{
    auto event =
        std::make_unique<RoutingEvent>(SetChannelMappingEvent{"", senderName, -1, senderChannel});

    const EventLock lock(eventMutex);
    auto counts = latestUseCounts(lock);
    if (const auto count = counts.find(sourceName); count != counts.end())
        --count->second;
    postEvent(std::move(event), lock);
    postEvent(makeUseCountsEvent(std::move(counts), lock), lock);
}

void AudioController::startSending()
{
    {
        const EventLock lock(eventMutex);
        auto& startsAt = housekeepingTasks.sendingStartsAt;
        if (!startsAt.has_value())
            startsAt = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    }
    housekeeping.wake();
}

void AudioController::publishSenders()
{
    auto event = std::make_unique<RoutingEvent>(PublishSendersEvent{});
    const EventLock lock(eventMutex);
    postEvent(std::move(event), lock);
}

std::string AudioController::defaultConfigPath()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Tervane"));
    QCoreApplication::setApplicationName(QStringLiteral("Lumbrel"));
    return (QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
            QStringLiteral("/sendersChannelMappings.lumbc"))
        .toStdString();
}

bool AudioController::channelMappingsFileExists()
{
    QFile file(QString::fromStdString(defaultConfigPath()));
    return file.open(QIODevice::ReadOnly);
}

std::string AudioController::getCurrentConfigPath()
{
    const EventLock lock(eventMutex);
    return currentConfigPath;
}

void AudioController::setCurrentConfigPath(const std::string& path)
{
    const EventLock lock(eventMutex);
    currentConfigPath = path;
}

SenderMappingsSnapshot AudioController::copySenderTable(const EventLock&) const
{
    SenderMappingsSnapshot snapshot;
    snapshot.reserve(senderMappings.size());
    for (const auto& [name, mappings] : senderMappings)
        snapshot.emplace_back(name, *mappings);
    return snapshot;
}

SenderMappingsSnapshot AudioController::senderTableSnapshot()
{
    const EventLock lock(eventMutex);
    return copySenderTable(lock);
}

SourceUseCounts AudioController::sourceUseCountsSnapshot()
{
    const EventLock lock(eventMutex);
    return *sourceUseCounts;
}

std::vector<std::pair<std::string, bool>> AudioController::senderOutputsSnapshot()
{
    const EventLock lock(eventMutex);
    std::vector<std::pair<std::string, bool>> outputs;
    for (const auto& [name, output] : senderOutputs)
        outputs.emplace_back(name, output->instance != nullptr);
    return outputs;
}

void AudioController::waitForPendingEvents()
{
    // Normally the next routing cycle applies them; a load's pause takes a second more. A
    // device that has stopped applies nothing, so the wait ends when cycles stop coming.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    auto lastCycle = completedCycles();
    auto lastProgress = Clock::now();
    while (pendingEventCount() > 0 && Clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (completedCycles() != lastCycle)
        {
            lastCycle = completedCycles();
            lastProgress = Clock::now();
        }
        else if (Clock::now() - lastProgress > std::chrono::milliseconds(500))
            break;
    }
}

std::optional<std::string> AudioController::saveChannelMappings(const std::string& path)
{
    // What the user did last is part of what is saved, even when it was posted a moment
    // ago and no cycle has applied it yet.
    waitForPendingEvents();
    const auto senders = senderTableSnapshot();
    // Onto the default file, between two of its automatic writes.
    if (path == defaultFileSaver.path())
        return defaultFileSaver.save(senders);
    return saveMappingFile(path, senders);
}

std::optional<std::string> AudioController::loadChannelMappings(const std::string& path)
{
    std::string error;
    const auto text = loadMappingFileText(path, error);
    if (!text)
        return error;
    const auto senders = readMappingFile(*text, error);
    if (!senders)
        return error;
    for (const auto& [senderName, mappings] : *senders)
        if (auto refusal = LocalDirectory::publishRefusal(senderName))
            return "the mapping file was not loaded: sender \"" + senderName + "\": " + *refusal;

    // Everything is built before anything is posted: a file is taken whole or not at all.
    std::vector<std::unique_ptr<RoutingEvent>> events;
    // Room for every sender the removal may take out (the table never holds more than
    // maxSenders), so that applying it allocates nothing.
    RemoveAllSendersEvent removeAll;
    removeAll.removedSenders.reserve(maxSenders);
    removeAll.removedMappings.reserve(maxSenders);
    events.push_back(std::make_unique<RoutingEvent>(std::move(removeAll)));
    SourceUseCounts fileCounts;
    for (const auto& [senderName, mappings] : *senders)
    {
        for (const auto& mapping : mappings)
            if (!mapping.sourceName.empty())
                ++fileCounts[mapping.sourceName];
        events.push_back(makeAddSenderEvent(senderName, mappings, false));
    }

    const EventLock lock(eventMutex);
    auto counts = latestUseCounts(lock);
    for (auto& [name, count] : counts)
        count = 0;
    for (const auto& [name, count] : fileCounts)
        counts[name] += count;
    events.push_back(makeUseCountsEvent(std::move(counts), lock));
    events.push_back(std::make_unique<RoutingEvent>(PublishSendersEvent{}));
    for (auto& event : events)
        postEvent(std::move(event), lock);
    return std::nullopt;
}

bool AudioController::isSending()
{
    const EventLock lock(eventMutex);
    return sendSide != nullptr && sendSide->isReady();
}

std::unordered_set<std::string> AudioController::ownSenderNames()
{
    std::unordered_set<std::string> names;
    // The network senders that exist, or did a moment ago.
    liveSenderNames.addTo(names);
    const EventLock lock(eventMutex);
    for (const auto& [name, mappings] : senderMappings)
        names.insert(name);
    // A sender being added is on the network before its event is applied.
    for (const auto& event : eventQueue)
        if (const auto* added = event->as<AddSenderEvent>())
            names.insert(added->addedSenderName);
    return names;
}

void AudioController::setLevelMetering(bool on)
{
    // The sides are replaced, and receivers renewed, only under the lock.
    const EventLock lock(eventMutex);
    levelMeters.switchTo(on, sendSide.get(), receivers);
}

AudioController::LevelReading AudioController::takeLevels()
{
    const EventLock lock(eventMutex);
    return LevelMeters::read(receivers, *sourceUseCounts, senderOutputs);
}

size_t AudioController::pendingEventCount()
{
    const EventLock lock(eventMutex);
    return eventQueue.size();
}

} // namespace lumbrel
