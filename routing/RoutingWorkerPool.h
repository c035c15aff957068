#pragma once

// The persistent threads that run the parallel work of a routing cycle.
//
// Created once with the controller. The routing cycle hands the pool a batch of jobs and
// waits until all have run; the calling thread takes jobs itself while it waits. Handing
// over a batch allocates nothing and starts no thread; the pool's lock is only ever held
// for a few instructions. One batch at a time: run() is called from one thread only.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace lumbrel
{

class RoutingWorkerPool
{
public:
    /// Starts workerCount threads (at least one).
    explicit RoutingWorkerPool(int workerCount);
    ~RoutingWorkerPool();

    RoutingWorkerPool(const RoutingWorkerPool&) = delete;
    RoutingWorkerPool& operator=(const RoutingWorkerPool&) = delete;

    /// Calls job(i) for every i in [0, jobCount), spread over the pool and the calling
    /// thread, and returns once every call has returned. A job that throws counts as done.
    template <typename Job> void run(size_t jobCount, Job& job)
    {
        runBatch(jobCount, &invoke<Job>, &job);
    }

    /// Gives every worker the calling thread's scheduling (policy and priority). The cycle's
    /// work then runs at the priority the audio device gives its own thread, usually a
    /// real-time one; a worker left at normal priority could be preempted by any other
    /// process in the middle of a cycle while the device thread waits for its job. One
    /// system call per worker; nothing blocks or allocates. Returns false where a worker
    /// could not take it (a process without the right keeps normal priority).
    /// On Windows a copied priority number is not enough: a thread is scheduled as audio
    /// only when it joins a multimedia class itself. There every worker joins "Pro Audio",
    /// the class of JUCE's WASAPI device thread, when it starts, and this only tells
    /// whether every worker has joined.
    bool adoptCallerScheduling();

    /// The worker count that suits this machine: one per core beside the calling thread.
    static int defaultWorkerCount();

    /// How run() spreads a batch.
    enum class Dispatch
    {
        /// The pool's persistent threads and the caller: nothing allocated, no thread started.
        persistentThreads,
        /// A new std::async task for every job of every batch, as a naive cycle would do it.
        /// It allocates and starts threads on every run(); it exists only so that benchmarks
        /// can measure what the persistent threads save.
        newTaskPerJob,
    };
    /// Between runs, on the thread that calls run().
    void setDispatch(Dispatch mode) { dispatch = mode; }

private:
    using JobFunction = void (*)(void* context, size_t index);

    template <typename Job> static void invoke(void* context, size_t index)
    {
        (*static_cast<Job*>(context))(index);
    }

    struct Batch
    {
        uint32_t generation = 0;
        size_t jobCount = 0;
        JobFunction function = nullptr;
        void* context = nullptr;
    };

    void runBatch(size_t jobCount, JobFunction function, void* context);
    static void runAsNewTasks(size_t jobCount, JobFunction function, void* context);
    void workerLoop();
    /// Claims and runs jobs of batch until none is left to claim.
    void runJobs(const Batch& batch);

    /// How long the caller spins for the last jobs of a batch before it sleeps.
    static constexpr std::chrono::microseconds maxSpin{50};

    std::mutex mutex;
    std::condition_variable wake;     // workers: a new batch, or stop
    std::condition_variable finished; // the caller: the last job of the batch is done
    Batch current;                    // guarded by mutex
    bool stopping = false;            // guarded by mutex

    // The claim counter holds the batch generation in its upper half and the next job
    // index in its lower half, so a worker late for one batch never claims a job of the
    // next.
    std::atomic<uint64_t> nextClaim{0};
    std::atomic<size_t> unfinished{0};
    std::vector<std::thread> workers;
    std::atomic<int> workersInProAudioTask{0};       // Windows: workers in the multimedia class
    Dispatch dispatch = Dispatch::persistentThreads; // the caller's thread only
};

} // namespace lumbrel
