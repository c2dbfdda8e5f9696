// The log: entries are queued by the threads that submit them and written by
// the log's own thread ("log") to a file, to standard error, or both.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/Thread.h"
#include "log/Entry.h"
#include "log/SubsystemMap.h"

namespace vesk::logging {

class Log : private Thread {
 public:
  // At most this many entries wait for the writer; a submitter beyond it waits
  // for the writer (or, when there is none, writes the queue out itself).
  static constexpr std::size_t max_new = 10000;

  // `subs` holds the gather levels callers test; it must outlive the log.
  explicit Log(const SubsystemMap* subs);
  ~Log() override;

  const SubsystemMap& subsys() const { return *subs; }

  // Sets the file lines are appended to; takes effect at the next
  // reopen_log_file(). Without an open file (none named, or it cannot be
  // opened) lines go to standard error.
  void set_log_file(std::string_view path);
  // Sets whether lines go to standard error also while a file is open.
  void set_log_to_stderr(bool on);
  // Lines of priority 1 or below that an outsider can make us repeat at will
  // (a bad connection, a refused request) are rate-limited: of the lines of
  // one kind (same subsystem, same text once numbers are masked) at most
  // `per_window` are written in each window of `window_s` seconds; the rest
  // are counted, and a line says how many were left out. 0: no limit.
  void set_repeat_limit(unsigned per_window, unsigned window_s = 10);
  // Bounds the log file: once it would grow past `bytes`, it is renamed to
  // "<file>.1" (replacing that one) and a new file is started. 0: no bound.
  void set_max_file_size(std::uint64_t bytes);
  // Opens the configured file again (after a rename or a change of name).
  // Returns 0, or a negative errno when the file cannot be opened.
  int reopen_log_file();

  // Starts the writer thread. Also makes a failed assertion write its report
  // to this log and flush it before the process aborts.
  void start();
  // Writes out everything queued and stops the writer thread.
  void stop();
  using Thread::is_started;

  // Copies the entry's stamp, thread, priority, subsystem and text; the caller
  // may reuse the entry as soon as this returns.
  void submit_entry(Entry&& e);
  // Returns when everything submitted before the call has been written.
  void flush();
  // Writes everything queued, then the report of a failed assertion.
  void dump_on_assert(std::string_view report);

 private:
  struct QueuedEntry {
    log_time stamp;
    pthread_t thread;
    short prio;
    short subsys;
    std::string text;
  };

  // How many lines of one kind were written and left out in the current
  // window.
  struct repeat_count {
    std::uint64_t window = 0;
    unsigned written = 0;
    std::uint64_t dropped = 0;
    std::string sample;  // the first line of the kind in the window
  };

  void entry() override;
  void flush_queue();
  void write_out(std::string_view bytes);
  // Whether e is to be written; may first append to line_buf the note of
  // lines of its kind left out in an earlier window. Requires flush_mutex.
  bool _admit(const QueuedEntry& e);
  // Appends the notes of lines left out in windows before `window` and
  // forgets those kinds. Requires flush_mutex.
  void _note_dropped(std::uint64_t window);
  void _format(const QueuedEntry& e);
  void _rotate();

  const SubsystemMap* subs;

  std::mutex queue_mutex;
  std::condition_variable cond_writer;     // queue has entries, or stop
  std::condition_variable cond_submitter;  // queue has room
  std::vector<QueuedEntry> queue;          // guarded by queue_mutex
  bool stopping = false;                   // guarded by queue_mutex
  bool running = false;                    // guarded by queue_mutex

  // Serialises writers so that batches reach the sinks in submission order.
  // Lock order: flush_mutex before queue_mutex.
  std::mutex flush_mutex;
  std::vector<QueuedEntry> batch;  // guarded by flush_mutex
  std::string line_buf;            // guarded by flush_mutex
  std::string file_path;           // guarded by flush_mutex
  int fd = -1;                     // guarded by flush_mutex
  bool to_stderr = false;          // guarded by flush_mutex
  std::uint64_t max_file_size = 0;  // guarded by flush_mutex
  std::uint64_t file_size = 0;      // guarded by flush_mutex
  unsigned repeat_limit = 0;        // guarded by flush_mutex
  unsigned repeat_window_s = 10;    // guarded by flush_mutex
  std::uint64_t swept_window = 0;   // guarded by flush_mutex
  std::unordered_map<std::string, repeat_count> repeats;  // guarded by flush_mutex
  std::string key_buf;                                    // guarded by flush_mutex
  std::int64_t cached_sec = -1;   // guarded by flush_mutex; the second sec_text shows
  char sec_text[32] = {};         // guarded by flush_mutex
};

}  // namespace vesk::logging
