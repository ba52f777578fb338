#include "core/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/sync.h"

namespace tavrin::core {

namespace detail {

struct ContextNode {
  std::shared_ptr<ContextNode> parent;
  // Value nodes carry one key/value pair; they share their source's end.
  const void* key = nullptr;
  std::shared_ptr<void> value;
  // The nearest node (this one or an ancestor) that can end; null under Background.
  ContextNode* source = nullptr;
  std::optional<Context::Clock::time_point> deadline;

  core::Mutex mu;
  core::CondVar cv;
  std::atomic<bool> done{false};
  std::optional<Error> err;
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // Our registration in the parent's source, dropped when we end first. Under
  // mu: the parent may end us on another thread before it is written.
  std::uint64_t parentReg = 0;
  std::uint64_t timerId = 0;

  std::optional<Error> errNow() {
    if (!done.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(mu);
    return err;
  }

  // Registers fn to run when this node ends; returns 0 (and does not keep fn)
  // when it already has.
  std::uint64_t addCallback(std::function<void()> fn) {
    std::lock_guard lock(mu);
    if (err) return 0;
    std::uint64_t id = nextId++;
    callbacks.emplace(id, std::move(fn));
    return id;
  }

  bool removeCallback(std::uint64_t id) {
    // Destroyed after the lock is released: the callback may hold the last
    // handle to a context whose destructor unregisters from this very node.
    std::function<void()> dropped;
    std::lock_guard lock(mu);
    auto it = callbacks.find(id);
    if (it == callbacks.end()) return false;
    dropped = std::move(it->second);
    callbacks.erase(it);
    return true;
  }

  void cancel(const Error& why);
  ~ContextNode();
};

namespace {

// One thread for every deadline in the process: it sleeps until the earliest
// one and ends that context, and waits without waking while none is due. It
// starts with the first deadline and stays, so that a run of the program
// starts it once (a thread costs about a millisecond under Wine); at exit it
// is stopped and joined, so that it does not outlive the program's own
// threads. The timer itself is never destroyed: a context made during exit
// still finds it (its deadline then never fires).
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();
    static const Stopper stopper{timer};
    return *timer;
  }

  std::uint64_t Add(Context::Clock::time_point when, std::weak_ptr<ContextNode> node) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { loop(); });
    std::uint64_t id = nextId_++;
    auto it = queue_.emplace(when, Item{id, std::move(node)});
    byId_.emplace(id, it);
    if (it == queue_.begin()) cv_.notify_one();
    return id;
  }

  void Remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto found = byId_.find(id);
    if (found == byId_.end()) return;
    // The thread sleeps until the earliest deadline: when that one goes, it
    // sleeps again for the next (or until one comes), rather than waking
    // later for nothing while the program is idle.
    const bool first = found->second == queue_.begin();
    queue_.erase(found->second);
    byId_.erase(found);
    if (first) cv_.notify_one();
  }

 private:
  DeadlineTimer() = default;

  struct Stopper {
    DeadlineTimer* timer;
    ~Stopper() { timer->stop(); }
  };

  struct Item {
    std::uint64_t id;
    std::weak_ptr<ContextNode> node;
  };
  using Queue = std::multimap<Context::Clock::time_point, Item>;

  void stop() {
    std::thread last;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_one();
      last = std::move(thread_);
    }
    if (last.joinable()) last.join();
  }

  void loop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Context::Clock::now() < first->first) {
        // A copy: the entry may be removed while we wait, and wait_until
        // reads the time again when it wakes.
        const Context::Clock::time_point when = first->first;
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<ContextNode> node = std::move(first->second.node);
      byId_.erase(first->second.id);
      queue_.erase(first);
      lock.unlock();
      if (auto n = node.lock()) n->cancel(DeadlineExceeded());
      lock.lock();
    }
  }

  core::Mutex mu_;
  core::CondVar cv_;
  std::thread thread_;
  bool stopping_ = false;
  std::uint64_t nextId_ = 1;
  Queue queue_;
  std::map<std::uint64_t, Queue::iterator> byId_;
};

}  // namespace

void ContextNode::cancel(const Error& why) {
  std::map<std::uint64_t, std::function<void()>> toRun;
  std::uint64_t timer = 0;
  std::uint64_t reg = 0;
  {
    std::lock_guard lock(mu);
    if (err) return;
    err = why;
    done.store(true, std::memory_order_release);
    toRun.swap(callbacks);
    timer = std::exchange(timerId, 0);
    reg = std::exchange(parentReg, 0);
  }
  cv.notify_all();
  if (timer != 0) DeadlineTimer::Get().Remove(timer);
  if (reg != 0 && parent && parent->source) parent->source->removeCallback(reg);
  for (auto& [id, fn] : toRun) fn();
}

// A context dropped without being cancelled must not stay registered with its
// parent or the timer for the rest of their lives.
ContextNode::~ContextNode() {
  if (parentReg != 0 && parent && parent->source) parent->source->removeCallback(parentReg);
  if (timerId != 0) DeadlineTimer::Get().Remove(timerId);
}

}  // namespace detail

using detail::ContextNode;

namespace {

const std::shared_ptr<ContextNode>& backgroundNode() {
  static const auto node = std::make_shared<ContextNode>();
  return node;
}

// A new node below parent that can end by itself; it also ends when the parent does.
std::shared_ptr<ContextNode> newCancelNode(const std::shared_ptr<ContextNode>& parent) {
  auto node = std::make_shared<ContextNode>();
  node->parent = parent;
  node->source = node.get();
  ContextNode* up = parent->source;
  if (up == nullptr) return node;
  std::weak_ptr<ContextNode> weak = node;
  std::uint64_t reg = up->addCallback([weak, up] {
    if (auto n = weak.lock()) n->cancel(*up->errNow());
  });
  if (reg == 0) {
    node->cancel(*up->errNow());
    return node;
  }
  std::lock_guard lock(node->mu);
  // Already ended by the parent on another thread: that removed the
  // registration along with running it.
  if (!node->err) node->parentReg = reg;
  return node;
}

}  // namespace

Context::Context() : node_(backgroundNode()) {}

Context Context::Background() {
  return Context();
}

std::optional<Error> Context::Err() const {
  ContextNode* src = node_->source;
  return src ? src->errNow() : std::nullopt;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> best;
  for (ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->deadline && (!best || *n->deadline < *best)) best = n->deadline;
  }
  return best;
}

void Context::Wait() const {
  ContextNode* src = node_->source;
  if (src == nullptr) {
    // Background never ends.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(src->mu);
  src->cv.wait(lock, [src] { return src->err.has_value(); });
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  return WaitUntil(detail::TimeAfter(timeout));
}

bool Context::WaitUntil(Clock::time_point until) const {
  ContextNode* src = node_->source;
  if (src == nullptr) {
    std::this_thread::sleep_until(until);
    return false;
  }
  std::unique_lock lock(src->mu);
  return src->cv.wait_until(lock, until, [src] { return src->err.has_value(); });
}

std::shared_ptr<void> Context::valueOf(const void* key) const {
  for (ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value;
  }
  return nullptr;
}

Context Context::withValue(const Context& parent, const void* key, std::shared_ptr<void> value) {
  auto node = std::make_shared<ContextNode>();
  node->parent = parent.node_;
  node->source = parent.node_->source;
  node->key = key;
  node->value = std::move(value);
  return Context(std::move(node));
}

void CancelFunc::operator()() const {
  if (node_) node_->cancel(Canceled());
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto node = newCancelNode(parent.node_);
  return {Context(node), CancelFunc(node)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline) {
  auto current = parent.Deadline();
  if (current && *current <= deadline) return WithCancel(parent);
  auto node = newCancelNode(parent.node_);
  node->deadline = deadline;
  if (Context::Clock::now() >= deadline) {
    node->cancel(DeadlineExceeded());
  } else {
    std::uint64_t id = detail::DeadlineTimer::Get().Add(deadline, node);
    std::lock_guard lock(node->mu);
    if (node->err) {
      // Ended between the check and the registration (by its parent).
      detail::DeadlineTimer::Get().Remove(id);
    } else {
      node->timerId = id;
    }
  }
  return {Context(node), CancelFunc(node)};
}

bool AfterFuncHandle::Stop() {
  auto node = node_.lock();
  if (!node || id_ == 0) return false;
  return node->removeCallback(std::exchange(id_, 0));
}

AfterFuncHandle AfterFunc(const Context& ctx, std::function<void()> fn) {
  ContextNode* src = ctx.node_->source;
  if (src == nullptr) return {};
  std::uint64_t id = src->addCallback(fn);
  if (id == 0) {
    fn();
    return {};
  }
  // The handle tracks src itself, not ctx: a value context may be dropped
  // while src, and the registration, live on.
  std::shared_ptr<ContextNode> owner = ctx.node_;
  while (owner.get() != src) owner = owner->parent;
  return AfterFuncHandle(owner, id);
}

}  // namespace tavrin::core
