/*
 * Runs the transport's one network thread and keeps the lists of open senders and feeds under a
 * mutex. Opening builds the object, appends it under the lock and wakes the thread so its sockets
 * join the next round. Closing only removes it from the list. Each round copies both lists under
 * the lock, then, without the lock, gathers every socket to wait on, waits, and serves each sender
 * and feed with one shared time.
 */
#include "ndi/transport/AudioTransport.h"

#include <algorithm>

namespace lumbrel
{

AudioTransport::AudioTransport()
{
    // The thread starts in the constructor body, after every member is initialized, so run() finds
    // the mutex, poller and waker ready.
    thread = std::thread([this] { run(); });
}

AudioTransport::~AudioTransport()
{
    // Clearing running and then waking ends the current wait at once instead of after up to 100
    // ms, so join() returns after at most the round in progress.
    running.store(false);
    wake();
    if (thread.joinable())
        thread.join();
}

std::shared_ptr<AudioSender> AudioTransport::openSender(const std::string& fullName,
                                                        const TransportLimits& limits)
{
    auto sender = std::make_shared<AudioSender>(fullName, limits);
    {
        const std::lock_guard lock(mutex);
        senders.push_back(sender);
    }
    wake();
    return sender;
}

std::shared_ptr<AudioFeed> AudioTransport::openFeed(const std::string& fullName,
                                                    std::shared_ptr<SourceHub> hub,
                                                    AudioFeed::Resolver resolver)
{
    auto feed = std::make_shared<AudioFeed>(fullName, std::move(hub), std::move(resolver));
    {
        const std::lock_guard lock(mutex);
        feeds.push_back(feed);
    }
    wake();
    return feed;
}

void AudioTransport::close(const std::shared_ptr<AudioSender>& sender)
{
    const std::lock_guard lock(mutex);
    // Erase-remove compares the pointers; a sender not in the list leaves it unchanged. The
    // thread's copy from the current round keeps the object alive until that round ends.
    senders.erase(std::remove(senders.begin(), senders.end(), sender), senders.end());
}

void AudioTransport::close(const std::shared_ptr<AudioFeed>& feed)
{
    const std::lock_guard lock(mutex);
    feeds.erase(std::remove(feeds.begin(), feeds.end(), feed), feeds.end());
}

std::vector<SenderConnectionStats> AudioTransport::senderStats()
{
    const std::lock_guard lock(mutex);
    std::vector<SenderConnectionStats> stats;
    stats.reserve(senders.size());
    for (const auto& sender : senders)
        stats.push_back(sender->stats());
    return stats;
}

std::vector<ReceiverConnectionStats> AudioTransport::feedStats()
{
    const std::lock_guard lock(mutex);
    std::vector<ReceiverConnectionStats> stats;
    stats.reserve(feeds.size());
    for (const auto& feed : feeds)
        stats.push_back(feed->connectionStats());
    return stats;
}

void AudioTransport::wake()
{
    // Only the first caller since the thread last cleared the flag writes to the waker; a second
    // send() in the same round returns here without a system call.
    if (wakePending.exchange(true, std::memory_order_acq_rel))
        return;
    waker.wake();
}

void AudioTransport::run()
{
    while (running.load())
    {
        std::vector<std::shared_ptr<AudioSender>> activeSenders;
        std::vector<std::shared_ptr<AudioFeed>> activeFeeds;
        {
            const std::lock_guard lock(mutex);
            // The copies let watch() and serve() run without the mutex, so opening, closing and
            // stats calls never wait on a round.
            activeSenders = senders;
            activeFeeds = feeds;
        }

        poller.clear();
        poller.add(waker.handle(), true, false);
        for (const auto& sender : activeSenders)
            sender->watch(poller);
        for (const auto& feed : activeFeeds)
            feed->watch(poller);
        poller.wait(100);

        waker.drain();
        // The flag is cleared only after the waker is drained, so a wake that comes later writes
        // to the waker again and ends the next wait.
        wakePending.store(false, std::memory_order_release);

        // One time for the whole round: every sender and feed judges its timeouts against the same
        // instant.
        const auto now = std::chrono::steady_clock::now();
        for (const auto& sender : activeSenders)
            sender->serve(now);
        for (const auto& feed : activeFeeds)
            feed->serve(now);
    }
}

} // namespace lumbrel
