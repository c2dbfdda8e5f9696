// The monitor client: one session with one of the cluster's monitors at a
// time, over the shared messenger. It authenticates (the messenger's handshake
// proves the cluster secret; the session then hands out the client's global
// id), keeps the subscriptions to the maps, answers version queries and runs
// monitor commands, and hunts for a monitor again whenever the session drops.
//
// Threads: messages and connection events arrive on the messenger's dispatch
// thread; reconnection runs on a timer thread of the client's own; the
// completions of version queries and commands are made on the io_context given
// at construction and always posted there, never run inline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "common/async/completion.h"
#include "common/dout.h"
#include "common/vesk_time.h"
#include "common/vesk_timer.h"
#include "include/buffer.h"
#include "messages/MMonCommand.h"
#include "messages/MMonGetVersion.h"
#include "mon/MonMap.h"
#include "mon/mon_error.h"
#include "msg/Connection.h"
#include "msg/Dispatcher.h"

class Messenger;
class MAuthReply;
class MConfig;
class MMonCommandAck;
class MMonGetVersionReply;
class MMonMap;

namespace vesk::common {
class VeskContext;
}

// The subscriptions a client wants. Each is a map name with the first epoch
// wanted and flags (VESK_SUBSCRIBE_ONETIME or 0 for continuous). Subscriptions
// not yet sent are "new"; once _renew_subs sent them they are "sent" until the
// session resets, when they become new again. Used under the monitor client's
// lock.
inline constexpr unsigned VESK_SUBSCRIBE_ONETIME = 1;

class MonSub {
 public:
  struct item {
    std::uint64_t start = 0;
    std::uint8_t flags = 0;
    friend bool operator==(const item&, const item&) = default;
  };

  // Returns true when (start, flags) for `what` is not already wanted, and
  // records it to be sent.
  bool want(const std::string& what, std::uint64_t start, unsigned flags);
  // Notes that epoch `have` of `what` arrived: a one-time subscription it
  // satisfies ends; a continuous one moves on to have + 1.
  void got(const std::string& what, std::uint64_t have);
  bool have_new() const noexcept { return !sub_new.empty(); }
  const std::map<std::string, item>& get_new() const noexcept { return sub_new; }
  // The new subscriptions were sent.
  void renewed();
  // The session reset: every subscription must be sent again.
  void reload();

 private:
  std::map<std::string, item> sub_new;
  std::map<std::string, item> sub_sent;
};

class MonClient : public Dispatcher {
 public:
  using VersionSig = void(boost::system::error_code, std::uint64_t, std::uint64_t);
  using VersionCompletion = vesk::async::Completion<VersionSig>;
  using CommandSig = void(boost::system::error_code, std::string, vesk::buffer::list);
  using CommandCompletion = vesk::async::Completion<CommandSig>;

  // One pending monitor command. The monitor client owns it in mon_commands
  // and frees it when the command finishes, which also cancels its timer.
  struct MonCommand {
    std::string target_name;
    int target_rank = -1;
    ConnectionRef target_con;
    unsigned send_attempts = 0;
    std::pair<std::uint32_t, std::uint32_t> last_send_attempt{0, 0};
    std::uint64_t tid;
    std::vector<std::string> cmd;
    vesk::buffer::list inbl;
    std::unique_ptr<CommandCompletion> onfinish;
    std::optional<boost::asio::steady_timer> cancel_timer;

    // Arms the cancel timer when "talvo_mon_op_timeout" is positive: when it
    // expires the command is cancelled with a timeout, unless it finished.
    MonCommand(MonClient& monc, std::uint64_t tid, std::unique_ptr<CommandCompletion> onfinish);
  };

  MonClient(vesk::common::VeskContext* vct, boost::asio::io_context& ioc);
  MonClient(const MonClient&) = delete;
  MonClient& operator=(const MonClient&) = delete;
  // Requires shutdown to have run when init did.
  ~MonClient() override;

  // Fills the monitor map from the configured monitor addresses ("mon_host",
  // "ip:port" separated by commas or spaces). Returns 0, -ENOENT when none is
  // configured, or -EINVAL when one is not an address.
  int build_initial_monmap();
  // Connects to the monitors on a messenger of its own, authenticates, takes
  // the monitor map and the configuration the monitors hand out (into the
  // context's monitor layer), and disconnects. Synchronous and needs no
  // running io_context. Returns 0 or a negative errno (-ENOENT: no monitors
  // configured; -EACCES: authentication refused; -ECONNREFUSED: every
  // monitor refused the connection, without waiting for the timeout;
  // -ETIMEDOUT).
  int get_monmap_and_config();

  void set_messenger(Messenger* m) { messenger = m; }
  Messenger* get_messenger() const { return messenger; }
  // Kept for the services a client wants tickets for; the session does not
  // depend on it.
  void set_want_keys(std::uint32_t keys) { want_keys = keys; }

  // Registers as the first dispatcher of the messenger. Requires a messenger.
  // Returns 0.
  int init();
  // Opens the session (hunting through the monitors) and waits until it is
  // authenticated. Returns 0; -EACCES when the client has no usable key, or
  // when every monitor it reached turned down its proof of the cluster
  // secret a few times in a row (a handshake corrupted on the way is only
  // tried again); -ENOENT without monitors; -ETIMEDOUT after `timeout`
  // seconds (0: no limit).
  int authenticate(double timeout);
  // Stops hunting, closes the session and finishes what is pending: version
  // queries and commands complete with monc_errc::shutting_down.
  void shutdown();

  // Sends m to the current monitor, or as soon as a session is open.
  void send_mon_message(Message::ref m);
  // The same with monc_lock held.
  void _send_mon_message(Message::ref m);
  // Sends the new subscriptions when a session is open. Requires monc_lock.
  void _renew_subs();
  void renew_subs() {
    std::scoped_lock l(monc_lock);
    _renew_subs();
  }

  // Asks the monitors for the newest and oldest version of `map`; `handler`
  // gets (error, newest, oldest) on the io_context. A session reset answers
  // with monc_errc::session_reset (equivalent to EAGAIN); shutdown with
  // monc_errc::shutting_down.
  template <typename Handler>
  void get_version(std::string map, Handler&& handler) {
    std::scoped_lock l(monc_lock);
    auto c = VersionCompletion::make(ioc.get_executor(), std::forward<Handler>(handler));
    if (!initialized || stopping) {
      VersionCompletion::post(std::move(c), monc_errc::shutting_down, 0, 0);
      return;
    }
    auto m = vesk::make_message<MMonGetVersion>();
    m->what = std::move(map);
    m->handle = ++version_req_id;
    version_requests.emplace(m->handle, std::move(c));
    _send_mon_message(std::move(m));
  }

  // Runs a monitor command; `onfinish` gets (error, status text, output) on
  // the io_context, exactly once. A monitor's negative answer arrives as its
  // errno in mon_category().
  template <typename Handler>
  void start_mon_command(const std::vector<std::string>& cmd, const vesk::buffer::list& inbl,
                         Handler&& onfinish) {
    // Without this file's or the caller's line prefix: the line reads exactly
    // start_mon_command cmd=[a,b].
    dout_impl(vct, vesk_subsys_monc, 10) *_dout << "start_mon_command" << " cmd=" << words(cmd)
                                               << dendl;
    std::scoped_lock l(monc_lock);
    auto c = CommandCompletion::make(ioc.get_executor(), std::forward<Handler>(onfinish));
    if (!initialized || stopping) {
      CommandCompletion::post(std::move(c), monc_errc::shutting_down, std::string{},
                              vesk::buffer::list{});
      return;
    }
    auto r = std::make_unique<MonCommand>(*this, ++last_mon_command_tid, std::move(c));
    r->cmd = cmd;
    r->inbl = inbl;
    MonCommand* p = r.get();
    mon_commands.emplace(p->tid, std::move(r));
    _send_command(p);
  }
  // Sends the command when a session is open; it is sent again on every new
  // session until it finishes. Requires monc_lock.
  void _send_command(MonCommand* r);
  // Finishes the pending command `tid` with `ec` (a timeout unless said
  // otherwise) and an empty output; an id no longer pending is ignored.
  // Requires monc_lock.
  void _cancel_mon_command(std::uint64_t tid,
                           boost::system::error_code ec = boost::system::errc::make_error_code(
                               boost::system::errc::timed_out));

  bool is_authenticated() const {
    std::scoped_lock l(monc_lock);
    return state == session_state::open;
  }
  // The global id of the session. Requires monc_lock.
  std::uint64_t get_global_id() const { return global_id; }
  const uuid_d& get_fsid() const noexcept { return monmap.fsid; }
  boost::asio::io_context& get_io_context() { return ioc; }

  // Dispatcher.
  bool ms_dispatch(Message* m) override;
  void ms_handle_connect(Connection* con) override;
  bool ms_handle_reset(Connection* con) override;
  void ms_handle_remote_reset(Connection* con) override;
  bool ms_handle_refused(Connection* con) override;

  // Guards everything below that says so, and the monitor map and subscriptions.
  mutable std::mutex monc_lock;
  // Guarded by monc_lock, except its fsid: written once, before the first
  // session opens, and read without the lock from then on.
  MonMap monmap;
  MonSub sub;     // guarded by monc_lock

 private:
  enum class session_state { none, connecting, authenticating, open };
  struct words_t {
    const std::vector<std::string>& w;
  };
  static words_t words(const std::vector<std::string>& w) { return {w}; }
  friend std::ostream& operator<<(std::ostream& out, words_t w) {
    out << "[";
    for (std::size_t i = 0; i < w.w.size(); ++i) out << (i ? "," : "") << w.w[i];
    return out << "]";
  }

  void _reopen_session();
  void _schedule_reopen();
  void _reset_session(Connection* con);
  // Ends the hunt before the first session: authenticate returns r.
  // Requires monc_lock.
  void _give_up(int r);
  // Records how the attempt at the current monitor ended (ec) in
  // proof_records. Returns whether the key is to be taken as wrong.
  // Requires monc_lock.
  bool _proof_refused_everywhere(const boost::system::error_code& ec);
  // A monitor sent a map that does not decode or names no monitor or
  // cluster: its session ends and the client hunts on; before the first
  // session, once every monitor did so, authentication fails with -EBADMSG.
  // Requires monc_lock.
  void _bad_monmap(Connection* con, const std::string& why);
  // Opens the session once the monitor answered the authentication and sent
  // its map. Requires monc_lock.
  void _finish_auth();
  void _finish_command(std::uint64_t tid, boost::system::error_code ec, std::string rs,
                       vesk::buffer::list out);
  void handle_auth_reply(Connection* con, MAuthReply* m);
  void handle_monmap(Connection* con, MMonMap* m);
  void handle_config(MConfig* m);
  void handle_get_version_reply(MMonGetVersionReply* m);
  void handle_command_ack(MMonCommandAck* m);

  boost::asio::io_context& ioc;
  Messenger* messenger = nullptr;
  std::uint32_t want_keys = 0;
  std::unique_ptr<vesk::timer<vesk::mono_clock>> timer;

  bool initialized = false;                      // guarded by monc_lock
  bool stopping = false;                         // guarded by monc_lock
  session_state state = session_state::none;     // guarded by monc_lock
  ConnectionRef cur_con;                         // guarded by monc_lock
  std::size_t cur_rank = 0;                      // guarded by monc_lock
  std::uint64_t global_id = 0;                   // guarded by monc_lock
  bool hunting_wanted = false;                   // guarded by monc_lock
  std::uint64_t reopen_event = 0;                // guarded by monc_lock
  std::chrono::milliseconds backoff{0};          // guarded by monc_lock
  int auth_error = 0;                            // guarded by monc_lock
  bool auth_replied = false;                     // guarded by monc_lock
  bool had_session = false;                      // guarded by monc_lock
  bool got_config = false;                       // guarded by monc_lock
  // While fetching the map and configuration: the monitors that refused the
  // connection; when all have, the fetch fails at once.
  bool fail_when_all_refuse = false;             // guarded by monc_lock
  std::vector<bool> refused_ranks;               // guarded by monc_lock
  // Before the first session: the monitors that sent a map that is no use.
  std::vector<bool> bad_map_ranks;               // guarded by monc_lock
  // Before the first session, by rank: how many of the last attempts at
  // that monitor in a row ended because the proofs did not match, or that
  // the last one ended before the proofs were compared (a refusal, a reset,
  // a silent monitor). The key is taken to be wrong once one monitor at
  // least turned it down a few times in a row and every other one did too
  // or could not be reached; until then each is tried again.
  struct proof_record {
    unsigned refused_in_a_row = 0;
    bool unjudged = false;
  };
  std::vector<proof_record> proof_records;       // guarded by monc_lock
  boost::system::error_code last_proof_error;    // guarded by monc_lock
  bool silent_monitor = false;  // one accepted but never answered; guarded by monc_lock
  std::map<std::string, std::string> mon_config;  // guarded by monc_lock
  std::condition_variable session_cond;          // signalled on session changes
  std::deque<Message::ref> waiting_for_session;  // guarded by monc_lock

  std::uint64_t version_req_id = 0;  // guarded by monc_lock
  std::map<std::uint64_t, std::unique_ptr<VersionCompletion>> version_requests;  // guarded by monc_lock

  // What a command's cancel timer reaches the client through: a timer that
  // fired just before the client was destroyed finds null here instead of
  // freed memory. Cleared by the destructor; taken before monc_lock.
  struct timer_anchor {
    explicit timer_anchor(MonClient* m) : monc(m) {}
    std::mutex lock;
    MonClient* monc;  // guarded by lock
  };
  std::shared_ptr<timer_anchor> anchor = std::make_shared<timer_anchor>(this);

  std::uint64_t last_mon_command_tid = 0;  // guarded by monc_lock
  std::map<std::uint64_t, std::unique_ptr<MonCommand>> mon_commands;  // guarded by monc_lock
};
