#include "logsink/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>

namespace dalu::logsink {
namespace {

// The writer takes everything queued at once: the queue's room comes back in one step.
constexpr std::size_t kBatch = std::numeric_limits<std::size_t>::max();

// Success, made once: a default-constructed error code calls out of line for its category.
const std::error_code kNoError{};

std::error_code last_error() { return {errno, std::system_category()}; }

std::error_code write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (w == 0) return std::make_error_code(std::errc::io_error);
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// Creates `dir` and every missing ancestor with `mode` (before the umask).
std::error_code make_dir_all(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), mode) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    std::size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      if (auto ec = make_dir_all(dir.substr(0, slash), mode)) return ec;
      if (::mkdir(dir.c_str(), mode) == 0) return {};
      err = errno;
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return {err, std::system_category()};
}

// A directory in a shared place that must be ours alone: created 0700; an existing one must be a
// real directory (not a link) owned by us, and loses any group or other permissions.
std::error_code ensure_owner_only_dir(const std::string& dir) {
  std::size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto ec = make_dir_all(dir.substr(0, slash), 0777)) return ec;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return last_error();
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  if (st.st_uid != ::geteuid()) return std::make_error_code(std::errc::permission_denied);
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return last_error();
  return {};
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void report(const char* what, const std::error_code& ec) {
  std::string line = "dalu-logger: ";
  line += what;
  line += ": ";
  line += ec.message();
  line += '\n';
  // One write, so concurrent lines do not interleave; a closed stderr is ignored (SIGPIPE is
  // ignored by the process).
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

RecordMsg::RecordMsg(std::string_view path, std::string_view line) : path_len_(path.size()) {
  buf_.reserve(path.size() + line.size());
  buf_.append(path);
  buf_.append(line);
}

struct WriterState::OpenFile {
  std::string path;
  int fd = -1;
  std::unique_ptr<char[]> buf;
  std::size_t cap = 0;
  std::size_t used = 0;
  std::uint64_t size = 0;
  std::list<std::string>::iterator lru_pos;

  // Writes out the buffer; on failure what was not written stays buffered.
  std::error_code flush_buffer() {
    std::size_t done = 0;
    std::error_code ec;
    while (done < used) {
      ssize_t w = ::write(fd, buf.get() + done, used - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        ec = last_error();
        break;
      }
      if (w == 0) {
        ec = std::make_error_code(std::errc::io_error);
        break;
      }
      done += static_cast<std::size_t>(w);
    }
    if (done > 0 && done < used) std::memmove(buf.get(), buf.get() + done, used - done);
    used -= done;
    return ec;
  }

  std::error_code append(std::string_view line) {
    if (used + line.size() > cap) {
      if (auto ec = flush_buffer()) return ec;
    }
    if (line.size() >= cap) return write_all(fd, line.data(), line.size());
    std::memcpy(buf.get() + used, line.data(), line.size());
    used += line.size();
    return kNoError;
  }

  ~OpenFile() {
    if (fd >= 0) {
      (void)flush_buffer();
      ::close(fd);
    }
  }
};

WriterState::WriterState(LoggerConfig config) : config_(std::move(config)) {}

WriterState::~WriterState() {
  last_ = nullptr;
  files_.clear();
}

std::uint64_t WriterState::counted_size(std::string_view path) const {
  auto it = files_.find(std::string(path));
  return it == files_.end() ? 0 : it->second->size;
}

void WriterState::touch(OpenFile& f) {
  if (f.lru_pos != lru_.begin()) lru_.splice(lru_.begin(), lru_, f.lru_pos);
  last_ = &f;
}

std::error_code WriterState::ensure_dirs(const std::string& dir) {
  const std::string& base = config_.owner_only_base.native();
  if (!base.empty() && dir.compare(0, base.size(), base) == 0 &&
      (dir.size() == base.size() || dir[base.size()] == '/')) {
    if (auto ec = ensure_owner_only_dir(base)) return ec;
    return make_dir_all(dir, 0700);
  }
  return make_dir_all(dir, 0777);
}

WriterState::OpenFile* WriterState::open(const std::string& path, std::error_code& ec) {
  std::size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if ((ec = ensure_dirs(path.substr(0, slash)))) return nullptr;
  }
  // Close-on-exec: browsers launched by this process must not inherit log files. No following
  // a link planted in place of a log file.
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    ec = last_error();
    return nullptr;
  }
  auto f = std::make_unique<OpenFile>();
  f->path = path;
  f->fd = fd;
  struct stat st {};
  f->size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  f->cap = static_cast<std::size_t>(config_.buffer_bytes);
  if (f->cap > 0) f->buf = std::make_unique_for_overwrite<char[]>(f->cap);
  lru_.push_front(path);
  f->lru_pos = lru_.begin();
  OpenFile* raw = f.get();
  files_.emplace(path, std::move(f));
  last_ = raw;
  // A limit of 0 would evict the file just opened: at least that one stays.
  const std::uint64_t max_open = std::max<std::uint64_t>(config_.max_open_files, 1);
  while (files_.size() > max_open) close(lru_.back());
  return raw;
}

void WriterState::close(const std::string& path) {
  auto it = files_.find(path);
  if (it == files_.end()) return;
  std::unique_ptr<OpenFile> f = std::move(it->second);
  files_.erase(it);
  if (last_ == f.get()) last_ = nullptr;
  lru_.erase(f->lru_pos);
  // ~OpenFile writes out the buffer, ignoring errors, and closes.
}

std::error_code WriterState::write_record(std::string_view path, std::string_view line) {
  OpenFile* f = nullptr;
  if (last_ != nullptr && last_->path == path) {
    f = last_;  // already the most recently used
  } else {
    std::string key(path);
    auto it = files_.find(key);
    if (it != files_.end()) {
      f = it->second.get();
      touch(*f);
    } else {
      std::error_code ec;
      f = open(key, ec);
      if (f == nullptr) return ec;
    }
  }
  if (auto ec = f->append(line)) return ec;
  f->size += line.size();
  if (f->size >= config_.rotate_bytes) return rotate(f->path);
  return kNoError;
}

std::error_code WriterState::rotate(const std::string& path_ref) {
  const std::string path = path_ref;  // path_ref lives in the file about to be closed
  close(path);
  const std::uint64_t keep = config_.rotate_keep;
  if (keep == 0) return {};
  std::string oldest = rotated_path(path, keep).native();
  if (exists(oldest)) (void)::unlink(oldest.c_str());
  for (std::uint64_t i = keep - 1; i >= 1; --i) {
    std::string from = rotated_path(path, i).native();
    if (exists(from)) (void)::rename(from.c_str(), rotated_path(path, i + 1).c_str());
  }
  if (!exists(path)) return {};
  if (::rename(path.c_str(), rotated_path(path, 1).c_str()) != 0) return last_error();
  return {};
}

void WriterState::flush_all() {
  for (auto& [path, f] : files_) (void)f->flush_buffer();
}

void WriterState::fsync_all() {
  for (auto& [path, f] : files_) {
    (void)f->flush_buffer();
    while (::fsync(f->fd) != 0 && errno == EINTR) {
    }
  }
}

void writer_loop(Receiver<WriterMsg> receiver, LoggerConfig config) {
  using Clock = std::chrono::steady_clock;
  const std::uint64_t interval_ms = std::max<std::uint64_t>(config.flush_interval_ms, 1);
  const bool fsync_on_exit = config.fsync_on_exit;
  WriterState state(std::move(config));
  std::deque<WriterMsg> pending;

  auto next_deadline = [&]() -> std::optional<Clock::time_point> {
    auto now = Clock::now();
    auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count();
    if (room <= 0 || interval_ms >= static_cast<std::uint64_t>(room)) return std::nullopt;
    return now + std::chrono::milliseconds(static_cast<std::int64_t>(interval_ms));
  };
  auto finish = [&] {
    state.flush_all();
    if (fsync_on_exit) state.fsync_all();
  };

  // Records and flushes; a shutdown message is handed back (its ack sender) for the caller.
  auto handle = [&](WriterMsg& msg, const char* failure) -> std::optional<Sender<Ack>> {
    if (auto* rec = std::get_if<RecordMsg>(&msg)) {
      if (auto ec = state.write_record(rec->path(), rec->line())) report(failure, ec);
    } else if (std::holds_alternative<FlushMsg>(msg)) {
      state.flush_all();
    } else {
      return std::move(std::get<ShutdownMsg>(msg).ack);
    }
    return std::nullopt;
  };
  auto acknowledge = [](Sender<Ack>& ack) {
    Ack a;
    if (ack) (void)ack.try_send(a);
  };

  while (true) {
    if (pending.empty()) {
      RecvStatus s = receiver.recv_batch(pending, kBatch, next_deadline());
      if (s == RecvStatus::Timeout) {
        state.flush_all();
        continue;
      }
      if (s == RecvStatus::Closed) {
        finish();
        return;
      }
    }
    std::optional<Sender<Ack>> shutdown = handle(pending.front(), "write failed");
    pending.pop_front();
    if (!shutdown) continue;

    // The drain: write what is still queued, without waiting; a further shutdown message is
    // acknowledged at once. Then flush and acknowledge the first one.
    while (!pending.empty() || receiver.try_recv_batch(pending, kBatch) == RecvStatus::Ok) {
      if (auto other = handle(pending.front(), "write failed during drain")) acknowledge(*other);
      pending.pop_front();
    }
    finish();
    acknowledge(*shutdown);
    return;
  }
}

}  // namespace dalu::logsink
