#pragma once
// The writer thread's side of the sink: the queue's messages, the open-file cache with its write
// buffers and rotation, and the receive loop.
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <variant>

#include "logsink/channel.hpp"
#include "logsink/config.hpp"

namespace dalu::logsink {

// A queued record: its file path and its complete line (line feed included), in one allocation.
class RecordMsg {
 public:
  RecordMsg() = default;
  RecordMsg(std::string_view path, std::string_view line);
  // Takes over `buf`, which holds the path immediately followed by the line.
  RecordMsg(std::string buf, std::size_t path_len) : buf_(std::move(buf)), path_len_(path_len) {}
  std::string_view path() const { return std::string_view(buf_).substr(0, path_len_); }
  std::string_view line() const { return std::string_view(buf_).substr(path_len_); }

 private:
  std::string buf_;
  std::size_t path_len_ = 0;
};

struct FlushMsg {};

struct Ack {};

// Sent once by the sink's shutdown; the writer drains the queue, flushes and acknowledges.
struct ShutdownMsg {
  Sender<Ack> ack;
};

using WriterMsg = std::variant<RecordMsg, FlushMsg, ShutdownMsg>;

// The open files of the writer thread; used by that thread alone.
class WriterState {
 public:
  explicit WriterState(LoggerConfig config);
  ~WriterState();  // closes every file, writing out what is buffered (errors ignored)
  WriterState(const WriterState&) = delete;
  WriterState& operator=(const WriterState&) = delete;

  // Appends a line to the file of `path`, opening (and creating) it when needed, and rotates
  // the file once it reaches the size limit. Returns the system's error on failure.
  std::error_code write_record(std::string_view path, std::string_view line);
  // Writes out every buffer; errors ignored.
  void flush_all();
  // Writes out every buffer and syncs each file to disk; errors ignored.
  void fsync_all();

  std::size_t open_file_count() const { return files_.size(); }
  bool is_open(std::string_view path) const { return files_.find(std::string(path)) != files_.end(); }
  // Bytes counted for an open file: its size when opened plus every line handed over since.
  std::uint64_t counted_size(std::string_view path) const;

 private:
  struct OpenFile;
  OpenFile* open(const std::string& path, std::error_code& ec);
  void touch(OpenFile& f);
  void close(const std::string& path);
  std::error_code rotate(const std::string& path);
  std::error_code ensure_dirs(const std::string& dir);

  LoggerConfig config_;
  std::list<std::string> lru_;  // most recently used first
  std::unordered_map<std::string, std::unique_ptr<OpenFile>> files_;
  OpenFile* last_ = nullptr;  // the most recently used file, for a look-up without hashing
};

// The body of the writer thread: runs until the sink has shut down or the queue has closed.
void writer_loop(Receiver<WriterMsg> receiver, LoggerConfig config);

}  // namespace dalu::logsink
