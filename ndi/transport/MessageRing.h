#pragma once

// A bounded ring of variable-size messages between exactly one producer thread and one
// consumer thread, without locks and without allocation after construction.
//
// The producer reserves room for a message, writes it in place and commits it; the
// consumer peeks at the oldest message, uses it in place and releases it. A message is
// stored whole and contiguous: when it does not fit before the end of the storage, a wrap
// marker sends both sides back to the start.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace lumbrel
{

class MessageRing
{
public:
    explicit MessageRing(size_t capacityBytes) : storage(capacityBytes) {}

    MessageRing(const MessageRing&) = delete;
    MessageRing& operator=(const MessageRing&) = delete;

    size_t capacity() const { return storage.size(); }

    /// Producer: room for size bytes, or nullptr when the ring is too full. Follow a
    /// non-null result with commit(size).
    uint8_t* reserve(size_t size)
    {
        const size_t need = sizeof(uint32_t) + size;
        const size_t write = writePos.load(std::memory_order_relaxed);
        const size_t read = readPos.load(std::memory_order_acquire);
        if (write >= read)
        {
            // Free: [write, end) and [0, read - 1).
            if (storage.size() - write >= need + sizeof(uint32_t))
                return storage.data() + write + sizeof(uint32_t);
            if (read > need) // wrap: mark the end, write at the start
            {
                if (storage.size() - write >= sizeof(uint32_t))
                    putSize(write, wrapMarker);
                wrapped = true;
                return storage.data() + sizeof(uint32_t);
            }
            return nullptr;
        }
        // Free: [write, read - 1).
        if (read - write > need)
            return storage.data() + write + sizeof(uint32_t);
        return nullptr;
    }

    /// Producer: publishes the message written into the last reservation.
    void commit(size_t size)
    {
        size_t write = writePos.load(std::memory_order_relaxed);
        if (wrapped)
        {
            write = 0;
            wrapped = false;
        }
        putSize(write, static_cast<uint32_t>(size));
        writePos.store(write + sizeof(uint32_t) + size, std::memory_order_release);
    }

    /// Consumer: the oldest message, or nullptr when there is none.
    const uint8_t* peek(size_t& size)
    {
        size_t read = readPos.load(std::memory_order_relaxed);
        const size_t write = writePos.load(std::memory_order_acquire);
        if (read == write)
            return nullptr;
        if (storage.size() - read < sizeof(uint32_t) || getSize(read) == wrapMarker)
        {
            read = 0;
            readPos.store(0, std::memory_order_release);
            if (read == write)
                return nullptr;
        }
        size = getSize(read);
        return storage.data() + read + sizeof(uint32_t);
    }

    /// Consumer: drops the message peek() returned.
    void release(size_t size)
    {
        const size_t read = readPos.load(std::memory_order_relaxed);
        readPos.store(read + sizeof(uint32_t) + size, std::memory_order_release);
    }

private:
    static constexpr uint32_t wrapMarker = 0xffffffffu;

    void putSize(size_t at, uint32_t size) { std::memcpy(storage.data() + at, &size, 4); }
    uint32_t getSize(size_t at) const
    {
        uint32_t size = 0;
        std::memcpy(&size, storage.data() + at, 4);
        return size;
    }

    std::vector<uint8_t> storage;
    std::atomic<size_t> readPos{0};
    std::atomic<size_t> writePos{0};
    bool wrapped = false; // producer only: the last reservation is at the start
};

} // namespace lumbrel
