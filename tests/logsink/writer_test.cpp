// The writer's files: creation, safe opening, the open-file cache, rotation, the queue it reads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "logsink/channel.hpp"
#include "logsink/writer.hpp"
#include "logsink/support.hpp"

namespace dalu::logsink {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// Only the root is set here, so every other setting keeps LoggerConfig's default; tests that need
// a smaller buffer or limit change their copy afterwards.
LoggerConfig config_at(const fs::path& root) {
  LoggerConfig c;
  c.root = root;
  return c;
}

// The first writer has to create the missing a/b directories and the file. The second, separate
// writer must append to that file rather than truncate it, and must count the bytes already on
// disk.
TEST(WriterState, CreatesDirectoriesAndAppendsToExistingFile) {
  testing::TempDir tmp;
  const std::string path = (tmp.path() / "a" / "b" / "06-15.log").string();
  {
    WriterState w(config_at(tmp.path()));
    // write_record returns an error code, so EXPECT_FALSE here and in the tests below means the
    // write succeeded.
    EXPECT_FALSE(w.write_record(path, "one\n"));
  }
  {
    WriterState w(config_at(tmp.path()));
    EXPECT_FALSE(w.write_record(path, "two\n"));
    // Worked: the 4 bytes of "one\n" found on disk at open plus the 4 bytes of "two\n" give 8.
    EXPECT_EQ(w.counted_size(path), 8u);  // size on disk at open plus the line
  }
  // Each writer is destroyed at the end of its scope before this read, so anything it still
  // buffered has already reached the file.
  EXPECT_EQ(read_file(path), "one\ntwo\n");
}

// The close-on-exec check finds the writer's descriptor through /proc/self/fd. Each entry there is
// a link to a file this process has open, and the entry's name is the descriptor number.
TEST(WriterState, LogFilesAreCloseOnExecAndNoLinkIsFollowed) {
  testing::TempDir tmp;
  const std::string path = (tmp.path() / "01-01.log").string();
  WriterState w(config_at(tmp.path()));
  ASSERT_FALSE(w.write_record(path, "x\n"));
  bool found = false;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // With the error_code overload, an entry that cannot be read does not throw; it simply fails
    // to match.
    if (fs::read_symlink(e.path(), ec) == fs::path(path)) {
      int fd = std::stoi(e.path().filename().string());
      EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
      found = true;
    }
  }
  // found makes the test fail if no descriptor matched, instead of passing with nothing checked.
  EXPECT_TRUE(found);

  // A link planted where a log file goes is refused; its target stays untouched.
  const std::string target = (tmp.path() / "target").string();
  const std::string link = (tmp.path() / "01-02.log").string();
  { std::ofstream(target) << "keep"; }
  fs::create_symlink(target, link);
  EXPECT_EQ(w.write_record(link, "y\n"), std::error_code(ELOOP, std::system_category()));
  EXPECT_EQ(read_file(target), "keep");
}

// Worked with a 16-byte buffer: "12345\n" (6 bytes) stays in memory. Adding "abcdefghij\n" (11
// bytes) would make 17 > 16, so the 6 bytes are written first and the 11 are buffered. The 40-byte
// line is larger than the buffer, so it goes straight to the file behind the 11 bytes, and order
// is kept.
TEST(WriterState, BuffersUntilFlushAndWritesLongLinesDirectly) {
  testing::TempDir tmp;
  LoggerConfig c = config_at(tmp.path());
  c.buffer_bytes = 16;
  const std::string path = (tmp.path() / "f.log").string();
  WriterState w(c);
  ASSERT_FALSE(w.write_record(path, "12345\n"));
  // The 6 bytes are still in memory, so the file reads as empty.
  EXPECT_EQ(read_file(path), "");
  ASSERT_FALSE(w.write_record(path, "abcdefghij\n"));  // no room: the buffer goes out first
  EXPECT_EQ(read_file(path), "12345\n");
  const std::string long_line(40, 'L');
  ASSERT_FALSE(w.write_record(path, long_line));
  EXPECT_EQ(read_file(path), "12345\nabcdefghij\n" + long_line);
  ASSERT_FALSE(w.write_record(path, "tail\n"));
  // flush_all is the only step that pushes the buffered "tail\n" out while the writer is still
  // alive.
  w.flush_all();
  EXPECT_EQ(read_file(path), "12345\nabcdefghij\n" + long_line + "tail\n");
}

// /dev/full can be opened, but every write to it fails with ENOSPC, so this gives a real write
// failure without filling a disk.
TEST(WriterState, FailedWriteLeavesCountedSizeAlone) {
  LoggerConfig c;
  c.buffer_bytes = 0;  // every line goes straight to the file
  WriterState w(c);
  auto ec = w.write_record("/dev/full", "x\n");
  EXPECT_EQ(ec, std::error_code(ENOSPC, std::system_category()));
  // The file stays open in the cache after the failure. Its counted size does not grow by the 2
  // bytes that never landed.
  EXPECT_TRUE(w.is_open("/dev/full"));
  EXPECT_EQ(w.counted_size("/dev/full"), 0u);
}

// The cache holds two files. Writing a again after b makes b the least recently used, so opening c
// closes b. Closing b writes out its buffered line, while a's lines stay buffered.
TEST(WriterState, EvictsLeastRecentlyUsedFileAndWritesItOut) {
  testing::TempDir tmp;
  LoggerConfig c = config_at(tmp.path());
  c.max_open_files = 2;
  WriterState w(c);
  auto p = [&](const char* n) { return (tmp.path() / n).string(); };
  ASSERT_FALSE(w.write_record(p("a"), "a\n"));
  ASSERT_FALSE(w.write_record(p("b"), "b\n"));
  ASSERT_FALSE(w.write_record(p("a"), "a\n"));  // b is now the least recently used
  ASSERT_FALSE(w.write_record(p("c"), "c\n"));
  EXPECT_EQ(w.open_file_count(), 2u);
  EXPECT_TRUE(w.is_open(p("a")));
  EXPECT_FALSE(w.is_open(p("b")));
  EXPECT_EQ(read_file(p("b")), "b\n");  // written out when closed
  EXPECT_EQ(read_file(p("a")), "");     // still buffered
}

// ftruncate gives the live file a reported size of exactly rotate_bytes without using disk blocks.
// The write is counted on top of the size found at open, which reaches the limit. The file is then
// closed and renamed to .1, each older copy i moves to i+1, and the copy that would become .9 is
// removed.
TEST(WriterState, SparseFileAtLimitRotatesAfterNextLineKeepingEightCopies) {
  testing::TempDir tmp;
  LoggerConfig c = config_at(tmp.path());  // default limit 256 MiB, eight copies
  const fs::path live = tmp.path() / "01-02.log";
  {
    int fd = ::open(live.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(c.rotate_bytes)), 0);  // sparse: no disk used
    ::close(fd);
  }
  // Each copy i holds "copy" followed by i, so its new position can be traced after the shift.
  for (int i = 1; i <= 8; ++i) std::ofstream(rotated_path(live, i)) << "copy" << i;

  WriterState w(c);
  ASSERT_FALSE(w.write_record(live.string(), "last\n"));
  // After rotation the writer holds no descriptor for the live name, and nothing exists at that
  // name until the next write.
  EXPECT_FALSE(w.is_open(live.string()));
  EXPECT_FALSE(fs::exists(live));
  // .1 is the old file with the line that reached the limit at its end.
  EXPECT_EQ(fs::file_size(rotated_path(live, 1)), c.rotate_bytes + 5);
  {
    std::ifstream in(rotated_path(live, 1), std::ios::binary);
    // Seeking to the old size skips the sparse zeros and lands on the appended line.
    in.seekg(static_cast<std::streamoff>(c.rotate_bytes));
    std::string tail;
    std::getline(in, tail);
    EXPECT_EQ(tail, "last");
  }
  // Worked: copy i moves to i+1, so .2 reads copy1 and so on up to .8, which reads copy7. copy8
  // would have become .9, so it is gone.
  for (int i = 2; i <= 8; ++i) EXPECT_EQ(read_file(rotated_path(live, i)), "copy" + std::to_string(i - 1)) << i;
  EXPECT_FALSE(fs::exists(rotated_path(live, 9)));  // the oldest copy was deleted

  // The next write opens the live name as a new file, counted from zero.
  ASSERT_FALSE(w.write_record(live.string(), "fresh\n"));  // a new, empty live file
  w.flush_all();
  EXPECT_EQ(read_file(live), "fresh\n");
}

// With a 10-byte limit, the 11-byte line reaches it on the first write. With keep 1, the single
// slot .1 is replaced by the closed file, discarding "old", and nothing moves to .2.
TEST(WriterState, RotationWithKeepOneAndZero) {
  testing::TempDir tmp;
  LoggerConfig c = config_at(tmp.path());
  c.rotate_bytes = 10;
  const fs::path live = tmp.path() / "f.log";
  {
    c.rotate_keep = 1;
    WriterState w(c);
    std::ofstream(rotated_path(live, 1)) << "old";
    ASSERT_FALSE(w.write_record(live.string(), "0123456789\n"));
    EXPECT_EQ(read_file(rotated_path(live, 1)), "0123456789\n");
    EXPECT_FALSE(fs::exists(rotated_path(live, 2)));
    EXPECT_FALSE(fs::exists(live));
  }
  fs::remove(rotated_path(live, 1));
  {
    c.rotate_keep = 0;  // closed at the limit, never renamed: it keeps growing
    WriterState w(c);
    ASSERT_FALSE(w.write_record(live.string(), "0123456789\n"));
    EXPECT_FALSE(w.is_open(live.string()));
    ASSERT_FALSE(w.write_record(live.string(), "again\n"));
    // With keep 0 the file is over the limit from the start. So each write reopens it, appends,
    // and closes it again without renaming it.
    EXPECT_FALSE(w.is_open(live.string()));
    EXPECT_EQ(read_file(live), "0123456789\nagain\n");
    EXPECT_FALSE(fs::exists(rotated_path(live, 1)));
  }
}

// With owner_only_base set, each directory from the base down to the log's directory must end up
// with mode 0700. A base with wider permissions is narrowed, and a link or a foreign-owned
// directory at the base path is refused.
TEST(WriterState, OwnerOnlyBaseIsPrivateAndChecked) {
  testing::TempDir tmp;
  LoggerConfig c;
  c.owner_only_base = tmp.path() / "dalu";
  c.root = c.owner_only_base / "var" / "logs";
  const std::string path = (c.root / "dalu_browser" / "01-01.log").string();
  {
    WriterState w(c);
    ASSERT_FALSE(w.write_record(path, "x\n"));
  }
  for (const fs::path& d : {c.owner_only_base, c.owner_only_base / "var", c.root, c.root / "dalu_browser"}) {
    struct stat st {};
    // lstat reports the mode of a link itself rather than its target's, so a planted link would
    // not pass as a 0700 directory.
    ASSERT_EQ(::lstat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }

  // An existing base of ours loses group and other permissions.
  ::chmod(c.owner_only_base.c_str(), 0755);
  {
    // Opening again with the base at 0755 must tighten it back to 0700 instead of failing.
    WriterState w(c);
    ASSERT_FALSE(w.write_record(path, "y\n"));
  }
  struct stat st {};
  ASSERT_EQ(::lstat(c.owner_only_base.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link planted in place of the base is refused.
  fs::remove_all(c.owner_only_base);
  fs::create_directory(tmp.path() / "elsewhere");
  fs::create_directory_symlink(tmp.path() / "elsewhere", c.owner_only_base);
  {
    WriterState w(c);
    // A link at the base path is refused as not_a_directory, and nothing is created in the
    // directory it points to.
    EXPECT_EQ(w.write_record(path, "z\n"), std::make_error_code(std::errc::not_a_directory));
  }
  EXPECT_TRUE(fs::is_empty(tmp.path() / "elsewhere"));

  // So is a base that belongs to someone else.
  if (::geteuid() == 0) {
    fs::remove(c.owner_only_base);
    fs::create_directory(c.owner_only_base);
    // Only root may give a directory to another owner, hence the geteuid check. The ids given
    // differ from root's, so the base no longer belongs to this process.
    ASSERT_EQ(::chown(c.owner_only_base.c_str(), 65534, 65534), 0);
    WriterState w(c);
    EXPECT_EQ(w.write_record(path, "z\n"), std::make_error_code(std::errc::permission_denied));
    // The refusal happens before anything is created inside the base.
    EXPECT_TRUE(fs::is_empty(c.owner_only_base));
  }
}

// Capacity 2 holds two values and refuses a third until a receive frees space. Capacity 0 only
// hands a value to a receiver that is already waiting.
TEST(Channel, BoundedRendezvousAndClosing) {
  {
    auto [tx, rx] = make_channel<int>(2);
    int a = 1, b = 2, c = 3;
    EXPECT_EQ(tx.try_send(a), SendStatus::Ok);
    EXPECT_EQ(tx.try_send(b), SendStatus::Ok);
    EXPECT_EQ(tx.try_send(c), SendStatus::Full);
    std::deque<int> got;
    // try_recv_batch moves up to 10 queued values into got, in the order they were sent. It
    // returns Empty when nothing is queued.
    EXPECT_EQ(rx.try_recv_batch(got, 10), RecvStatus::Ok);
    EXPECT_EQ(got, (std::deque<int>{1, 2}));
    EXPECT_EQ(rx.try_recv_batch(got, 10), RecvStatus::Empty);
    EXPECT_EQ(tx.try_send(c), SendStatus::Ok);
    tx = {};  // last sender gone: what is queued is still received, then closed
    EXPECT_EQ(rx.recv_batch(got, 10, std::nullopt), RecvStatus::Ok);
    // std::nullopt means waiting without a deadline. Getting Closed instead of blocking shows that
    // dropping the last sender wakes the receiver.
    EXPECT_EQ(rx.recv_batch(got, 10, std::nullopt), RecvStatus::Closed);
  }
  {
    auto [tx, rx] = make_channel<int>(5);
    rx.reset();  // receiver gone: senders see a closed queue
    int a = 1;
    EXPECT_EQ(tx.try_send(a), SendStatus::Closed);
    // The blocking send also returns Closed at once, rather than waiting for a receiver that can
    // never come.
    EXPECT_EQ(tx.send(a), SendStatus::Closed);
  }
  {
    // With capacity 0 nothing is stored, so try_send fails unless a receiver is already waiting.
    // send blocks until the thread's recv takes the value directly.
    auto [tx, rx] = make_channel<int>(0);
    int a = 1;
    EXPECT_EQ(tx.try_send(a), SendStatus::Full);  // nobody waiting
    // A structured binding cannot be captured by name before C++20, so rx is bound by reference
    // through an init-capture.
    std::thread t([&rx = rx] {
      int v = 0;
      EXPECT_EQ(rx.recv(v), RecvStatus::Ok);
      EXPECT_EQ(v, 7);
    });
    int seven = 7;
    EXPECT_EQ(tx.send(seven), SendStatus::Ok);  // waits for the receiver to wait
    t.join();
  }
  {
    auto [tx, rx] = make_channel<int>(1);
    std::deque<int> got;
    auto start = std::chrono::steady_clock::now();
    // On an empty queue with a deadline 20 ms ahead, recv_batch returns Timeout. The next line
    // checks that it waited the full interval and did not return early.
    EXPECT_EQ(rx.recv_batch(got, 1, start + std::chrono::milliseconds(20)), RecvStatus::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  }
}

}  // namespace
}  // namespace dalu::logsink
