#include "routing/RoutingWorkerPool.h"

#include "routing/RoutingThread.h"

#include <algorithm>
#include <chrono>
#include <future>

#if defined(_WIN32)
#include <windows.h>

#include <avrt.h>
#else
#include <pthread.h>
#include <sched.h>
#endif

namespace lumbrel
{

namespace
{
#if defined(_WIN32)
/// The calling thread's membership of the multimedia class scheduler's task "Pro Audio"
/// at normal priority, the task JUCE's WASAPI device thread joins, for as long as the
/// object lives. The scheduler raises a thread into the real-time range and keeps it there
/// only when the thread itself joins a task.
class ProAudioTask
{
public:
    ProAudioTask()
    {
        DWORD taskIndex = 0;
        task = AvSetMmThreadCharacteristicsW(L"Pro Audio", &taskIndex);
        if (task != nullptr)
            AvSetMmThreadPriority(task, AVRT_PRIORITY_NORMAL);
    }
    ~ProAudioTask()
    {
        if (task != nullptr)
            AvRevertMmThreadCharacteristics(task);
    }
    ProAudioTask(const ProAudioTask&) = delete;
    ProAudioTask& operator=(const ProAudioTask&) = delete;

    bool joined() const { return task != nullptr; }

private:
    HANDLE task = nullptr;
};
#endif
} // namespace

RoutingWorkerPool::RoutingWorkerPool(int workerCount)
{
    const int count = std::max(1, workerCount);
    workers.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        workers.emplace_back([this] { workerLoop(); });
}

RoutingWorkerPool::~RoutingWorkerPool()
{
    {
        const std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    for (auto& worker : workers)
        worker.join();
}

bool RoutingWorkerPool::adoptCallerScheduling()
{
    bool allTook = true;
#if defined(_WIN32)
    // Each worker joined the device thread's multimedia class when it started.
    allTook = workersInProAudioTask.load() == static_cast<int>(workers.size());
#else
    int policy = SCHED_OTHER;
    sched_param parameters{};
    if (pthread_getschedparam(pthread_self(), &policy, &parameters) != 0)
        return false;
    for (auto& worker : workers)
        allTook =
            pthread_setschedparam(worker.native_handle(), policy, &parameters) == 0 && allTook;
#endif
    return allTook;
}

int RoutingWorkerPool::defaultWorkerCount()
{
    const auto cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cores - 1, 1, 7);
}

void RoutingWorkerPool::runBatch(size_t jobCount, JobFunction function, void* context)
{
    if (jobCount == 0)
        return;
    if (dispatch == Dispatch::newTaskPerJob)
    {
        runAsNewTasks(jobCount, function, context);
        return;
    }
    Batch batch;
    {
        const std::lock_guard lock(mutex);
        batch.generation = current.generation + 1;
        batch.jobCount = jobCount;
        batch.function = function;
        batch.context = context;
        current = batch;
        unfinished.store(jobCount, std::memory_order_relaxed);
        nextClaim.store(static_cast<uint64_t>(batch.generation) << 32, std::memory_order_release);
    }
    if (jobCount > 1)
        wake.notify_all();

    runJobs(batch);

    // The jobs still running are usually a few microseconds from done: a short spin spares
    // the device thread a sleep and a wake-up, which would cost more than the wait itself.
    const auto spinUntil = std::chrono::steady_clock::now() + maxSpin;
    while (unfinished.load(std::memory_order_acquire) != 0 &&
           std::chrono::steady_clock::now() < spinUntil)
        std::this_thread::yield();
    if (unfinished.load(std::memory_order_acquire) == 0)
        return;
    std::unique_lock lock(mutex);
    finished.wait(lock, [this] { return unfinished.load(std::memory_order_acquire) == 0; });
}

void RoutingWorkerPool::runAsNewTasks(size_t jobCount, JobFunction function, void* context)
{
    std::vector<std::future<void>> tasks;
    tasks.reserve(jobCount);
    for (size_t index = 0; index < jobCount; ++index)
        tasks.push_back(std::async(std::launch::async,
                                   [function, context, index]
                                   {
                                       const RoutingThreadScope routingWork;
                                       function(context, index);
                                   }));
    for (auto& task : tasks)
    {
        try
        {
            task.get();
        }
        catch (...)
        {
        }
    }
}

void RoutingWorkerPool::workerLoop()
{
    RoutingThreadScope::markCurrentThread(); // this thread does nothing but routing-cycle work
#if defined(_WIN32)
    const ProAudioTask proAudio;
    if (proAudio.joined())
        workersInProAudioTask.fetch_add(1);
#endif

    uint32_t seen = 0;
    for (;;)
    {
        Batch batch;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [this, seen] { return stopping || current.generation != seen; });
            if (stopping)
                return;
            batch = current;
            seen = batch.generation;
        }
        runJobs(batch);
    }
}

void RoutingWorkerPool::runJobs(const Batch& batch)
{
    const uint64_t tag = static_cast<uint64_t>(batch.generation) << 32;
    uint64_t claim = nextClaim.load(std::memory_order_acquire);
    for (;;)
    {
        if ((claim & ~0xffffffffULL) != tag || (claim & 0xffffffffULL) >= batch.jobCount)
            return; // this batch has no job left to claim
        if (!nextClaim.compare_exchange_weak(claim, claim + 1, std::memory_order_acq_rel,
                                             std::memory_order_acquire))
            continue;
        try
        {
            batch.function(batch.context, static_cast<size_t>(claim & 0xffffffffULL));
        }
        catch (...)
        {
            // A failed job must not stop the cycle; the job's own code reports what it can.
        }
        if (unfinished.fetch_sub(1, std::memory_order_acq_rel) == 1)
        {
            {
                const std::lock_guard lock(mutex);
            }
            finished.notify_one();
        }
        claim = nextClaim.load(std::memory_order_acquire);
    }
}

} // namespace lumbrel
