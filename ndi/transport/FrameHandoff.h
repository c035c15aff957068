#pragma once

// The way of one sender's audio messages from the sending thread (the routing cycle) to
// the network thread: a MessageRing that holds a given time of the sender's audio, sized by
// the network thread for the frames the sender really sends.
//
// The sending thread tells, with each message, its size and the time of audio it carries;
// the network thread builds a ring of the size that asks for (and a new one when the frames
// change their shape) and offers it. The sending thread takes the offered ring up before
// its next message, and the network thread reads the old ring empty before it reads the
// new one and releases the old. So neither side waits, and the sending thread never
// allocates or frees: until a ring is offered, and when one is full, a message is refused
// (the caller drops the frame). Memory is taken only once the network thread asks for it,
// that is when the sender has receivers.
//
// Threads: reserve() and commit() on the sending thread only; peek(), release(), resize()
// and capacity() on the network thread only. Owned by its sender.

#include "ndi/transport/MessageRing.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace lumbrel
{

class FrameHandoff
{
public:
    /// Rings hold this much audio (at least four messages of the last size).
    explicit FrameHandoff(std::chrono::milliseconds audio);
    FrameHandoff(const FrameHandoff&) = delete;
    FrameHandoff& operator=(const FrameHandoff&) = delete;

    /// Sending thread: tells the shape of the sender's messages (bytes, and microseconds of
    /// audio each). Cheap; call it for every frame, whether it is then sent or not.
    void noteShape(size_t messageBytes, uint32_t audioMicroseconds);
    /// Sending thread: room for a message, or nullptr (no ring yet, or it is full).
    uint8_t* reserve(size_t size);
    /// Sending thread: publishes the message written into the last reservation.
    void commit(size_t size);

    /// Network thread: builds and offers a ring when the shape asks for another size (or
    /// none exists yet). Call it whenever the sender has receivers.
    void resize();
    /// Network thread: the oldest message, or nullptr.
    const uint8_t* peek(size_t& size);
    /// Network thread: drops the message peek() returned.
    void release(size_t size);
    /// Network thread: bytes of the ring the sending thread writes into (0: none yet).
    size_t capacity() const;

private:
    size_t wantedCapacity() const;

    const std::chrono::milliseconds audio;
    // Shape of the last message: sending thread -> network thread.
    std::atomic<uint32_t> shapeBytes{0};
    std::atomic<uint32_t> shapeMicroseconds{0};
    // A ring offered by the network thread, until the sending thread takes it.
    std::atomic<MessageRing*> offered{nullptr};

    // Sending thread.
    MessageRing* writing = nullptr;

    // Network thread: the ring it reads, and the one it offered (taken or not).
    std::unique_ptr<MessageRing> reading;
    std::unique_ptr<MessageRing> next;
};

} // namespace lumbrel
