// The program's async runtime: a fixed pool of named worker threads with a bounded task queue, a pool of
// blocking threads for long-running jobs (the FUSE session), task groups that can be waited for, and a
// one-shot completion signal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace quorv::fs {

struct RuntimeOptions {
  std::size_t workers = 0;              // 0: one per processor
  std::size_t stack_size = 8u << 20;    // bytes, per worker and blocking thread
  std::chrono::seconds keep_alive{60};  // idle blocking threads exit after this long
  std::size_t queue_capacity = 4096;    // queued tasks before spawn() waits for room
  std::string thread_name = "quorv-ai-workload";
  int worker_nice = 0;  // added to each worker's nice value (blocking threads keep theirs)

  // The daemon: 4 workers, 32 MiB stacks, workers at nice +10 (the analysis yields to the session).
  static RuntimeOptions daemon();
  // The mount command: one worker per processor, 8 MiB stacks, 60 s keep-alive, workers at nice +10.
  static RuntimeOptions mount_command();
};

class Runtime {
 public:
  using Task = std::function<void()>;

  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();  // shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Queues a detached task. When the queue is full the caller waits for room (a worker of this runtime
  // never waits: its tasks are queued beyond the bound; blocking threads do wait). A task's exception is caught and logged.
  void spawn(Task task);

  // Runs a long, blocking job (e.g. a FUSE session loop) on a thread of the blocking pool, never on a worker.
  // The mount task must be started this way: a session loop on a worker would keep that worker from the
  // classification tasks (with one worker, none would ever run, and unmounting would wait for them).
  void spawn_blocking(Task task);

  // Waits until no task is queued or running on the workers (blocking jobs are not counted).
  void wait_idle();
  // Same, bounded; false when the time ran out.
  bool wait_idle_for(std::chrono::milliseconds timeout);

  // Runs every queued task, then stops and joins the workers; waits for blocking jobs. Idempotent.
  void shutdown();

  std::size_t workers() const { return worker_count_; }
  // The most tasks the queue has held at once (tests check the bound with it).
  std::size_t peak_queued() const;
  const RuntimeOptions& options() const { return options_; }
  // True on a worker or blocking thread of this runtime.
  bool on_runtime_thread() const;

  // The process-wide runtime that background tasks are spawned on. Programs install theirs with
  // install_global(); without one, a runtime with default options is created on first use.
  static Runtime& global();
  static void install_global(std::shared_ptr<Runtime> runtime);
  static std::shared_ptr<Runtime> global_shared();

 private:
  struct State;
  static void* worker_main(void* arg);
  static void* blocking_main(void* arg);
  // Takes the runtime out of a thread's start argument, marks and names the thread as one of it.
  static Runtime* enter_thread(void* arg);
  void start_thread(void* (*entry)(void*), void* arg);
  void run_task(Task& task);

  RuntimeOptions options_;
  std::size_t worker_count_ = 0;
  std::shared_ptr<State> state_;
};

// Counts tasks spawned through it. The owner's destruction waits until every counted task has ended, so
// an object that owns a TaskGroup does not go away while its tasks run. Copies share the owner token.
class TaskGroup {
 public:
  TaskGroup();
  TaskGroup(const TaskGroup&) = default;
  TaskGroup& operator=(const TaskGroup&) = default;

  // Spawns `task` on `runtime`, counted in this group.
  void spawn(Runtime& runtime, Runtime::Task task) const;
  // Waits until every counted task has ended.
  void wait() const;
  bool wait_for(std::chrono::milliseconds timeout) const;
  std::size_t pending() const;
  // A copy that counts into the same group but does not hold the owner token.
  TaskGroup without_owner() const;

 private:
  struct Counter;
  struct Owner;
  std::shared_ptr<Counter> counter_;
  std::shared_ptr<Owner> owner_;  // the last copy's destruction waits for the counter to reach 0
};

// One-shot completion signal: one side sends a value once, the other waits for it.
template <typename T>
class OneShot {
 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<std::promise<T>> p) : p_(std::move(p)) {}
    // False when a value was already sent.
    bool send(T value) {
      try {
        p_->set_value(std::move(value));
        return true;
      } catch (const std::future_error&) {
        return false;
      }
    }

   private:
    std::shared_ptr<std::promise<T>> p_;
  };
  class Receiver {
   public:
    explicit Receiver(std::future<T> f) : f_(std::move(f)) {}
    // Waits for the value. Throws std::future_error when every sender went away without sending.
    T recv() { return f_.get(); }
    std::optional<T> recv_for(std::chrono::milliseconds timeout) {
      if (f_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
      return f_.get();
    }

   private:
    std::future<T> f_;
  };

  static std::pair<Sender, Receiver> channel() {
    auto p = std::make_shared<std::promise<T>>();
    Receiver r(p->get_future());
    return {Sender(std::move(p)), std::move(r)};
  }
};

}  // namespace quorv::fs
