#pragma once

// A lock-free ring between exactly one producer thread and exactly one consumer thread.
//
// The producer owns the write index, the consumer owns the read index; each publishes its
// index with a release store and reads the other's with an acquire load, so whatever the
// producer wrote before committing is visible to the consumer once it sees the new write
// index, and a slot the consumer committed as read is free for the producer. Neither side
// ever blocks or allocates: the storage is allocated once, at construction.
//
// Bulk access is by regions: a region is at most two contiguous spans (the second one when
// the range wraps around the end of the storage).
//
// Thread rules: writable(), writeRegion(), commitWrite() and tryPush() only on the producer
// thread; readable(), readRegion(), commitRead() and tryPop() only on the consumer thread.
// capacity() anywhere.

#include <atomic>
#include <cstddef>
#include <memory>

namespace lumbrel
{

template <typename T> class SpscRing
{
public:
    struct Span
    {
        T* data = nullptr;
        size_t size = 0;
    };
    struct Region
    {
        Span first;
        Span second;
    };

    /// Holds exactly capacity elements (at least 1), so that a ring of interleaved frames
    /// holds whole frames and no frame is split at the wrap.
    explicit SpscRing(size_t capacity) : size(capacity > 0 ? capacity : 1), storage(new T[size]())
    {
    }
    SpscRing(const SpscRing&) = delete;
    SpscRing& operator=(const SpscRing&) = delete;

    size_t capacity() const { return size; }

    // Producer side.

    /// Elements that can be written now.
    size_t writable() const
    {
        const size_t read = readIndex.load(std::memory_order_acquire);
        return size - (writeIndex.load(std::memory_order_relaxed) - read);
    }

    /// The next count free slots (count <= writable()); fill them, then commitWrite(count).
    Region writeRegion(size_t count)
    {
        return regionAt(writeIndex.load(std::memory_order_relaxed), count);
    }

    void commitWrite(size_t count)
    {
        writeIndex.store(writeIndex.load(std::memory_order_relaxed) + count,
                         std::memory_order_release);
    }

    bool tryPush(const T& value)
    {
        if (writable() == 0)
            return false;
        *writeRegion(1).first.data = value;
        commitWrite(1);
        return true;
    }

    // Consumer side.

    /// Elements that can be read now.
    size_t readable() const
    {
        const size_t write = writeIndex.load(std::memory_order_acquire);
        return write - readIndex.load(std::memory_order_relaxed);
    }

    /// count elements starting offset elements after the oldest unread one
    /// (offset + count <= readable()). Reading does not consume: commitRead() does.
    Region readRegion(size_t offset, size_t count) const
    {
        return regionAt(readIndex.load(std::memory_order_relaxed) + offset, count);
    }

    void commitRead(size_t count)
    {
        readIndex.store(readIndex.load(std::memory_order_relaxed) + count,
                        std::memory_order_release);
    }

    bool tryPop(T& value)
    {
        if (readable() == 0)
            return false;
        value = *readRegion(0, 1).first.data;
        commitRead(1);
        return true;
    }

private:
    Region regionAt(size_t index, size_t count) const
    {
        // The indices only grow; they would wrap after 2^64 elements.
        const size_t start = index % size;
        const size_t firstSize = count < size - start ? count : size - start;
        return {{storage.get() + start, firstSize}, {storage.get(), count - firstSize}};
    }

    const size_t size;
    std::unique_ptr<T[]> storage;
    // Each index on its own cache line: the two sides do not fight over one line.
    alignas(64) std::atomic<size_t> writeIndex{0};
    alignas(64) std::atomic<size_t> readIndex{0};
};

} // namespace lumbrel
