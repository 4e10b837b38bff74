#pragma once
// A bounded multi-producer, single-consumer queue. The sending side is a shared handle: the
// queue closes for the receiver once every copy of the last Sender is gone; the receiving side
// is a single owner whose destruction closes the queue for the senders and drops what is left.
// Capacity 0 makes a rendezvous queue: a record is handed over only while the receiver waits.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace dalu::logsink {

enum class SendStatus { Ok, Full, Closed };
enum class RecvStatus { Ok, Empty, Timeout, Closed };

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::uint64_t capacity);

template <class T>
class Channel {
 public:
  explicit Channel(std::uint64_t capacity) : capacity_(capacity) {}

  // Queues `v` if there is room; `v` is moved from only on success.
  SendStatus try_send(T& v) {
    std::unique_lock lock(mutex_);
    if (receiver_gone_) return SendStatus::Closed;
    if (!has_room()) return SendStatus::Full;
    push(std::move(v), lock);
    return SendStatus::Ok;
  }

  // Queues `v`, waiting for room; `v` is moved from only on success.
  SendStatus send(T& v) {
    std::unique_lock lock(mutex_);
    ++senders_blocked_;
    room_.wait(lock, [&] { return receiver_gone_ || has_room(); });
    --senders_blocked_;
    if (receiver_gone_) return SendStatus::Closed;
    push(std::move(v), lock);
    return SendStatus::Ok;
  }

  // Moves up to `max` queued items to the back of `out`, waiting until `deadline` (forever when
  // absent) for the first. Closed once every sender is gone and nothing is left.
  RecvStatus recv_batch(std::deque<T>& out, std::size_t max,
                        std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    while (items_.empty()) {
      if (senders_gone_) return RecvStatus::Closed;
      ++receiver_waiting_;
      if (capacity_ == 0 && senders_blocked_ > 0) room_.notify_all();
      bool timed_out = false;
      if (deadline) {
        timed_out = ready_.wait_until(lock, *deadline) == std::cv_status::timeout;
      } else {
        ready_.wait(lock);
      }
      --receiver_waiting_;
      if (timed_out && items_.empty()) return senders_gone_ ? RecvStatus::Closed : RecvStatus::Timeout;
    }
    take(out, max);
    if (senders_blocked_ > 0) room_.notify_all();
    return RecvStatus::Ok;
  }

  // As recv_batch, without waiting: Empty when nothing is queued.
  RecvStatus try_recv_batch(std::deque<T>& out, std::size_t max) {
    std::unique_lock lock(mutex_);
    if (items_.empty()) return senders_gone_ ? RecvStatus::Closed : RecvStatus::Empty;
    take(out, max);
    if (senders_blocked_ > 0) room_.notify_all();
    return RecvStatus::Ok;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  void close_senders() {
    std::lock_guard lock(mutex_);
    senders_gone_ = true;
    ready_.notify_all();
  }

  void close_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      receiver_gone_ = true;
      dropped.swap(items_);
      room_.notify_all();
    }
  }

 private:
  bool has_room() const {
    if (capacity_ == 0) return receiver_waiting_ > 0 && items_.empty();
    return items_.size() < capacity_;
  }

  void push(T&& v, std::unique_lock<std::mutex>& lock) {
    items_.push_back(std::move(v));
    bool wake = receiver_waiting_ > 0;
    lock.unlock();
    if (wake) ready_.notify_one();
  }

  void take(std::deque<T>& out, std::size_t max) {
    if (out.empty() && max >= items_.size()) {
      out.swap(items_);
      return;
    }
    for (std::size_t n = 0; n < max && !items_.empty(); ++n) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
  }

  const std::uint64_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;  // the receiver waits here for items
  std::condition_variable room_;   // blocked senders wait here for room
  std::deque<T> items_;
  std::size_t receiver_waiting_ = 0;
  std::size_t senders_blocked_ = 0;
  bool senders_gone_ = false;
  bool receiver_gone_ = false;
};

// The sending end; copies share it, and the queue closes when the last copy is gone.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit operator bool() const { return static_cast<bool>(core_); }
  SendStatus try_send(T& v) const { return core_->channel->try_send(v); }
  SendStatus send(T& v) const { return core_->channel->send(v); }
  std::size_t queued() const { return core_->channel->size(); }

 private:
  struct Core {
    explicit Core(std::shared_ptr<Channel<T>> c) : channel(std::move(c)) {}
    ~Core() { channel->close_senders(); }
    std::shared_ptr<Channel<T>> channel;
  };
  explicit Sender(std::shared_ptr<Channel<T>> c) : core_(std::make_shared<Core>(std::move(c))) {}
  std::shared_ptr<Core> core_;

  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::uint64_t capacity);
};

// The receiving end; one owner.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    reset();
    channel_ = std::move(o.channel_);
    return *this;
  }
  ~Receiver() { reset(); }

  RecvStatus recv_batch(std::deque<T>& out, std::size_t max,
                        std::optional<std::chrono::steady_clock::time_point> deadline) {
    return channel_->recv_batch(out, max, deadline);
  }
  RecvStatus try_recv_batch(std::deque<T>& out, std::size_t max) { return channel_->try_recv_batch(out, max); }
  // Waits without limit for one item.
  RecvStatus recv(T& out) {
    std::deque<T> one;
    RecvStatus s = channel_->recv_batch(one, 1, std::nullopt);
    if (s == RecvStatus::Ok) out = std::move(one.front());
    return s;
  }

  void reset() {
    if (channel_) channel_->close_receiver();
    channel_.reset();
  }

 private:
  explicit Receiver(std::shared_ptr<Channel<T>> c) : channel_(std::move(c)) {}
  std::shared_ptr<Channel<T>> channel_;

  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::uint64_t capacity);
};

// A new queue of `capacity` items (0: rendezvous; the largest value: unbounded in practice).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::uint64_t capacity) {
  auto c = std::make_shared<Channel<T>>(capacity);
  return {Sender<T>(c), Receiver<T>(c)};
}

inline constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

}  // namespace dalu::logsink
