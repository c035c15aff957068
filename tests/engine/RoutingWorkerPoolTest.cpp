// The routing cycle's worker pool: every job of every batch runs exactly once, whichever
// thread claims it, and the workers run at the priority of the thread that drives them.

#include "routing/RoutingWorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <vector>

namespace lumbrel
{

namespace
{

struct CountingJob
{
    std::vector<std::atomic<int>>& runs;
    void operator()(size_t index) { runs[index].fetch_add(1, std::memory_order_relaxed); }
};

} // namespace

TEST(RoutingWorkerPool, EveryJobOfEveryBatchRunsExactlyOnce)
{
    for (const auto dispatch : {RoutingWorkerPool::Dispatch::persistentThreads,
                                RoutingWorkerPool::Dispatch::newTaskPerJob})
    {
        RoutingWorkerPool pool(3);
        pool.setDispatch(dispatch);
        // Batches of every size back to back: a worker late for one batch must not claim
        // (or miss) a job of the next.
        const size_t sizes[] = {1, 0, 2, 7, 1, 64, 3, 17, 2, 1, 100, 9};
        for (int round = 0;
             round < (dispatch == RoutingWorkerPool::Dispatch::newTaskPerJob ? 3 : 200); ++round)
            for (const size_t size : sizes)
            {
                std::vector<std::atomic<int>> runs(size);
                CountingJob job{runs};
                pool.run(size, job);
                for (size_t i = 0; i < size; ++i)
                    ASSERT_EQ(runs[i].load(), 1) << "job " << i << " of " << size;
            }
    }
}

TEST(RoutingWorkerPool, WorkersTakeTheDrivingThreadsRealTimePriority)
{
    // Workers started at normal priority, as the controller starts them.
    RoutingWorkerPool pool(1);

    sched_param realTime{};
    realTime.sched_priority = sched_get_priority_min(SCHED_FIFO);
    int oldPolicy = SCHED_OTHER;
    sched_param oldParameters{};
    pthread_getschedparam(pthread_self(), &oldPolicy, &oldParameters);
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &realTime) != 0)
        GTEST_SKIP() << "this process may not use real-time scheduling";

    const bool took = pool.adoptCallerScheduling();

    // Two jobs that each wait until both have started: one of them runs on the worker.
    std::atomic<int> started{0};
    std::atomic<int> workerPolicy{-1};
    const auto caller = pthread_self();
    struct BothAtOnce
    {
        std::atomic<int>& started;
        std::atomic<int>& workerPolicy;
        pthread_t caller;
        void operator()(size_t)
        {
            started.fetch_add(1);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (started.load() < 2 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            if (!pthread_equal(pthread_self(), caller))
            {
                int policy = -1;
                sched_param parameters{};
                pthread_getschedparam(pthread_self(), &policy, &parameters);
                workerPolicy.store(policy);
            }
        }
    } job{started, workerPolicy, caller};
    pool.run(2, job);
    pthread_setschedparam(pthread_self(), oldPolicy, &oldParameters);

    EXPECT_TRUE(took);
    EXPECT_EQ(started.load(), 2);
    EXPECT_EQ(workerPolicy.load(), SCHED_FIFO);
}

} // namespace lumbrel
