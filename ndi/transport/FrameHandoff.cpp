#include "ndi/transport/FrameHandoff.h"

#include <algorithm>

namespace lumbrel
{
namespace
{

/// A ring for a sender whose frames are not known yet: a few frames of a usual shape.
constexpr size_t unknownShapeCapacity = 256u << 10;
constexpr size_t ringOverheadPerMessage = 2 * sizeof(uint32_t); // its size, a wrap marker

} // namespace

FrameHandoff::FrameHandoff(std::chrono::milliseconds audioTime) : audio(audioTime) {}

void FrameHandoff::noteShape(size_t messageBytes, uint32_t audioMicroseconds)
{
    const auto bytes = static_cast<uint32_t>(messageBytes);
    if (shapeBytes.load(std::memory_order_relaxed) != bytes)
        shapeBytes.store(bytes, std::memory_order_relaxed);
    if (shapeMicroseconds.load(std::memory_order_relaxed) != audioMicroseconds)
        shapeMicroseconds.store(audioMicroseconds, std::memory_order_relaxed);
}

uint8_t* FrameHandoff::reserve(size_t size)
{
    // Taking the offer is the sending thread's promise that the old ring gets nothing more.
    if (offered.load(std::memory_order_relaxed) != nullptr)
        if (auto* fresh = offered.exchange(nullptr, std::memory_order_acq_rel))
            writing = fresh;
    return writing != nullptr ? writing->reserve(size) : nullptr;
}

void FrameHandoff::commit(size_t size)
{
    writing->commit(size);
}

size_t FrameHandoff::wantedCapacity() const
{
    const auto bytes = static_cast<size_t>(shapeBytes.load(std::memory_order_relaxed));
    const auto microseconds = shapeMicroseconds.load(std::memory_order_relaxed);
    if (bytes == 0 || microseconds == 0)
        return unknownShapeCapacity;
    const size_t perMessage = bytes + ringOverheadPerMessage;
    const auto messages = static_cast<size_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(audio).count() / microseconds + 1);
    // A message that does not fit before the end of the ring wastes that end: room for
    // four more whatever the time.
    return perMessage * (std::max<size_t>(messages, 4) + 4);
}

void FrameHandoff::resize()
{
    if (next != nullptr)
        return; // the last ring offered is not read yet
    const size_t wanted = wantedCapacity();
    const size_t current = reading != nullptr ? reading->capacity() : 0;
    if (current >= wanted && current <= 4 * wanted)
        return;
    next = std::make_unique<MessageRing>(wanted);
    offered.store(next.get(), std::memory_order_release);
}

const uint8_t* FrameHandoff::peek(size_t& size)
{
    for (;;)
    {
        // Asked before the old ring is read: once the offer is taken, everything the
        // sending thread wrote into the old ring is visible, and the old ring is read to its
        // end before the new one.
        const bool taken = next != nullptr && offered.load(std::memory_order_acquire) == nullptr;
        if (reading != nullptr)
            if (const auto* message = reading->peek(size))
                return message;
        if (!taken)
            return nullptr;
        reading = std::move(next);
    }
}

void FrameHandoff::release(size_t size)
{
    reading->release(size);
}

size_t FrameHandoff::capacity() const
{
    if (next != nullptr)
        return next->capacity();
    return reading != nullptr ? reading->capacity() : 0;
}

} // namespace lumbrel
