/*
 * Tests the task runtime: a fixed set of workers fed from a bounded queue, separate threads for
 * blocking jobs, and the TaskGroup and OneShot helpers. Most tests hold a task at a gate or count
 * finished ones in an atomic, then wait for the runtime to become idle before they look at the
 * result. Waits that could hang on a deadlock are mostly given a time limit, so that a failure is
 * reported.
 */
#include "quorv-fs/src/quorv/plumbing/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "quorv-logger/src/event.hpp"

namespace quorv::fs {
namespace {

using namespace std::chrono_literals;

// A gate the tests open by hand.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mu);
    // The flag is tested under the lock, so a release that comes before the wait is not lost and a
    // spurious wakeup does not open the gate.
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(Runtime, PresetsOfThePrograms) {
  auto d = RuntimeOptions::daemon();
  EXPECT_EQ(d.workers, 4u);
  EXPECT_EQ(d.stack_size, 32u << 20);
  auto m = RuntimeOptions::mount_command();
  EXPECT_EQ(m.workers, 0u);  // one per processor
  EXPECT_EQ(m.stack_size, 8u << 20);
  EXPECT_EQ(m.keep_alive, std::chrono::seconds(60));
  EXPECT_EQ(d.worker_nice, 10);
  EXPECT_EQ(m.worker_nice, 10);
  Runtime rt(m);
  // hardware_concurrency may return 0 when the number is unknown, so at least one worker is
  // expected.
  EXPECT_EQ(rt.workers(), std::max(1u, std::thread::hardware_concurrency()));
}

// The workers' nice value is raised; a blocking thread keeps the one of the thread that started it.
TEST(Runtime, WorkersYieldToOtherThreads) {
  // On Linux the nice value belongs to the thread, so passing a thread id reads the value of the
  // calling thread alone.
  auto nice_here = [] { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); };
  const int base = nice_here();
  RuntimeOptions o;
  o.workers = 2;
  o.worker_nice = 5;
  Runtime rt(o);
  std::mutex mu;
  std::set<int> worker_nice;
  for (int i = 0; i < 4; ++i) {
    rt.spawn([&] {
      const int n = nice_here();
      std::lock_guard lock(mu);
      worker_nice.insert(n);
    });
  }
  rt.wait_idle();
  // Nice values end at 19: a base of 0 gives 5, and a base of 16 gives 19 and not 21.
  EXPECT_EQ(worker_nice, std::set<int>{std::min(base + 5, 19)});
  std::promise<int> blocking;
  rt.spawn_blocking([&] { blocking.set_value(nice_here()); });
  auto f = blocking.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.get(), base);
}

TEST(Runtime, WorkersAreNamedAndHaveTheirStack) {
  RuntimeOptions o;
  o.workers = 2;
  o.stack_size = 32u << 20;
  Runtime rt(o);
  std::mutex mu;
  std::set<std::string> os_names, log_names;
  std::size_t stack = 0;
  for (int i = 0; i < 8; ++i) {
    rt.spawn([&] {
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      pthread_attr_t attr;
      pthread_getattr_np(pthread_self(), &attr);
      std::size_t size = 0;
      pthread_attr_getstacksize(&attr, &size);
      pthread_attr_destroy(&attr);
      std::lock_guard lock(mu);
      os_names.insert(name);
      log_names.insert(logger::current_thread_name());
      stack = size;
    });
  }
  rt.wait_idle();
  // Linux limits a thread name to 15 characters plus the terminator, so the system's copy is cut
  // while the logger keeps the full name.
  EXPECT_EQ(os_names, std::set<std::string>{"quorv-ai-worklo"});
  EXPECT_EQ(log_names, std::set<std::string>{"quorv-ai-workload"});
  EXPECT_GE(stack, 32u << 20);
}

TEST(Runtime, FullQueueMakesTheSpawnerWaitInsteadOfGrowing) {
  RuntimeOptions o;
  o.workers = 1;
  o.queue_capacity = 2;
  Runtime rt(o);
  Gate gate;
  std::atomic<int> ran{0};
  std::atomic<bool> running{false};
  rt.spawn([&] {
    // The test goes on only after this flag is set. By then the first task has left the queue, and
    // the next two fill its capacity of 2 exactly.
    running = true;
    gate.wait();
    ++ran;
  });
  while (!running) std::this_thread::yield();
  rt.spawn([&] { ++ran; });
  rt.spawn([&] { ++ran; });  // the queue holds two now
  std::atomic<bool> third_queued{false};
  // The extra spawn is expected to block, so it needs its own thread. The main thread must stay
  // free to open the gate.
  std::thread spawner([&] {
    rt.spawn([&] { ++ran; });
    third_queued = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(third_queued) << "a full queue must not take more tasks";
  gate.release();
  // Joining first makes sure that the last task is queued. Otherwise wait_idle could return before
  // it was there and the count could be 3.
  spawner.join();
  rt.wait_idle();
  EXPECT_EQ(ran, 4);
}

TEST(Runtime, TaskOnAWorkerMaySpawnEvenWhenTheQueueIsFull) {
  RuntimeOptions o;
  o.workers = 1;
  o.queue_capacity = 1;
  Runtime rt(o);
  std::atomic<int> ran{0};
  rt.spawn([&] {
    // The only worker is busy with this loop, so nobody could make room if spawn waited here.
    // Spawns from a worker must therefore be let in beyond the capacity.
    for (int i = 0; i < 5; ++i) rt.spawn([&] { ++ran; });
  });
  ASSERT_TRUE(rt.wait_idle_for(10s)) << "a worker spawning into its own full queue must not deadlock";
  EXPECT_EQ(ran, 5);
}

TEST(Runtime, ShutdownRunsEveryQueuedTaskAndAFailingTaskIsContained) {
  std::atomic<int> ran{0};
  {
    RuntimeOptions o;
    o.workers = 2;
    // The inner scope ends the runtime before the count is read, so the check covers what its
    // destructor does with tasks still queued.
    Runtime rt(o);
    rt.spawn([] { throw std::runtime_error("boom"); });
    for (int i = 0; i < 100; ++i) {
      rt.spawn([&] {
        std::this_thread::sleep_for(1ms);
        ++ran;
      });
    }
  }
  EXPECT_EQ(ran, 100);
}

TEST(Runtime, BlockingJobsDoNotTakeAWorker) {
  RuntimeOptions o;
  o.workers = 1;
  Runtime rt(o);
  Gate session;
  rt.spawn_blocking([&] { session.wait(); });  // like a FUSE session loop
  std::atomic<bool> ran{false};
  rt.spawn([&] { ran = true; });
  // The blocking job is still waiting at this point, so being idle covers only the workers' tasks.
  EXPECT_TRUE(rt.wait_idle_for(10s));
  EXPECT_TRUE(ran);
  session.release();
}

TEST(Runtime, SpawnsFromABlockingJobWaitForRoom) {
  RuntimeOptions o;
  o.workers = 1;
  o.queue_capacity = 4;
  Runtime rt(o);
  std::atomic<int> ran{0};
  Gate burst_done;
  // Like a FUSE session on the blocking pool starting a task per release.
  rt.spawn_blocking([&] {
    for (int i = 0; i < 200; ++i) rt.spawn([&] { ++ran; });
    burst_done.release();
  });
  // Without this wait the runtime could count as idle before the blocking job had spawned
  // anything.
  burst_done.wait();
  EXPECT_TRUE(rt.wait_idle_for(10s));
  EXPECT_EQ(ran, 200);
  // The blocking thread is not a worker, so it waits for room and 200 spawns never raise the queue
  // above its capacity of 4.
  EXPECT_LE(rt.peak_queued(), 4u);
}

TEST(TaskGroup, OwnerWaitsForItsTasksOthersDoNot) {
  RuntimeOptions o;
  o.workers = 2;
  Runtime rt(o);
  Gate gate;
  std::atomic<bool> finished{false};
  auto group = std::make_unique<TaskGroup>();
  TaskGroup counting_copy = group->without_owner();
  counting_copy.spawn(rt, [&] {
    gate.wait();
    // The pause after the gate leaves time for a destructor that fails to wait to return early,
    // which would show as finished still being false.
    std::this_thread::sleep_for(20ms);
    finished = true;
  });
  EXPECT_EQ(group->pending(), 1u);
  // The reset below blocks this thread, so another one has to open the gate.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    gate.release();
  });
  group.reset();  // the owner's end waits for the task
  EXPECT_TRUE(finished);
  releaser.join();
  EXPECT_EQ(counting_copy.pending(), 0u);
}

TEST(OneShot, DeliversOnceAndReportsAVanishedSender) {
  auto [tx, rx] = OneShot<int>::channel();
  std::thread t([tx = std::move(tx)]() mutable {
    EXPECT_TRUE(tx.send(7));
    EXPECT_FALSE(tx.send(8));
  });
  EXPECT_EQ(rx.recv(), 7);
  t.join();

  auto [tx2, rx2] = OneShot<int>::channel();
  // While the sender exists, a timeout yields an empty result. Once it is destroyed unsent, recv
  // throws instead of waiting forever.
  EXPECT_FALSE(rx2.recv_for(10ms).has_value());
  { auto gone = std::move(tx2); }
  EXPECT_THROW(rx2.recv(), std::future_error);
}

}  // namespace
}  // namespace quorv::fs
