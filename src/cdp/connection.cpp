/*
 * Drives the DevTools protocol over a pair of pipe descriptors: commands go out as NUL-terminated
 * JSON, and answers and events come back through a framer on a read loop. Impl keeps every command
 * awaiting its answer in pending by id, with its deadline in an ordered multimap watched by one
 * timer, and routes events to one subscriber per session id. Writes go straight to the pipe from
 * the caller's thread while it takes them, and queue behind a writability wait when it does not.
 * Three strands serialize the read side, the write side and the timer; mutex guards the shared
 * maps and write_mutex the write queue. fail_connection ends everything once: waiters fail with
 * kCanceled and subscribers are told.
 */
#include "cdp/connection.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cdp/framing.hpp"
#include "cdp/json_text.hpp"
#include "cdp/oneshot.hpp"
#include "jsonread/dump.hpp"

namespace asio = boost::asio;
using nlohmann::json;

namespace dalu::cdp {
namespace {

// The process-wide default command limit, 30 s at start, kept as nanoseconds so it fits an atomic.
// It is read when a command is sent, so a change applies only to later commands.
std::atomic<std::int64_t> g_command_timeout_ns{std::chrono::nanoseconds(std::chrono::seconds(30)).count()};

void ignore_sigpipe_once() {
  static std::once_flag once;
  // A browser that dies while we write to its pipe must not kill the service.
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Non-blocking, so write() returns EAGAIN instead of stalling a thread when the pipe is full;
// close-on-exec, so processes spawned later do not inherit these pipes.
void prepare_fd(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int fdflags = ::fcntl(fd, F_GETFD);
  if (fdflags >= 0) ::fcntl(fd, F_SETFD, fdflags | FD_CLOEXEC);
}

CdpError protocol_error(const json& error) {
  std::int64_t code = 0;
  if (auto it = error.find("code"); it != error.end() && it->is_number_integer()) code = it->get<std::int64_t>();
  std::string message;
  if (auto it = error.find("message"); it != error.end() && it->is_string()) message = it->get<std::string>();
  // A command for a page whose session is gone: the page's channel is closed.
  if (code == -32001 && message.rfind("Session with given id not found", 0) == 0) {
    // rfind at position 0 is a prefix test, so any message starting with that text matches; the
    // error then reads like a session that detached.
    return CdpError{std::string(kReceiverGone), code};
  }
  // A missing or non-integer code counts as 0 and a missing message as empty; for example, code
  // -32000 with message "Not found" gives "Error -32000: Not found".
  return CdpError{"Error " + std::to_string(code) + ": " + message, code};
}

}  // namespace

struct Connection::Impl {
  using Clock = std::chrono::steady_clock;
  using Deadlines = std::multimap<Clock::time_point, std::int64_t>;
  struct Pending {
    std::shared_ptr<Oneshot<Reply>> done;
    // Points at this command's deadline entry, so taking the command erases that entry without a
    // search.
    Deadlines::iterator deadline;
    // The session the command was sent on, empty for browser-level commands; used to fail a
    // session's commands together.
    std::string session;
  };
  struct Subscriber {
    // Held through shared_ptr so dispatch can copy a handler out under the mutex and call it after
    // releasing the mutex.
    std::shared_ptr<EventHandler> on_event;
    std::shared_ptr<CloseHandler> on_close;
  };

  Impl(asio::any_io_executor executor, int read_fd, int write_fd)
      : ex(executor),
        read_strand(asio::make_strand(executor)),
        write_strand(asio::make_strand(executor)),
        timer_strand(asio::make_strand(executor)),
        in(read_strand, read_fd),
        out(write_strand, write_fd),
        out_fd(write_fd),
        deadline_timer(timer_strand) {}

  asio::any_io_executor ex;
  // Each descriptor and the timer is touched only on its own strand, so reads, writes and timeouts
  // do not serialize one another.
  asio::strand<asio::any_io_executor> read_strand;
  asio::strand<asio::any_io_executor> write_strand;
  asio::strand<asio::any_io_executor> timer_strand;
  asio::posix::stream_descriptor in;
  asio::posix::stream_descriptor out;
  int out_fd;
  // One timer for every command: it is armed for the earliest deadline only, so a command
  // answered in time costs no timer operation at all.
  asio::steady_timer deadline_timer;

  std::mutex mutex;  // pending, subscribers, next_id, closed, deadlines, armed_for
  bool closed = false;
  std::int64_t next_id = 1;
  std::unordered_map<std::int64_t, Pending> pending;
  std::unordered_map<std::string, Subscriber> subscribers;
  Deadlines deadlines;
  // time_point::max() means no timer wait is armed.
  Clock::time_point armed_for = Clock::time_point::max();

  std::mutex write_mutex;  // write_queue, writing
  std::deque<std::string> write_queue;
  // Bytes of write_queue.front() already written.
  std::size_t write_offset = 0;
  // True while a writability wait owns the queue; write() then only appends, which keeps messages
  // in order.
  bool writing = false;
  bool write_closed = false;

  // owner is used only to clear open_; weak_owner lets handlers take a strong reference without
  // keeping the connection alive on its own.
  Connection* owner = nullptr;
  std::weak_ptr<Connection> weak_owner;

  // Writes as much as the pipe takes now; queues the rest. Returns false once the pipe is gone.
  bool write(std::string message) {
    std::unique_lock lock(write_mutex);
    if (write_closed) return false;
    // With nothing queued, the message is written on the caller's thread at once, with no strand
    // hop.
    if (!writing) {
      std::size_t off = 0;
      while (off < message.size()) {
        ssize_t n = ::write(out_fd, message.data() + off, message.size() - off);
        if (n > 0) {
          off += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          // The pipe is full: the rest waits for writability.
          break;
        } else {
          write_closed = true;
          // write_mutex is released first because fail_connection takes it too.
          lock.unlock();
          fail_connection();
          return false;
        }
      }
      if (off == message.size()) return true;
      write_queue.push_back(std::move(message));
      // For example, a 100000-byte message of which the pipe took 65536 bytes is queued whole with
      // write_offset 65536, so the next write resumes mid-message.
      write_offset = off;
      writing = true;
      lock.unlock();
      wait_writable();
      return true;
    }
    write_queue.push_back(std::move(message));
    return true;
  }

  void wait_writable() {
    auto self = weak_owner.lock();
    // With the connection already gone, no wait is started and the queued bytes are never written.
    if (!self) return;
    out.async_wait(asio::posix::stream_descriptor::wait_write,
                   asio::bind_executor(write_strand, [self](boost::system::error_code ec) {
                     self->impl_->on_writable(ec);
                   }));
  }

  void on_writable(boost::system::error_code ec) {
    std::unique_lock lock(write_mutex);
    // A failed wait, or a close in the meantime, ends the connection; writing is cleared so no
    // drain is taken to be running.
    if (ec || write_closed) {
      write_closed = true;
      writing = false;
      lock.unlock();
      fail_connection();
      return;
    }
    // Drains in order, possibly several messages per wakeup, keeping partial progress in
    // write_offset.
    while (!write_queue.empty()) {
      const std::string& front = write_queue.front();
      ssize_t n = ::write(out_fd, front.data() + write_offset, front.size() - write_offset);
      if (n > 0) {
        write_offset += static_cast<std::size_t>(n);
        if (write_offset == front.size()) {
          write_queue.pop_front();
          write_offset = 0;
        }
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        lock.unlock();
        wait_writable();
        return;
      } else {
        write_closed = true;
        writing = false;
        lock.unlock();
        fail_connection();
        return;
      }
    }
    // The queue is empty: the next write() goes straight to the pipe again.
    writing = false;
  }

  // Called with `mutex` held after a deadline was added: re-arms when it is the earliest.
  void arm_locked(Clock::time_point deadline) {
    // Only an earlier deadline re-arms. For example, when armed for now+30 s, a command with a 5 s
    // limit re-arms to now+5 s, while one with 60 s changes nothing; later deadlines are picked up
    // by on_deadline.
    if (deadline >= armed_for) return;
    armed_for = deadline;
    auto self = weak_owner.lock();
    if (!self) return;
    // The timer is touched only on timer_strand, so the arming is posted there rather than done
    // under the mutex.
    asio::post(timer_strand, [self, deadline] { self->impl_->wait_deadline(deadline); });
  }

  void wait_deadline(Clock::time_point deadline) {
    // Setting a new expiry cancels the wait already running, whose handler then sees an error and
    // returns.
    deadline_timer.expires_at(deadline);
    std::weak_ptr<Connection> weak = weak_owner;
    // Only a weak reference is held, so a pending timer never keeps the connection alive.
    deadline_timer.async_wait([weak](boost::system::error_code ec) {
      if (ec) return;  // re-armed for an earlier deadline, or the connection went
      if (auto self = weak.lock()) self->impl_->on_deadline();
    });
  }

  void on_deadline() {
    std::vector<std::shared_ptr<Oneshot<Reply>>> expired;
    {
      std::lock_guard lock(mutex);
      const auto now = Clock::now();
      // Expires every deadline already due, not just the one the timer was armed for, since
      // several may have passed by the time it fires.
      while (!deadlines.empty() && deadlines.begin()->first <= now) {
        auto it = pending.find(deadlines.begin()->second);
        // An entry whose command is no longer pending is still removed.
        if (it != pending.end()) {
          expired.push_back(std::move(it->second.done));
          pending.erase(it);
        }
        deadlines.erase(deadlines.begin());
      }
      // Reset to max first so that arm_locked accepts the next deadline, which is later than the
      // one just served.
      armed_for = Clock::time_point::max();
      if (!deadlines.empty()) arm_locked(deadlines.begin()->first);
    }
    // Completed outside the mutex; a timeout carries kTimedOut and no protocol code.
    for (auto& done : expired) done->complete(CdpError{std::string(kTimedOut), std::nullopt});
  }

  // Takes a pending command out; `mutex` held.
  Pending take_locked(std::unordered_map<std::int64_t, Pending>::iterator it) {
    Pending p = std::move(it->second);
    deadlines.erase(p.deadline);
    pending.erase(it);
    return p;
  }

  void dispatch(std::string& text) {
    auto read = read_browser_message(text);
    // A message that cannot be parsed is dropped, unless its id could still be read; then that
    // command fails now instead of at its deadline.
    if (read.value.is_discarded()) {
      if (read.unreadable_id) {
        finish(*read.unreadable_id, CdpError{"Error 0: unreadable answer from the browser", std::nullopt});
      }
      return;
    }
    json& message = read.value;
    // An integer id marks an answer: an error becomes a CdpError, a result becomes the reply, and
    // an answer with neither becomes an empty object.
    if (auto it = message.find("id"); it != message.end() && it->is_number_integer()) {
      std::int64_t id = it->get<std::int64_t>();
      if (auto err = message.find("error"); err != message.end()) {
        finish(id, protocol_error(*err));
      } else if (auto res = message.find("result"); res != message.end()) {
        finish(id, Reply(std::move(*res)));
      } else {
        finish(id, Reply(json::object()));
      }
      return;
    }
    auto method = message.find("method");
    // Anything without a string method is neither an answer nor an event, and is ignored.
    if (method == message.end() || !method->is_string()) return;
    std::string session;
    // The message's own sessionId picks the subscriber; browser-level events, which have none, go
    // to the subscriber registered under the empty id.
    if (auto s = message.find("sessionId"); s != message.end() && s->is_string()) session = s->get<std::string>();
    const std::string& name = method->get_ref<const std::string&>();
    // The detached session is named in params, not in the event's sessionId, so session_of reads
    // it there; the detach runs before this event's own handler is looked up.
    if (name == "Target.detachedFromTarget") detach(session_of(message));
    std::shared_ptr<EventHandler> handler;
    {
      std::lock_guard lock(mutex);
      // The handler is copied out under the mutex and called after the mutex is released, so it
      // may send commands or subscribe without deadlocking on the mutex.
      if (auto sub = subscribers.find(session); sub != subscribers.end()) handler = sub->second.on_event;
    }
    if (handler) {
      // Events without params get an empty object.
      static const json empty = json::object();
      auto params = message.find("params");
      (*handler)(name, params != message.end() ? *params : empty);
    }
    // After the page's own handler has marked it crashed: a command sent before the mark fails
    // here, one sent after it is refused by the page.
    if (name == "Inspector.targetCrashed") fail_pending(session, kTargetCrashed);
  }

  static std::string session_of(const json& event) {
    auto params = event.find("params");
    if (params == event.end() || !params->is_object()) return {};
    auto s = params->find("sessionId");
    return s != params->end() && s->is_string() ? s->get<std::string>() : std::string();
  }

  // Takes out the commands of `session` still waiting; `mutex` held.
  std::vector<Pending> take_session_locked(const std::string& session) {
    std::vector<Pending> orphaned;
    // A linear pass over all waiting commands; each command taken also loses its deadline entry.
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->second.session == session) {
        orphaned.push_back(std::move(it->second));
        deadlines.erase(orphaned.back().deadline);
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    return orphaned;
  }

  // A page's session ended: its commands still waiting will get no answer, and its subscriber
  // learns it once and is removed.
  void detach(const std::string& session) {
    // An empty id names no page session, as when a detach event lacks params.sessionId.
    if (session.empty()) return;
    Subscriber sub;
    std::vector<Pending> orphaned;
    {
      std::lock_guard lock(mutex);
      orphaned = take_session_locked(session);
      auto it = subscribers.find(session);
      if (it == subscribers.end()) {
        // With no subscriber, the waiting commands still fail; there is just nobody to tell.
        orphaned_complete(orphaned, kReceiverGone);
        return;
      }
      sub = std::move(it->second);
      // Erased under the mutex before on_close runs, so a second detach for the session finds
      // nothing and on_close runs once.
      subscribers.erase(it);
    }
    orphaned_complete(orphaned, kReceiverGone);
    if (sub.on_close && *sub.on_close) (*sub.on_close)(kReceiverGone);
  }

  // The commands waiting in a page whose renderer crashed are dropped by the browser, never
  // answered; they fail now instead of at their deadline. The session itself stays (a navigation
  // brings the page back).
  void fail_pending(const std::string& session, std::string_view why) {
    if (session.empty()) return;
    std::vector<Pending> orphaned;
    {
      std::lock_guard lock(mutex);
      orphaned = take_session_locked(session);
    }
    orphaned_complete(orphaned, why);
  }

  static void orphaned_complete(std::vector<Pending>& orphaned, std::string_view why) {
    for (auto& p : orphaned) p.done->complete(CdpError{std::string(why), std::nullopt});
  }

  void finish(std::int64_t id, Reply reply) {
    Pending p;
    {
      std::lock_guard lock(mutex);
      auto it = pending.find(id);
      // An id no longer waiting, because it timed out, failed with its session or was never sent,
      // is ignored, so a late answer is dropped.
      if (it == pending.end()) return;
      p = take_locked(it);
    }
    p.done->complete(std::move(reply), /*inline_ok=*/true);
  }

  // The connection has ended: fail everything waiting, tell the subscribers, close the fds.
  void fail_connection() {
    std::unordered_map<std::int64_t, Pending> drained;
    std::unordered_map<std::string, Subscriber> subs;
    {
      std::lock_guard lock(mutex);
      // The closed flag makes this run once, whether it comes from a failed write, the read loop's
      // end or close().
      if (closed) return;
      closed = true;
      if (owner) owner->open_.store(false, std::memory_order_release);
      // The maps are swapped out so their waiters are completed and subscribers called after the
      // mutex is released.
      drained.swap(pending);
      deadlines.clear();
      subs.swap(subscribers);
    }
    {
      std::lock_guard lock(write_mutex);
      // Later write() calls now return false at once.
      write_closed = true;
    }
    for (auto& [id, p] : drained) p.done->complete(CdpError{std::string(kCanceled), std::nullopt});
    for (auto& [session, sub] : subs) {
      if (sub.on_close && *sub.on_close) (*sub.on_close)(kCanceled);
    }
    // Each descriptor is closed on its own strand and the timer cancelled on its own, so none is
    // used from two threads; when no strong reference can be taken, the destructor closes the
    // descriptors instead.
    if (auto self = weak_owner.lock()) {
      asio::post(read_strand, [self] {
        boost::system::error_code ignored;
        self->impl_->in.close(ignored);
      });
      asio::post(write_strand, [self] {
        boost::system::error_code ignored;
        self->impl_->out.close(ignored);
      });
      asio::post(timer_strand, [self] { self->impl_->deadline_timer.cancel(); });
    }
  }

  // keep holds the connection alive as long as the loop runs.
  asio::awaitable<void> read_loop(std::shared_ptr<Connection> keep) {
    // Starts at 64 KiB; doubling stops once the chunk reaches 4 MiB.
    std::vector<char> chunk(1 << 16);
    MessageFramer framer;
    for (;;) {
      auto [ec, n] = co_await in.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      // End of file or an error means the browser's side is closed; the loop then leaves, and
      // fail_connection fails every waiting command with kCanceled.
      if (ec || n == 0) break;
      // Large messages arrive in many reads: grow the read size with the buffer.
      if (framer.buffered() > chunk.size() * 4 && chunk.size() < (std::size_t(1) << 22)) chunk.resize(chunk.size() * 2);
      framer.feed(std::string_view(chunk.data(), n), [this](std::string& text) { dispatch(text); });
    }
    fail_connection();
    (void)keep;
  }
};

std::shared_ptr<Connection> Connection::create(asio::any_io_executor ex, int read_fd, int write_fd) {
  // SIGPIPE is ignored once per process, so a write to a dead browser fails with EPIPE instead of
  // ending the process.
  ignore_sigpipe_once();
  prepare_fd(read_fd);
  prepare_fd(write_fd);
  auto conn = std::shared_ptr<Connection>(new Connection(std::make_unique<Impl>(ex, read_fd, write_fd)));
  // Both back references are set once the shared_ptr exists, since handlers find the connection
  // through weak_owner.
  conn->impl_->owner = conn.get();
  conn->impl_->weak_owner = conn;
  return conn;
}

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  // Nothing can wait on us any more (waiters hold no reference); release the fds.
  boost::system::error_code ignored;
  impl_->in.close(ignored);
  impl_->out.close(ignored);
}

void Connection::start() {
  // Reading begins only here, so start must follow create, and only once: each call spawns another
  // read loop.
  auto self = shared_from_this();
  asio::co_spawn(impl_->read_strand, impl_->read_loop(self), asio::detached);
}

class Connection::Ticket {
 public:
  explicit Ticket(std::shared_ptr<Oneshot<Reply>> answer) : done(std::move(answer)) {}
  std::shared_ptr<Oneshot<Reply>> done;
};

std::shared_ptr<Connection::Ticket> Connection::send(std::string_view method, json params, std::string_view session_id,
                                                     std::optional<std::chrono::steady_clock::duration> timeout) {
  auto done = std::make_shared<Oneshot<Reply>>();
  auto ticket = std::make_shared<Ticket>(done);
  std::int64_t id = 0;
  {
    std::lock_guard lock(impl_->mutex);
    // A closed connection answers at once with kReceiverGone; nothing is written and no id is
    // used.
    if (impl_->closed) {
      done->complete(CdpError{std::string(kReceiverGone), std::nullopt});
      return ticket;
    }
    // The command is registered in pending and deadlines before its text is written, so an answer
    // that arrives at once finds it.
    id = impl_->next_id++;
    // For example, with no timeout and the default at 30 s, the deadline is now+30 s; a given
    // timeout of 2 s gives now+2 s.
    const auto deadline = Impl::Clock::now() + timeout.value_or(command_timeout());
    auto slot = impl_->deadlines.emplace(deadline, id);
    impl_->pending.emplace(id, Impl::Pending{done, slot, std::string(session_id)});
    impl_->arm_locked(deadline);
  }

  std::string text;
  text.reserve(64 + method.size() + session_id.size());
  text += "{\"id\":";
  text += std::to_string(id);
  text += ",\"method\":";
  text += jsonread::dump_lossy(json(method));
  // A null params is left out of the message rather than sent as null.
  if (!params.is_null()) {
    text += ",\"params\":";
    text += jsonread::dump_lossy(params);
  }
  if (!session_id.empty()) {
    text += ",\"sessionId\":";
    text += jsonread::dump_lossy(json(session_id));
  }
  text += '}';
  // The trailing NUL byte ends the message on the pipe.
  text += '\0';
  if (!impl_->write(std::move(text))) {
    // The pipe is gone: fail_connection() has answered this call unless it was drained before.
    done->complete(CdpError{std::string(kReceiverGone), std::nullopt});
  }
  return ticket;
}

asio::awaitable<Reply> Connection::wait(std::shared_ptr<Ticket> ticket) { co_return co_await ticket->done->wait(); }

// Completes the caller's wait with error; the command stays in pending until its answer or its
// deadline removes it.
void Connection::abandon(const std::shared_ptr<Ticket>& ticket, CdpError error) { ticket->done->complete(std::move(error)); }

// A ticket already completed with error; nothing is sent.
std::shared_ptr<Connection::Ticket> Connection::refused(CdpError error) {
  auto ticket = std::make_shared<Ticket>(std::make_shared<Oneshot<Reply>>());
  ticket->done->complete(std::move(error));
  return ticket;
}

asio::awaitable<Reply> Connection::call(std::string_view method, json params, std::string_view session_id,
                                        std::optional<std::chrono::steady_clock::duration> timeout) {
  auto ticket = send(method, std::move(params), session_id, timeout);
  co_return co_await ticket->done->wait();
}

void Connection::subscribe(const std::string& session_id, EventHandler handler, CloseHandler on_close) {
  bool already_closed = false;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) {
      already_closed = true;
    } else {
      // A second subscribe for the same session replaces the first without calling its on_close.
      impl_->subscribers[session_id] = Impl::Subscriber{std::make_shared<EventHandler>(std::move(handler)),
                                                        std::make_shared<CloseHandler>(std::move(on_close))};
    }
  }
  // On a closed connection, on_close is called at once with kCanceled, outside the mutex, and the
  // handlers are not stored.
  if (already_closed && on_close) on_close(kCanceled);
}

void Connection::unsubscribe(const std::string& session_id) {
  std::lock_guard lock(impl_->mutex);
  // Removes the subscriber without calling its on_close.
  impl_->subscribers.erase(session_id);
}

// Ends the connection the same way a failed pipe does.
void Connection::close() { impl_->fail_connection(); }

std::chrono::steady_clock::duration Connection::command_timeout() {
  return std::chrono::nanoseconds(g_command_timeout_ns.load(std::memory_order_relaxed));
}

void Connection::set_command_timeout(std::chrono::steady_clock::duration limit) {
  // Only commands sent after this use the new limit.
  g_command_timeout_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count());
}

}  // namespace dalu::cdp
