// The log: entries are queued by the threads that submit them and written by
// the log's own thread ("log") to a file, to standard error, or both.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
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

  void entry() override;
  void flush_queue();
  void write_out(std::string_view bytes);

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
};

}  // namespace vesk::logging
