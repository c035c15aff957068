#pragma once

// The audio messages of one sender that some receiver has yet to take, shared by all its
// receivers: each message is stored once, and each receiver keeps only its place in the
// backlog (the index of the next message it takes) and the message it is writing out. So
// what a sender holds for its receivers is bounded by time of its own audio, however many
// receivers it has and whatever they do: the backlog keeps a message only while a receiver
// still needs it, and never more than the time given to trim().
//
// Messages are indexed from 0 in the order they were appended; a receiver whose next index
// fell below begin() lost the messages in between.
//
// Threads: the network thread only. Owned by its sender.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace lumbrel
{

/// One whole message on the wire, shared by the receivers that write it out.
struct WireMessage
{
    std::vector<uint8_t> bytes;
    double audioSeconds = 0.0; ///< 0 for a message without audio
};

class SenderBacklog
{
public:
    uint64_t begin() const { return first; }
    uint64_t end() const { return first + messages.size(); }
    /// Index begin() to end() - 1.
    const std::shared_ptr<const WireMessage>& at(uint64_t index) const
    {
        return messages[static_cast<size_t>(index - first)];
    }

    void append(std::shared_ptr<const WireMessage> message)
    {
        audioSeconds += message->audioSeconds;
        bytes += message->bytes.size();
        messages.push_back(std::move(message));
    }

    /// Lets go of the messages before oldestNeeded, and of the oldest while the rest hold
    /// more than maxAudioSeconds of audio.
    void trim(uint64_t oldestNeeded, double maxAudioSeconds)
    {
        while (!messages.empty() && (first < oldestNeeded || audioSeconds > maxAudioSeconds))
        {
            audioSeconds -= messages.front()->audioSeconds;
            bytes -= messages.front()->bytes.size();
            messages.pop_front();
            ++first;
        }
        if (messages.empty())
            audioSeconds = 0.0; // no rounding left over
    }

    /// Bytes of the messages held.
    size_t heldBytes() const { return bytes; }
    double heldAudioSeconds() const { return audioSeconds; }

private:
    std::deque<std::shared_ptr<const WireMessage>> messages;
    uint64_t first = 0;
    double audioSeconds = 0.0;
    size_t bytes = 0;
};

} // namespace lumbrel
