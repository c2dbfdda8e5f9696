/*
 * Moves log lines from the submitting threads to a file or standard error in batches. Submitters
 * append copies to a queue; the writer thread, or a thread that calls flush, swaps the whole queue
 * out, formats it into one buffer and writes that, so formatting and I/O run without the queue
 * lock. During formatting, lines of priority 1 or below may be counted by kind, with the excess
 * dropped and summed up in a later note.
 */
#include "log/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "include/vesk_assert.h"

namespace vesk::logging {
namespace {

std::atomic<Log*> g_assert_log{nullptr};

void assert_hook(std::string_view report) {
  if (Log* log = g_assert_log.load(std::memory_order_acquire)) {
    log->dump_on_assert(report);
  }
}

void write_fd(int fd, std::string_view bytes) {
  // write may accept only part of the bytes, so the loop continues with the remainder.
  while (!bytes.empty()) {
    ssize_t r = ::write(fd, bytes.data(), bytes.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log sink
    }
    bytes.remove_prefix(static_cast<std::size_t>(r));
  }
}

// The kind of a line: its subsystem and its text with every number (decimal,
// or hexadecimal after "0x") replaced by '#', so that lines differing only
// in addresses, ports or counts are one kind.
void kind_of(short subsys, std::string_view text, std::string& out) {
  out.clear();
  out.append(reinterpret_cast<const char*>(&subsys), sizeof(subsys));
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      // Skipping the prefix makes "conn 0x7f2a port 6801" become "conn # port #". A run begun by a
      // digit also takes the letters a to f.
      if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
      while (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]))) ++i;
      out.push_back('#');
    } else {
      out.push_back(c);
      ++i;
    }
  }
}

// Most kinds of lines counted at once; beyond it, the counts of the oldest
// windows are given up first.
constexpr std::size_t max_repeat_kinds = 4096;

}  // namespace

Log::Log(const SubsystemMap* s) : subs(s) {}

Log::~Log() {
  // stop returns early if no writer was started; the flush after it writes what such a log still
  // has queued.
  stop();
  flush();
  std::lock_guard fl(flush_mutex);
  if (fd >= 0) ::close(fd);
}

void Log::set_log_file(std::string_view path) {
  std::lock_guard fl(flush_mutex);
  file_path = path;
}

void Log::set_log_to_stderr(bool on) {
  std::lock_guard fl(flush_mutex);
  to_stderr = on;
}

void Log::set_repeat_limit(unsigned per_window, unsigned window_s) {
  std::lock_guard fl(flush_mutex);
  repeat_limit = per_window;
  // _admit divides by the window length, so it must not be zero.
  repeat_window_s = window_s ? window_s : 1;
  if (per_window == 0) repeats.clear();
}

void Log::set_max_file_size(std::uint64_t bytes) {
  std::lock_guard fl(flush_mutex);
  max_file_size = bytes;
}

int Log::reopen_log_file() {
  std::lock_guard fl(flush_mutex);
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  if (file_path.empty()) return 0;
  int f = ::open(file_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (f < 0) {
    int err = errno;
    write_fd(2, fmt::format("log: unable to open log file \"{}\": {}\n", file_path,
                            std::strerror(err)));
    return -err;
  }
  fd = f;
  struct stat st;
  // Counting the bytes already in the file makes the size bound cover earlier runs too.
  file_size = ::fstat(f, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return 0;
}

void Log::start() {
  {
    std::lock_guard ql(queue_mutex);
    if (running) return;
    running = true;
    stopping = false;
  }
  create("log");
  g_assert_log.store(this, std::memory_order_release);
  vesk::set_assert_hook(&assert_hook);
}

void Log::stop() {
  Log* self = this;
  // Unregisters only if this log is the registered one. The exchange overwrites its first argument
  // on failure, hence the local copy.
  g_assert_log.compare_exchange_strong(self, nullptr);
  {
    std::lock_guard ql(queue_mutex);
    if (!running) return;
    stopping = true;
  }
  cond_writer.notify_all();
  join();
  std::lock_guard ql(queue_mutex);
  running = false;
  stopping = false;
  // Submitters blocked on a full queue wake, see that running is false and write the queue out
  // themselves.
  cond_submitter.notify_all();
}

void Log::entry() {
  std::unique_lock ql(queue_mutex);
  while (true) {
    if (queue.empty()) {
      // Tested only once the queue is empty, so entries queued before the stop are still written.
      if (stopping) break;
      cond_writer.wait(ql);
      continue;
    }
    // flush_queue takes flush_mutex first; keeping queue_mutex here would invert the lock order.
    ql.unlock();
    flush_queue();
    ql.lock();
  }
}

void Log::submit_entry(Entry&& e) {
  QueuedEntry q{e.stamp, e.thread, e.prio, e.subsys, std::string(e.strv())};
  std::unique_lock ql(queue_mutex);
  while (queue.size() >= max_new) {
    // The writer thread must not wait for room, since it is the one that makes it.
    if (running && !am_self()) {
      cond_submitter.wait(ql);
    } else {
      ql.unlock();
      flush_queue();
      ql.lock();
    }
  }
  queue.push_back(std::move(q));
  if (running) cond_writer.notify_one();
}

void Log::flush() { flush_queue(); }

void Log::flush_queue() {
  std::lock_guard fl(flush_mutex);
  {
    std::lock_guard ql(queue_mutex);
    // batch is empty here, so the queue gets back an empty vector whose capacity can be reused.
    // Holding flush_mutex from the swap to the write keeps batches in order.
    batch.swap(queue);
  }
  cond_submitter.notify_all();
  if (batch.empty()) return;

  line_buf.clear();
  for (const auto& e : batch) {
    if (repeat_limit == 0 || e.prio > 1 || _admit(e)) _format(e);
  }
  batch.clear();
  write_out(line_buf);
  // Gives the memory back after an unusually large batch, over 1 MiB.
  if (line_buf.capacity() > (1u << 20)) std::string().swap(line_buf);
}

void Log::_format(const QueuedEntry& e) {
  auto sec = static_cast<std::int64_t>(e.stamp.ns / 1000000000ull);
  // Lines within the same second reuse sec_text and skip the calendar conversion.
  if (sec != cached_sec) {
    std::time_t t = static_cast<std::time_t>(sec);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    std::strftime(sec_text, sizeof(sec_text), "%Y-%m-%dT%H:%M:%S", &tm);
    cached_sec = sec;
  }
  auto name = subsys_name(e.subsys);
  // Nanoseconds are cut, not rounded, to microseconds: 123456789 prints as .123456.
  fmt::format_to(std::back_inserter(line_buf), "{}.{:06}+0000 {:x} {:>2} {}: {}\n",
                 sec_text, (e.stamp.ns % 1000000000ull) / 1000,
                 static_cast<unsigned long>(e.thread), e.prio,
                 name.empty() ? std::string_view("general") : name, e.text);
}

bool Log::_admit(const QueuedEntry& e) {
  // With 10 s windows, a stamp of 1234 s falls in window 123, which spans 1230 to 1239.
  const std::uint64_t window = e.stamp.ns / 1000000000ull / repeat_window_s;
  if (window != swept_window) _note_dropped(window);
  kind_of(e.subsys, e.text, key_buf);
  auto it = repeats.find(key_buf);
  if (it == repeats.end()) {
    if (repeats.size() >= max_repeat_kinds) {
      // Passing window + 1 makes the current window count as past, so its notes are written before
      // the counts are cleared.
      _note_dropped(window + 1);
      repeats.clear();
    }
    it = repeats.emplace(key_buf, repeat_count{window, 0, 0, e.text}).first;
  }
  repeat_count& c = it->second;
  // The sweep keeps counts of later windows, so a line with an earlier stamp can meet one;
  // counting then restarts for the line's own window.
  if (c.window != window) {
    c = repeat_count{window, 0, 0, e.text};
  }
  if (c.written < repeat_limit) {
    ++c.written;
    return true;
  }
  ++c.dropped;
  return false;
}

void Log::_note_dropped(std::uint64_t window) {
  swept_window = window;
  for (auto it = repeats.begin(); it != repeats.end();) {
    if (it->second.window >= window) {
      ++it;
      continue;
    }
    if (it->second.dropped != 0) {
      fmt::format_to(std::back_inserter(line_buf),
                     "log: {} more line(s) like \"{}\" left out within {} s\n",
                     it->second.dropped, it->second.sample, repeat_window_s);
    }
    it = repeats.erase(it);
  }
}

void Log::write_out(std::string_view bytes) {
  if (fd >= 0) {
    // An empty file is never rotated, so a batch larger than the bound is still written whole.
    // With a bound of 1000 and 900 bytes present, 100 more fit but 101 rotate.
    if (max_file_size != 0 && file_size != 0 && file_size + bytes.size() > max_file_size) _rotate();
    // Checked again because _rotate can leave no file open; the batch then goes to standard error.
    if (fd >= 0) {
      write_fd(fd, bytes);
      file_size += bytes.size();
    }
  }
  if (fd < 0 || to_stderr) write_fd(2, bytes);
}

void Log::_rotate() {
  const std::string old = file_path + ".1";
  ::close(fd);
  fd = -1;
  file_size = 0;
  if (::rename(file_path.c_str(), old.c_str()) != 0) {
    // Cannot keep the old lines: start the file over rather than grow it.
    if (::truncate(file_path.c_str(), 0) != 0) return;
  }
  fd = ::open(file_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
}

void Log::dump_on_assert(std::string_view report) {
  if (am_self()) {
    // The writer itself failed: its locks may be held, write directly.
    if (fd >= 0) write_fd(fd, report);
    return;
  }
  // Must come before the lock below: flush takes flush_mutex itself, and that mutex is not
  // recursive.
  flush();
  std::lock_guard fl(flush_mutex);
  // Standard error gets the report from the assertion handler itself.
  if (fd >= 0) {
    write_fd(fd, report);
    ::fsync(fd);
  }
}

}  // namespace vesk::logging
