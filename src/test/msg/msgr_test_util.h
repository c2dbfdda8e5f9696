// Shared by the messenger tests and benchmark: contexts with a keyring, a test
// message type, and a dispatcher that records what it sees.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "auth/keyring.h"
#include "common/vesk_context.h"
#include "include/encoding.h"
#include "log/Log.h"
#include "msg/Dispatcher.h"
#include "msg/Messenger.h"
#include "test/support/temp_dir.h"

namespace msgr_test {

// A message carrying (sender, n) in its payload and any bytes in data. Every
// destruction of a received one is counted, so tests can see that a message
// was released.
class MTestSeq final : public Message {
 public:
  static constexpr int TYPE = 0x7e01;
  static inline std::atomic<long> destroyed_received{0};
  std::uint32_t sender = 0;
  std::uint64_t n = 0;

  MTestSeq() : Message(TYPE, 2, 1) {}
  MTestSeq(std::uint32_t s, std::uint64_t n) : MTestSeq() {
    sender = s;
    this->n = n;
  }
  ~MTestSeq() override {
    if (has_connection()) destroyed_received.fetch_add(1);
  }
  void encode_payload(std::uint64_t) override {
    vesk::encode(sender, payload);
    vesk::encode(n, payload);
  }
  void decode_payload() override {
    auto p = payload.cbegin();
    vesk::decode(sender, p);
    vesk::decode(n, p);
  }
  std::string_view get_type_name() const override { return "test_seq"; }
  void print(std::ostream& out) const override { out << "test_seq(" << sender << "," << n << ")"; }
};

// The same layout under a second type number, for routing tests.
class MTestOther final : public Message {
 public:
  static constexpr int TYPE = 0x7e02;
  MTestOther() : Message(TYPE, 1, 1) {}
  void encode_payload(std::uint64_t) override {}
  void decode_payload() override {}
  std::string_view get_type_name() const override { return "test_other"; }
};

inline void register_test_messages() {
  static const bool once = [] {
    vesk::register_message_type(MTestSeq::TYPE, [] { return static_cast<Message*>(new MTestSeq); });
    vesk::register_message_type(MTestOther::TYPE, [] { return static_cast<Message*>(new MTestOther); });
    return true;
  }();
  (void)once;
}

// Writes the keyring file `name`.keyring holding `key` into `dir` (0600);
// returns its path.
inline std::string write_keyring(const vesk::test::TempDir& dir, std::string_view name,
                                 const vesk::auth::secret_key& key) {
  return dir.write_file(std::string(name) + ".keyring", vesk::auth::format_keyring("client.admin", key));
}

using context_ref = boost::intrusive_ptr<vesk::common::VeskContext>;

// A context of `type` whose configuration names `keyring` (empty: none), with
// the given extra settings.
inline context_ref make_context(std::uint32_t type, const std::string& keyring,
                                std::vector<std::pair<std::string, std::string>> settings = {}) {
  VeskInitParameters ip(CODE_ENVIRONMENT_LIBRARY);
  ip.name.set(type, "test");
  auto* raw = common_preinit(ip, CODE_ENVIRONMENT_LIBRARY,
                             VESK_INIT_FLAG_NO_DEFAULT_CONFIG_FILE | VESK_INIT_FLAG_NO_MON_CONFIG);
  context_ref c(raw, false);
  c->_conf.set_val("keyring", keyring);
  for (auto& [k, v] : settings) c->_conf.set_val(k, v);
  c->_conf.apply_changes(nullptr);
  return c;
}

// Sends a context's log to a file of its own in `dir` while it lives, and
// reads back what the file holds; the file goes with the object.
class LogCapture {
 public:
  LogCapture(vesk::common::VeskContext* vct, const std::string& dir, const std::string& name)
      : vct(vct), path(dir + "/" + name + "." + std::to_string(::getpid()) + "." +
                       std::to_string(counter().fetch_add(1)) + ".log") {
    std::remove(path.c_str());
    vct->_log->set_log_file(path);
    vct->_log->reopen_log_file();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    vct->_log->flush();
    vct->_log->set_log_file("");
    vct->_log->reopen_log_file();
    std::remove(path.c_str());
  }
  // Everything logged so far.
  std::string text() {
    vct->_log->flush();
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  static std::atomic<int>& counter() {
    static std::atomic<int> n{0};
    return n;
  }
  vesk::common::VeskContext* const vct;
  const std::string path;
};

// Where a log text holds a byte that is neither printable ASCII nor a line
// end; npos when it holds none.
inline std::size_t unprintable_at(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b != '\n' && (b < 0x20 || b >= 0x7f)) return i;
  }
  return std::string::npos;
}

// Records messages and events; can be told to take only some types, and to
// take some by fast dispatch.
class Recorder : public Dispatcher {
 public:
  struct event {
    std::string what;
    ConnectionRef con;
    boost::system::error_code error;
  };

  explicit Recorder(vesk::common::VeskContext* vct, std::string name = "r")
      : Dispatcher(vct), name(std::move(name)) {}

  // Types taken by ms_dispatch (empty: all), by fast dispatch, and whether to
  // join the fast list at all.
  std::set<int> take;
  std::set<int> fast;
  bool fast_any = false;
  // Called with each message taken (normal or fast), before it is recorded.
  std::function<void(Recorder&, Message*)> on_message;

  bool ms_can_fast_dispatch_any() const override { return fast_any; }
  bool ms_can_fast_dispatch(const Message* m) const override { return fast.count(m->get_type()) > 0; }
  void ms_fast_dispatch(Message* m) override { record(m, "fast"); }
  void ms_fast_preprocess(Message*) override { preprocessed.fetch_add(1); }
  bool ms_dispatch(Message* m) override {
    {
      std::lock_guard l(lock);
      offered.push_back(m->get_type());
    }
    if (!take.empty() && !take.count(m->get_type())) return false;
    record(m, "normal");
    return true;
  }
  void ms_handle_connect(Connection* c) override { note("connect", c); }
  void ms_handle_accept(Connection* c) override { note("accept", c); }
  bool ms_handle_reset(Connection* c) override {
    note("reset", c);
    return false;
  }
  void ms_handle_remote_reset(Connection* c) override { note("remote_reset", c); }
  bool ms_handle_refused(Connection* c) override {
    note("refused", c);
    return false;
  }

  // Waits until pred() holds (under the lock); false after a generous bound,
  // so that a broken messenger fails the test instead of hanging it.
  template <typename P>
  bool wait(P pred) {
    std::unique_lock l(lock);
    return cond.wait_for(l, std::chrono::seconds(60), [&] { return pred(); });
  }
  std::size_t count_events(const std::string& what, const Connection* c = nullptr) {
    std::size_t n = 0;
    for (auto& e : events)
      if (e.what == what && (!c || e.con.get() == c)) ++n;
    return n;
  }

  const std::string name;
  std::mutex lock;
  std::condition_variable cond;
  std::vector<Message::ref> messages;     // guarded by lock
  std::vector<std::string> how;           // "fast" or "normal", guarded by lock
  std::vector<int> offered;               // types offered to ms_dispatch, guarded by lock
  std::vector<event> events;              // guarded by lock
  std::atomic<int> preprocessed{0};

 private:
  void record(Message* m, const char* kind) {
    Message::ref r(m, false);
    if (on_message) on_message(*this, m);
    {
      std::lock_guard l(lock);
      messages.push_back(std::move(r));
      how.emplace_back(kind);
    }
    cond.notify_all();
  }
  void note(const char* what, Connection* c) {
    {
      std::lock_guard l(lock);
      events.push_back({what, ConnectionRef(c), c->get_error()});
    }
    cond.notify_all();
  }
};

}  // namespace msgr_test
