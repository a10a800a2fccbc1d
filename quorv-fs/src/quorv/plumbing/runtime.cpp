#include "quorv-fs/src/quorv/plumbing/runtime.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "quorv-logger/src/event.hpp"
#include "quorv-logger/src/report.hpp"

namespace quorv::fs {
namespace {

constexpr std::string_view kTarget = "quorv_fs::quorv::runtime";
constexpr std::size_t kMinStack = 256u << 10;

// The runtime whose thread this is (worker or blocking), for spawn() from inside the runtime.
thread_local const void* t_runtime_state = nullptr;
// The runtime whose worker this thread is: only a worker spawns past the queue's bound.
thread_local const void* t_worker_of = nullptr;

void name_this_thread(const std::string& name) {
  std::string os_name = name.substr(0, 15);  // Linux allows 15 characters
  pthread_setname_np(pthread_self(), os_name.c_str());
  logger::set_current_thread_name(name);
}

}  // namespace

// The background analysis takes several milliseconds of processor time per file; on a busy machine its
// workers at the session's priority delay every request of the mount behind it.
constexpr int kBackgroundNice = 10;

RuntimeOptions RuntimeOptions::daemon() {
  RuntimeOptions o;
  o.workers = 4;
  o.stack_size = 32u << 20;
  o.worker_nice = kBackgroundNice;
  return o;
}

RuntimeOptions RuntimeOptions::mount_command() {
  RuntimeOptions o;
  o.workers = 0;
  o.stack_size = 8u << 20;
  o.keep_alive = std::chrono::seconds(60);
  o.worker_nice = kBackgroundNice;
  return o;
}

struct Runtime::State {
  std::mutex mu;
  std::condition_variable work_cv;  // workers: a task or stop
  std::condition_variable room_cv;  // spawners: room in the queue
  std::size_t peak_queued = 0;      // the longest the queue has been
  std::condition_variable idle_cv;  // waiters: queue empty and nothing running
  std::condition_variable blocking_cv;
  std::deque<Task> queue;
  std::deque<Task> blocking_queue;
  std::size_t running = 0;
  std::size_t blocking_threads = 0;
  std::size_t blocking_idle = 0;
  std::size_t blocking_active = 0;
  bool stopping = false;
  std::vector<pthread_t> workers;
  std::vector<pthread_t> blocking;  // every blocking thread started, joined at shutdown
  Runtime* owner = nullptr;
};

namespace {
struct StartArg {
  Runtime* runtime;
};
}  // namespace

Runtime::Runtime(RuntimeOptions options) : options_(std::move(options)), state_(std::make_shared<State>()) {
  worker_count_ = options_.workers;
  if (worker_count_ == 0) worker_count_ = std::max(1u, std::thread::hardware_concurrency());
  if (options_.queue_capacity == 0) options_.queue_capacity = 1;
  state_->owner = this;
  for (std::size_t i = 0; i < worker_count_; ++i) {
    start_thread(&Runtime::worker_main, new StartArg{this});
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::start_thread(void* (*entry)(void*), void* arg) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::max(options_.stack_size, kMinStack));
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, entry, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete static_cast<StartArg*>(arg);
    throw std::system_error(rc, std::generic_category(), "pthread_create");
  }
  // Caller holds no lock for workers (constructor); blocking threads are recorded under the lock.
  if (entry == &Runtime::worker_main) {
    state_->workers.push_back(tid);
  } else {
    state_->blocking.push_back(tid);
  }
}

void Runtime::run_task(Task& task) {
  try {
    task();
  } catch (...) {
    logger::error(kTarget, "background task failed: " + logger::message_of(std::current_exception()));
  }
}

Runtime* Runtime::enter_thread(void* arg) {
  Runtime* rt = static_cast<StartArg*>(arg)->runtime;
  delete static_cast<StartArg*>(arg);
  t_runtime_state = rt->state_.get();
  name_this_thread(rt->options_.thread_name);
  return rt;
}

void* Runtime::worker_main(void* arg) {
  Runtime* rt = enter_thread(arg);
  t_worker_of = rt->state_.get();
  if (rt->options_.worker_nice != 0) {
    // Linux keeps a nice value per thread: this one only. Best effort.
    const auto tid = static_cast<id_t>(::gettid());
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, tid);
    if (errno == 0) (void)::setpriority(PRIO_PROCESS, tid, now + rt->options_.worker_nice);
  }
  auto state = rt->state_;
  std::unique_lock lock(state->mu);
  for (;;) {
    state->work_cv.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
    if (state->queue.empty()) break;  // stopping and drained
    Task task = std::move(state->queue.front());
    state->queue.pop_front();
    ++state->running;
    state->room_cv.notify_one();
    lock.unlock();
    rt->run_task(task);
    task = nullptr;  // drop captures before counting the task as done
    lock.lock();
    --state->running;
    if (state->running == 0 && state->queue.empty()) state->idle_cv.notify_all();
  }
  return nullptr;
}

void* Runtime::blocking_main(void* arg) {
  Runtime* rt = enter_thread(arg);
  auto state = rt->state_;
  std::unique_lock lock(state->mu);
  for (;;) {
    if (state->blocking_queue.empty()) {
      if (state->stopping) break;
      ++state->blocking_idle;
      bool got = state->blocking_cv.wait_for(lock, rt->options_.keep_alive,
                                             [&] { return state->stopping || !state->blocking_queue.empty(); });
      --state->blocking_idle;
      if (!got || state->blocking_queue.empty()) break;  // idle past keep-alive, or stopping
    }
    Task task = std::move(state->blocking_queue.front());
    state->blocking_queue.pop_front();
    ++state->blocking_active;
    lock.unlock();
    rt->run_task(task);
    task = nullptr;
    lock.lock();
    --state->blocking_active;
    state->idle_cv.notify_all();
  }
  --state->blocking_threads;
  state->idle_cv.notify_all();
  return nullptr;
}

void Runtime::spawn(Task task) {
  auto& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.stopping) {
    lock.unlock();
    logger::error(kTarget, "BUG: task spawned on a runtime that is shutting down; running it inline");
    run_task(task);
    return;
  }
  // A worker never waits for room: it could be the one that makes room. Every other thread does, the
  // blocking pool's (the FUSE session) included.
  if (t_worker_of != state_.get()) {
    s.room_cv.wait(lock, [&] { return s.stopping || s.queue.size() < options_.queue_capacity; });
  }
  s.queue.push_back(std::move(task));
  s.peak_queued = std::max(s.peak_queued, s.queue.size());
  s.work_cv.notify_one();
}

std::size_t Runtime::peak_queued() const {
  std::lock_guard lock(state_->mu);
  return state_->peak_queued;
}

void Runtime::spawn_blocking(Task task) {
  auto& s = *state_;
  std::unique_lock lock(s.mu);
  s.blocking_queue.push_back(std::move(task));
  if (s.blocking_idle > 0) {
    s.blocking_cv.notify_one();
    return;
  }
  ++s.blocking_threads;
  try {
    start_thread(&Runtime::blocking_main, new StartArg{this});
  } catch (...) {
    --s.blocking_threads;
    s.blocking_queue.pop_back();
    throw;
  }
}

void Runtime::wait_idle() {
  auto& s = *state_;
  std::unique_lock lock(s.mu);
  s.idle_cv.wait(lock, [&] { return s.queue.empty() && s.running == 0; });
}

bool Runtime::wait_idle_for(std::chrono::milliseconds timeout) {
  auto& s = *state_;
  std::unique_lock lock(s.mu);
  return s.idle_cv.wait_for(lock, timeout, [&] { return s.queue.empty() && s.running == 0; });
}

bool Runtime::on_runtime_thread() const { return t_runtime_state == state_.get(); }

void Runtime::shutdown() {
  auto& s = *state_;
  std::vector<pthread_t> workers;
  std::vector<pthread_t> blocking;
  {
    std::unique_lock lock(s.mu);
    if (s.stopping && s.workers.empty() && s.blocking.empty()) return;
    s.stopping = true;
    s.work_cv.notify_all();
    s.room_cv.notify_all();
    s.blocking_cv.notify_all();
    workers.swap(s.workers);
    blocking.swap(s.blocking);
  }
  pthread_t self = pthread_self();
  for (pthread_t t : workers) {
    if (pthread_equal(t, self)) {
      pthread_detach(t);
    } else {
      pthread_join(t, nullptr);
    }
  }
  for (pthread_t t : blocking) {
    if (pthread_equal(t, self)) {
      pthread_detach(t);
    } else {
      pthread_join(t, nullptr);
    }
  }
}

namespace {
std::mutex g_global_mu;
std::shared_ptr<Runtime> g_global;
}  // namespace

Runtime& Runtime::global() { return *global_shared(); }

std::shared_ptr<Runtime> Runtime::global_shared() {
  std::lock_guard lock(g_global_mu);
  if (!g_global) {
    // Never destroyed: tasks may still be spawned while static objects go away at exit.
    static auto* keep = new std::shared_ptr<Runtime>(std::make_shared<Runtime>(RuntimeOptions{}));
    g_global = *keep;
  }
  return g_global;
}

void Runtime::install_global(std::shared_ptr<Runtime> runtime) {
  std::lock_guard lock(g_global_mu);
  g_global = std::move(runtime);
}

// Task groups.

struct TaskGroup::Counter {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t pending = 0;

  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return pending == 0; });
  }
};

struct TaskGroup::Owner {
  std::shared_ptr<Counter> counter;
  ~Owner() {
    if (counter) counter->wait();
  }
};

TaskGroup::TaskGroup() : counter_(std::make_shared<Counter>()), owner_(std::make_shared<Owner>()) {
  owner_->counter = counter_;
}

TaskGroup TaskGroup::without_owner() const {
  TaskGroup g(*this);
  g.owner_.reset();
  return g;
}

void TaskGroup::spawn(Runtime& runtime, Runtime::Task task) const {
  auto counter = counter_;
  {
    std::lock_guard lock(counter->mu);
    ++counter->pending;
  }
  struct Done {
    explicit Done(std::shared_ptr<Counter> counter) : c(std::move(counter)) {}
    Done(const Done&) = delete;
    Done& operator=(const Done&) = delete;
    std::shared_ptr<Counter> c;
    ~Done() {
      std::lock_guard lock(c->mu);
      if (--c->pending == 0) c->cv.notify_all();
    }
  };
  auto done = std::make_shared<Done>(counter);
  try {
    runtime.spawn([task = std::move(task), done]() mutable {
      auto keep = std::move(done);
      task();
      task = nullptr;  // the task's captures go before the group counts it as ended
    });
  } catch (...) {
    done.reset();
    throw;
  }
}

void TaskGroup::wait() const { counter_->wait(); }

bool TaskGroup::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(counter_->mu);
  return counter_->cv.wait_for(lock, timeout, [&] { return counter_->pending == 0; });
}

std::size_t TaskGroup::pending() const {
  std::lock_guard lock(counter_->mu);
  return counter_->pending;
}

}  // namespace quorv::fs
