/*
 * Keeps a session with one monitor and sends subscriptions, version queries and commands over it.
 * _reopen_session connects, ms_handle_connect sends the authentication request, handle_auth_reply
 * stores the global id, and the monitor map that follows opens the session in _finish_auth. A lost
 * connection goes through _reset_session, which schedules the next attempt on the timer thread.
 * Work that cannot be sent yet is kept until a session opens. Callers set a messenger, then run
 * init, authenticate and finally shutdown. Methods with a leading underscore expect monc_lock to
 * be held.
 */
#include "mon/MonClient.h"

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "common/config_duration.h"
#include "common/escaped.h"
#include "common/vesk_context.h"
#include "messages/MAuth.h"
#include "messages/MConfig.h"
#include "messages/MMonCommandAck.h"
#include "messages/MMonGetVersionReply.h"
#include "messages/MMonMap.h"
#include "messages/MMonSubscribe.h"
#include "messages/mon_messages.h"
#include "msg/Messenger.h"
#include "msg/frames.h"
#include "msg/msg_types.h"

#undef dout_subsys
#define dout_subsys vesk_subsys_monc
#undef dout_prefix
#define dout_prefix *_dout << "monclient: "

namespace {
constexpr std::chrono::milliseconds min_backoff{20};
constexpr std::chrono::milliseconds max_backoff{2000};
// Before the first session: how many times in a row every monitor must turn
// our proof down before the key is taken to be wrong (see proof_records).
constexpr unsigned proof_refusals_to_give_up = 3;

// Whether a refused connection failed because the two ends' proofs of the
// cluster secret did not match: the monitor rejected ours, or its own did
// not check out. Keys that differ do that every time; a handshake corrupted
// on the way does it once.
bool is_proof_error(const boost::system::error_code& ec) {
  return ec == make_error_code(vesk::msgr::errc::auth_rejected) ||
         ec == make_error_code(vesk::msgr::errc::auth_failed);
}

// A monitor as log lines name it: "monitor a at 127.0.0.1:6789". Escaped,
// since once a monitor sent its map, the map's names and addresses are its.
struct monitor_at {
  const MonMap& map;
  std::size_t rank;
};
// The rank may lie past the end of the map, because a newer map can be shorter than the one the
// rank came from.
std::ostream& operator<<(std::ostream& out, const monitor_at& m) {
  if (m.rank >= m.map.mons.size()) return out << "monitor of rank " << m.rank;
  const auto& [name, addr] = m.map.mons[m.rank];
  return out << "monitor " << vesk::escaped(name) << " at " << vesk::escaped(addr);
}
}  // namespace

// ---- MonSub ------------------------------------------------------------------

bool MonSub::want(const std::string& what, std::uint64_t start, unsigned flags) {
  const item it{start, static_cast<std::uint8_t>(flags)};
  if (auto i = sub_new.find(what); i != sub_new.end() && i->second == it) return false;
  // A sent item counts only while no newer one waits. With start 5 sent and start 7 waiting,
  // asking for 5 again must replace the 7, or the next renewal would send 7.
  if (auto i = sub_sent.find(what); i != sub_sent.end() && i->second == it &&
                                    !sub_new.contains(what)) {
    return false;
  }
  sub_new[what] = it;
  return true;
}

// With start 5, epoch 4 changes nothing, while epoch 7 ends a one-time subscription or moves a
// continuous one to start 8. Both maps are updated, since a name can be in each; moving the sent
// entry on is what lets a resend after a reset skip epochs already received.
void MonSub::got(const std::string& what, std::uint64_t have) {
  for (auto* subs : {&sub_new, &sub_sent}) {
    auto i = subs->find(what);
    if (i == subs->end() || i->second.start > have) continue;
    if (i->second.flags & VESK_SUBSCRIBE_ONETIME) {
      subs->erase(i);
    } else {
      i->second.start = have + 1;
    }
  }
}

// A newly sent item overwrites the older sent one of the same name.
void MonSub::renewed() {
  for (auto& [what, it] : sub_new) sub_sent[what] = it;
  sub_new.clear();
}

// try_emplace keeps an item that is already waiting, so a newer request wins over the one sent in
// the old session.
void MonSub::reload() {
  for (auto& [what, it] : sub_sent) sub_new.try_emplace(what, it);
  sub_sent.clear();
}

// ---- MonCommand ----------------------------------------------------------------

MonClient::MonCommand::MonCommand(MonClient& monc, std::uint64_t t,
                                  std::unique_ptr<CommandCompletion> c)
    : tid(t), onfinish(std::move(c)) {
  const auto timeout = monc.vct->_conf.get_val<std::chrono::seconds>("talvo_mon_op_timeout");
  if (timeout.count() > 0) {
    cancel_timer.emplace(monc.ioc, vesk::common::clamp_duration<boost::asio::steady_timer::duration>(timeout));
    // The handler captures the id and the shared anchor, not the command, which may be freed by
    // the time it runs. An error means the timer was cancelled. If the command finished just as
    // the timer expired, the id is no longer pending and the cancel does nothing.
    cancel_timer->async_wait([tid = t, anchor = monc.anchor](boost::system::error_code ec) {
      if (ec) return;
      std::scoped_lock g(anchor->lock);
      if (!anchor->monc) return;
      std::scoped_lock l(anchor->monc->monc_lock);
      anchor->monc->_cancel_mon_command(tid);
    });
  }
}

// ---- MonClient -----------------------------------------------------------------

MonClient::MonClient(vesk::common::VeskContext* vct, boost::asio::io_context& ioc)
    : Dispatcher(vct), ioc(ioc) {
  vesk::register_mon_messages();
}

MonClient::~MonClient() {
  {
    // Waits for a timeout handler that is already inside the client; one that starts later finds
    // null.
    std::scoped_lock g(anchor->lock);
    anchor->monc = nullptr;
  }
  // A client that was never initialised (or was shut down) holds nothing.
  timer.reset();
}

int MonClient::build_initial_monmap() {
  const auto hosts = vct->_conf.get_val<std::string>("mon_host");
  std::vector<std::pair<std::string, std::string>> mons;
  std::string tok;
  auto flush = [&]() -> bool {
    if (tok.empty()) return true;
    entity_addr_t a;
    if (!a.parse(tok) || a.get_port() == 0) {
      lderr(vct) << "build_initial_monmap: not a monitor address: " << tok << dendl;
      return false;
    }
    // Names come from the position in the list: the first monitor is "a", the second "b", and the
    // 27th is "a" again. They serve until a monitor sends its own map.
    mons.emplace_back(std::string(1, char('a' + mons.size() % 26)), tok);
    tok.clear();
    return true;
  };
  // Separators in a row produce empty tokens, which flush skips. The map is replaced only after
  // the whole list has parsed, so a bad address leaves the earlier map untouched.
  for (char c : hosts) {
    if (c == ',' || c == ';' || c == ' ' || c == '\t') {
      if (!flush()) return -EINVAL;
    } else {
      tok += c;
    }
  }
  if (!flush()) return -EINVAL;
  if (mons.empty()) {
    lderr(vct) << "build_initial_monmap: no monitors configured (mon_host)" << dendl;
    return -ENOENT;
  }
  std::scoped_lock l(monc_lock);
  monmap.epoch = 0;
  monmap.mons = std::move(mons);
  return 0;
}

// Runs a complete short session on a temporary messenger and then puts the client back to its
// state before init, keeping the monitor map it learned. It swaps the messenger member without a
// lock, so it must not run while the client is in use.
int MonClient::get_monmap_and_config() {
  ldout(vct, 10) << "get_monmap_and_config" << dendl;
  bool have_map;
  {
    std::scoped_lock l(monc_lock);
    have_map = !monmap.mons.empty();
  }
  if (!have_map) {
    if (int r = build_initial_monmap(); r < 0) return r;
  }
  std::unique_ptr<Messenger> m(Messenger::create_client_messenger(vct, "temp_mon_client"));
  if (!m) return -ENOMEM;
  Messenger* saved = messenger;
  messenger = m.get();
  init();
  {
    // Set before the messenger starts, so that the first refusal is already counted. One flag per
    // rank of the configured map.
    std::scoped_lock l(monc_lock);
    fail_when_all_refuse = true;
    refused_ranks.assign(monmap.mons.size(), false);
  }
  messenger->start();
  int r = authenticate(vct->_conf.get_val<double>("client_mount_timeout"));
  std::map<std::string, std::string> config;
  if (r == 0) {
    // The configuration follows the authentication reply on the same session.
    std::unique_lock l(monc_lock);
    // Hunting stays on during this wait, so a session that drops here is replaced and the
    // configuration can still arrive within the ten seconds.
    session_cond.wait_for(l, std::chrono::seconds(10), [this] { return got_config || stopping; });
    if (!got_config) {
      r = -ETIMEDOUT;
    } else {
      config = mon_config;
    }
  }
  // The client closes its session first, then the messenger is stopped and waited for, and only
  // then destroyed, since the client still points to it.
  shutdown();
  messenger->shutdown();
  messenger->wait();
  m.reset();
  {
    // Without this reset a later authenticate would start from leftovers: had_session, for
    // instance, would keep a wrong key from being final. Subscriptions made before the call are
    // dropped too.
    std::scoped_lock l(monc_lock);
    messenger = saved;
    initialized = false;
    stopping = false;
    state = session_state::none;
    global_id = 0;
    auth_error = 0;
    had_session = false;
    got_config = false;
    auth_replied = false;
    fail_when_all_refuse = false;
    refused_ranks.clear();
    silent_monitor = false;
    sub = MonSub{};
  }
  // Applied only on success, from the local copy, with monc_lock already released.
  if (r == 0) {
    std::ostringstream err;
    vct->_conf.set_mon_vals(config, &err);
    if (!err.str().empty()) ldout(vct, 1) << "configuration from the monitors: " << err.str() << dendl;
  }
  return r;
}

// Can run again after shutdown, which frees the timer; a new one is made here. The dispatcher is
// registered last, so that the first event finds the flags and the timer ready.
int MonClient::init() {
  ldout(vct, 10) << "init" << dendl;
  vesk_assert(messenger);
  {
    std::scoped_lock l(monc_lock);
    initialized = true;
    stopping = false;
  }
  if (!timer) timer = std::make_unique<vesk::timer<vesk::mono_clock>>();
  messenger->add_dispatcher_head(this);
  return 0;
}

// Starts the hunt and sleeps until a session opens, a final error is set, or shutdown begins. An
// open session returns 0 at once. Clearing the earlier error and proof records gives each call a
// fresh verdict.
int MonClient::authenticate(double timeout) {
  std::unique_lock l(monc_lock);
  if (state == session_state::open) return 0;
  if (monmap.mons.empty()) return -ENOENT;
  if (!initialized || stopping) return -ESHUTDOWN;
  ldout(vct, 10) << "authenticate timeout " << timeout << dendl;
  auth_error = 0;
  proof_records.clear();
  hunting_wanted = true;
  // An attempt that is under way or already scheduled is left to run; starting another would drop
  // its connection.
  if (state == session_state::none && !reopen_event) _reopen_session();
  auto done = [this] { return state == session_state::open || auth_error != 0 || stopping; };
  if (timeout > 0) {
    // A timeout ends only the wait. hunting_wanted stays set, so the client goes on trying in the
    // background and a later call may find the session open.
    if (!session_cond.wait_for(l, vesk::common::clamp_duration(timeout), done)) {
      lderr(vct) << "authenticate timed out after " << timeout << " seconds" << dendl;
      return -ETIMEDOUT;
    }
  } else {
    session_cond.wait(l, done);
  }
  if (state == session_state::open) return 0;
  if (stopping) return -ESHUTDOWN;
  return auth_error;
}

// Pending work is moved out under the lock and completed after it is released. The timer must also
// be joined without the lock, because its callback takes monc_lock and would otherwise deadlock
// with the join.
void MonClient::shutdown() {
  ldout(vct, 10) << "shutdown" << dendl;
  std::map<std::uint64_t, std::unique_ptr<VersionCompletion>> versions;
  std::map<std::uint64_t, std::unique_ptr<MonCommand>> commands;
  ConnectionRef con;
  {
    std::scoped_lock l(monc_lock);
    stopping = true;
    hunting_wanted = false;
    if (reopen_event && timer) timer->cancel_event(reopen_event);
    reopen_event = 0;
    con = std::move(cur_con);
    state = session_state::none;
    waiting_for_session.clear();
    versions.swap(version_requests);
    commands.swap(mon_commands);
    session_cond.notify_all();
  }
  if (con) con->mark_down();
  // The timer thread may run a reopen that saw stopping; joining it here makes
  // sure none is left when the client goes away.
  timer.reset();
  for (auto& [h, c] : versions) {
    VersionCompletion::post(std::move(c), monc_errc::shutting_down, 0, 0);
  }
  for (auto& [tid, r] : commands) {
    CommandCompletion::post(std::move(r->onfinish), monc_errc::shutting_down, std::string{},
                            vesk::buffer::list{});
  }
}

// The event id is cleared before any early return; if it stayed set, _schedule_reopen would take
// an attempt as pending and never schedule another.
void MonClient::_reopen_session() {
  reopen_event = 0;
  if (stopping || !hunting_wanted || !messenger || monmap.mons.empty()) return;
  if (cur_con) {
    cur_con->mark_down();
    cur_con.reset();
  }
  // The rank moves on before it is used. From the initial 0 with three monitors, the order is 1,
  // 2, 0; with one monitor it stays 0.
  cur_rank = (cur_rank + 1) % monmap.mons.size();
  entity_addr_t a;
  a.parse(monmap.mons[cur_rank].second);
  ldout(vct, 10) << "_reopen_session rank " << cur_rank << " "
                 << vesk::escaped(monmap.mons[cur_rank].second) << dendl;
  state = session_state::connecting;
  cur_con = messenger->connect_to_mon(entity_addrvec_t(a));
}

void MonClient::_schedule_reopen() {
  // stopping is tested first because shutdown frees the timer outside the lock once that flag is
  // set. A pending event is enough, so a second failure adds none.
  if (stopping || !hunting_wanted || reopen_event || !timer) return;
  // A failure at one monitor says nothing of the next: the wait grows once
  // per pass through the map, so that the client soon gets to every monitor
  // and then backs off.
  const bool pass_done = monmap.mons.empty() || (cur_rank + 1) % monmap.mons.size() == 0;
  // With one monitor, every failure completes a pass: the waits are 20, 40, 80 ms and so on up to
  // 2000. With three, failures at ranks 1, 2, 0, 1, 2 wait 20, 40, 40, 40, 80 ms. The lower bound
  // lifts the initial 0, which doubling alone would never change.
  backoff = std::clamp(pass_done ? backoff * 2 : backoff, min_backoff, max_backoff);
  reopen_event = timer->schedule_event(backoff, [this] {
    std::scoped_lock l(monc_lock);
    _reopen_session();
  });
}

// Drops the connection and sorts the pending work: subscriptions become new again, version queries
// fail, commands stay for the next session. Posting completions under the lock is possible because
// they never run inline.
void MonClient::_reset_session(Connection* con) {
  ldout(vct, 1) << "session with the monitor reset: " << con->get_error().message() << dendl;
  cur_con.reset();
  state = session_state::none;
  sub.reload();
  // Version queries of the old session are not resent: their callers ask
  // again on EAGAIN.
  auto versions = std::move(version_requests);
  // A moved-from map has no guaranteed content, so it is emptied explicitly.
  version_requests.clear();
  for (auto& [h, c] : versions) {
    VersionCompletion::post(std::move(c), monc_errc::session_reset, 0, 0);
  }
  for (auto& [tid, r] : mon_commands) r->target_con.reset();
  _schedule_reopen();
}

// The error wakes authenticate, and turning hunting off keeps further attempts from being
// scheduled. A later authenticate turns it on again.
void MonClient::_give_up(int r) {
  auth_error = r;
  hunting_wanted = false;
  cur_con.reset();
  state = session_state::none;
  session_cond.notify_all();
}

bool MonClient::_proof_refused_everywhere(const boost::system::error_code& ec) {
  if (cur_rank >= monmap.mons.size()) return false;
  if (proof_records.size() != monmap.mons.size()) proof_records.assign(monmap.mons.size(), {});
  auto& r = proof_records[cur_rank];
  // A failed proof adds to the row; any other ending sets the count back to 0 and marks the
  // monitor unjudged. Two failed proofs followed by a timeout therefore need three new ones.
  if (is_proof_error(ec)) {
    ++r.refused_in_a_row;
    r.unjudged = false;
    last_proof_error = ec;
  } else {
    r = {0, true};
  }
  const auto refused = [](const proof_record& p) { return p.refused_in_a_row >= proof_refusals_to_give_up; };
  // With two monitors, three failed proofs at one and an unreachable other give true. A monitor
  // not tried yet is neither refused nor unjudged, so it holds the verdict back, and so does a
  // count of 1 or 2. At least one monitor must have reached three; unreachable monitors alone
  // prove nothing about the key.
  return std::any_of(proof_records.begin(), proof_records.end(), refused) &&
         std::all_of(proof_records.begin(), proof_records.end(),
                     [&](const proof_record& p) { return refused(p) || p.unjudged; });
}

// The check against cur_con comes first, because handle_monmap decodes without the lock and the
// session may have been replaced meanwhile.
void MonClient::_bad_monmap(Connection* con, const std::string& why) {
  if (con != cur_con.get()) return;
  lderr(vct) << monitor_at{monmap, cur_rank} << " sent " << why << "; ending its session" << dendl;
  // Marked down, the connection owes no reset: the session ends here.
  cur_con->mark_down();
  if (!had_session && !monmap.mons.empty()) {
    if (bad_map_ranks.size() != monmap.mons.size()) bad_map_ranks.assign(monmap.mons.size(), false);
    // The rank is capped to the last index, since it can be past the end of the map.
    bad_map_ranks[std::min(cur_rank, bad_map_ranks.size() - 1)] = true;
    if (std::all_of(bad_map_ranks.begin(), bad_map_ranks.end(), [](bool b) { return b; })) {
      lderr(vct) << "every monitor sent a monitor map that is of no use; giving up" << dendl;
      return _give_up(-EBADMSG);
    }
  }
  _reset_session(con);
}

// Events of connections to other peers are passed on with false. One from an earlier monitor
// connection is consumed without effect, so that it cannot tear down the current session.
bool MonClient::ms_handle_reset(Connection* con) {
  if (!con->peer_is_mon()) return false;
  std::scoped_lock l(monc_lock);
  if (con != cur_con.get()) return true;
  _reset_session(con);
  return true;
}

void MonClient::ms_handle_remote_reset(Connection* con) { (void)con; }

// Decides whether a failed attempt is final or just leads to the next monitor. Once a session has
// existed no refusal is final, and the client hunts on.
bool MonClient::ms_handle_refused(Connection* con) {
  if (!con->peer_is_mon()) return false;
  std::scoped_lock l(monc_lock);
  if (con != cur_con.get()) return true;
  const auto ec = con->get_error();
  if (!had_session) {
    // Before the first session a missing key is final, and so is a key that
    // every monitor turned down a few times in a row.
    const bool no_key = ec == make_error_code(vesk::msgr::errc::no_keyring);
    if (no_key || _proof_refused_everywhere(ec)) {
      lderr(vct) << "authentication with the monitor failed: "
                 << (no_key ? ec : last_proof_error).message() << dendl;
      _give_up(-EACCES);
      return true;
    }
  }
  // Only the fetch of map and configuration fails early like this. Failed proofs are left out,
  // since such a monitor did answer; the proof records judge those.
  if (fail_when_all_refuse && !had_session && !is_proof_error(ec) && cur_rank < refused_ranks.size()) {
    // Nobody is there to answer: hunting on would only wait for the mount
    // timeout.
    if (ec == make_error_code(vesk::msgr::errc::timed_out)) {
      // Something listens there but does not speak: the operator must learn
      // which address it is, and that it is not a refusal.
      lderr(vct) << monitor_at{monmap, cur_rank}
                 << " accepted the connection but did not answer within the handshake timeout"
                 << dendl;
      silent_monitor = true;
    }
    refused_ranks[cur_rank] = true;
    // With three monitors, one refusal from each ends the fetch after a single pass. The result is
    // -ECONNREFUSED, or -ETIMEDOUT if at least one of them accepted the connection and stayed
    // silent.
    if (std::all_of(refused_ranks.begin(), refused_ranks.end(), [](bool b) { return b; })) {
      if (silent_monitor) {
        lderr(vct) << "no monitor answered: each refused the connection or did not complete "
                      "the handshake in time"
                   << dendl;
        _give_up(-ETIMEDOUT);
      } else {
        lderr(vct) << "every monitor refused the connection (the last, " << monitor_at{monmap, cur_rank}
                   << ": " << ec.message() << ")" << dendl;
        _give_up(-ECONNREFUSED);
      }
      return true;
    }
  }
  _reset_session(con);
  return true;
}

// Starts the second step of the session. The request goes straight to the connection, because
// _send_mon_message would queue it until the session is open, which needs the reply to this very
// message.
void MonClient::ms_handle_connect(Connection* con) {
  if (!con->peer_is_mon()) return;
  std::scoped_lock l(monc_lock);
  if (con != cur_con.get()) return;
  ldout(vct, 10) << "connected to the monitor, authenticating" << dendl;
  // The monitor took our proof: whatever it turned down before was no
  // verdict on the key.
  if (cur_rank < proof_records.size()) proof_records[cur_rank] = {};
  state = session_state::authenticating;
  auth_replied = false;
  auto m = vesk::make_message<MAuth>();
  m->entity_type = static_cast<std::uint8_t>(vct->get_module_type());
  m->entity_id = vct->_conf.get_name().get_id();
  // Still 0 before the first session; afterwards it is the id that the last successful reply gave.
  m->old_global_id = global_id;
  con->send_message2(std::move(m));
}

// The first switch settles ownership: other types return false before the reference is taken, so
// later dispatchers can have them.
bool MonClient::ms_dispatch(Message* m) {
  switch (m->get_type()) {
    case VESK_MSG_AUTH_REPLY:
    case VESK_MSG_MON_MAP:
    case VESK_MSG_CONFIG:
    case VESK_MSG_MON_GET_VERSION_REPLY:
    case VESK_MSG_MON_COMMAND_ACK:
      break;
    default:
      return false;
  }
  Message::ref ref(m, false);  // consumed
  auto con = m->get_connection();
  {
    // The lock is released before the handlers run, since they take it themselves and the mutex is
    // not recursive. The session can change in between, which is why handle_auth_reply compares
    // the connection again.
    std::scoped_lock l(monc_lock);
    if (!con || con != cur_con) {
      ldout(vct, 10) << "dropping " << *m << " from an old session" << dendl;
      return true;
    }
  }
  switch (m->get_type()) {
    case VESK_MSG_AUTH_REPLY:
      handle_auth_reply(con.get(), static_cast<MAuthReply*>(m));
      break;
    case VESK_MSG_MON_MAP:
      handle_monmap(con.get(), static_cast<MMonMap*>(m));
      break;
    case VESK_MSG_CONFIG:
      handle_config(static_cast<MConfig*>(m));
      break;
    case VESK_MSG_MON_GET_VERSION_REPLY:
      handle_get_version_reply(static_cast<MMonGetVersionReply*>(m));
      break;
    case VESK_MSG_MON_COMMAND_ACK:
      handle_command_ack(static_cast<MMonCommandAck*>(m));
      break;
  }
  return true;
}

void MonClient::handle_auth_reply(Connection* con, MAuthReply* m) {
  std::scoped_lock l(monc_lock);
  if (con != cur_con.get() || state != session_state::authenticating) return;
  if (m->result < 0) {
    lderr(vct) << "the monitor refused the session: " << vesk::escaped(m->status) << " ("
               << m->result << ")" << dendl;
    // The first refusal ever is final and becomes the result of authenticate. Later ones only move
    // the hunt on; the subscriptions were already set to be resent when the previous session
    // reset.
    cur_con->mark_down();
    if (!had_session) return _give_up(m->result);
    cur_con.reset();
    state = session_state::none;
    _schedule_reopen();
    return;
  }
  ldout(vct, 1) << "authenticated, global_id " << m->global_id << dendl;
  global_id = m->global_id;
  auth_replied = true;
  // The session opens with the monitor map that follows, so that nobody
  // sees an open session without the cluster's fsid.
}

// The state must be open before anything is sent, because _renew_subs and _send_command do nothing
// otherwise. Commands started while no session was open get their first send here.
void MonClient::_finish_auth() {
  state = session_state::open;
  had_session = true;
  backoff = std::chrono::milliseconds(0);
  // What waited for the session, then the subscriptions and the commands
  // again.
  while (!waiting_for_session.empty()) {
    cur_con->send_message2(std::move(waiting_for_session.front()));
    waiting_for_session.pop_front();
  }
  _renew_subs();
  for (auto& [tid, r] : mon_commands) _send_command(r.get());
  session_cond.notify_all();
}

// Decoding works on local data only, so it runs before the lock is taken.
void MonClient::handle_monmap(Connection* con, MMonMap* m) {
  MonMap map;
  std::string bad;
  try {
    auto p = m->monmapbl.cbegin();
    map.decode(p);
  } catch (const vesk::buffer::error& e) {
    bad = std::string("a monitor map that does not decode: ") + e.what();
  }
  std::scoped_lock l(monc_lock);
  if (bad.empty() && (map.mons.empty() || map.fsid.is_zero())) bad = "a monitor map without monitors or fsid";
  if (!bad.empty()) return _bad_monmap(con, bad);
  // A zero fsid means that no map was accepted yet, so the first valid one decides which cluster
  // the client belongs to.
  if (!monmap.fsid.is_zero() && map.fsid != monmap.fsid) {
    lderr(vct) << "ignoring the monitor map of another cluster " << map.fsid << dendl;
    return;
  }
  ldout(vct, 10) << "got " << map << dendl;
  // Keep the rank of the monitor we talk to when it is still in the map.
  const std::string cur = cur_rank < monmap.mons.size() ? monmap.mons[cur_rank].second : "";
  // The fsid is read without the lock: it is written once, here, before the
  // first session opens, and never changes after.
  if (monmap.fsid.is_zero()) monmap.fsid = map.fsid;
  monmap.epoch = map.epoch;
  monmap.mons = std::move(map.mons);
  monmap.persistent_features = map.persistent_features;
  monmap.optional_features = map.optional_features;
  // Matched by address, as names and positions may differ between maps. If the address is gone,
  // cur_rank keeps its number, which may be past the new end; its users check the range or take it
  // modulo the size.
  for (std::size_t i = 0; i < monmap.mons.size(); ++i) {
    if (monmap.mons[i].second == cur) cur_rank = i;
  }
  sub.got("monmap", monmap.epoch);
  // A map opens the session only after a positive reply. In an open session it just updates the
  // stored map.
  if (state == session_state::authenticating && auth_replied) _finish_auth();
}

// Replaces the whole stored set and wakes get_monmap_and_config, which waits for got_config.
void MonClient::handle_config(MConfig* m) {
  std::scoped_lock l(monc_lock);
  mon_config = m->config;
  got_config = true;
  session_cond.notify_all();
}

void MonClient::handle_get_version_reply(MMonGetVersionReply* m) {
  std::unique_ptr<VersionCompletion> c;
  {
    std::scoped_lock l(monc_lock);
    auto i = version_requests.find(m->handle);
    // Happens when a reset already answered the query while its message was still queued; the next
    // session sends that message and its reply finds no caller.
    if (i == version_requests.end()) {
      ldout(vct, 10) << "version reply for unknown handle " << m->handle << dendl;
      return;
    }
    c = std::move(i->second);
    version_requests.erase(i);
  }
  VersionCompletion::post(std::move(c), boost::system::error_code{}, m->version, m->oldest_version);
}

void MonClient::handle_command_ack(MMonCommandAck* m) {
  std::scoped_lock l(monc_lock);
  boost::system::error_code ec;
  // For example, r = -2 becomes error value 2 in mon_category. The reply text and data are moved
  // out, as the message is released after this.
  if (m->r < 0) ec.assign(-m->r, mon_category());
  vesk::buffer::list out;
  m->claim_data(out);
  _finish_command(m->get_tid(), ec, std::move(m->rs), std::move(out));
}

// Queued messages go out in order when the session opens and survive failed attempts until then;
// shutdown discards them.
void MonClient::_send_mon_message(Message::ref m) {
  if (state == session_state::open && cur_con) {
    cur_con->send_message2(std::move(m));
  } else {
    waiting_for_session.push_back(std::move(m));
  }
}

void MonClient::send_mon_message(Message::ref m) {
  std::scoped_lock l(monc_lock);
  _send_mon_message(std::move(m));
}

// Does nothing without an open session; the items stay new and _finish_auth calls this again. They
// are marked sent only after being copied into the message.
void MonClient::_renew_subs() {
  if (state != session_state::open || !cur_con || !sub.have_new()) return;
  auto m = vesk::make_message<MMonSubscribe>();
  for (const auto& [what, it] : sub.get_new()) m->what[what] = {it.start, it.flags};
  ldout(vct, 10) << "_renew_subs " << *m << dendl;
  cur_con->send_message2(std::move(m));
  sub.renewed();
}

// Returning early loses nothing, since the command stays in mon_commands. The id is the same on
// every resend, so an answer to any attempt finds the command.
void MonClient::_send_command(MonCommand* r) {
  if (state != session_state::open || !cur_con) return;
  auto m = vesk::make_message<MMonCommand>(monmap.fsid);
  m->cmd = r->cmd;
  m->set_tid(r->tid);
  m->set_data(r->inbl);
  r->target_con = cur_con;
  r->send_attempts++;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  // Whole seconds and the remainder: where the clock counts nanoseconds, 12.25 s after the epoch
  // gives {12, 250000000}.
  r->last_send_attempt = {static_cast<std::uint32_t>(secs.count()),
                          static_cast<std::uint32_t>((now - secs).count() % 1000000000)};
  cur_con->send_message2(std::move(m));
}

// An answer, a timeout and a cancel all end here, and the first removes the entry, so the
// completion is posted once. Destroying the command on return also cancels its timer.
void MonClient::_finish_command(std::uint64_t tid, boost::system::error_code ec, std::string rs,
                                vesk::buffer::list out) {
  auto i = mon_commands.find(tid);
  if (i == mon_commands.end()) {
    ldout(vct, 10) << "no pending command " << tid << dendl;
    return;
  }
  auto r = std::move(i->second);
  mon_commands.erase(i);
  CommandCompletion::post(std::move(r->onfinish), ec, std::move(rs), std::move(out));
}

// Removes the command only on this side and tells the monitor nothing; an answer that still
// arrives finds no entry and is ignored.
void MonClient::_cancel_mon_command(std::uint64_t tid, boost::system::error_code ec) {
  ldout(vct, 10) << "_cancel_mon_command " << tid << dendl;
  _finish_command(tid, ec, ec == boost::system::errc::timed_out ? "timed out" : "cancelled", {});
}
