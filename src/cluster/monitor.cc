#include "cluster/monitor.h"

#include <cerrno>
#include <chrono>
#include <new>
#include <sstream>

#include <fmt/format.h>

#include "common/dout.h"
#include "messages/mon_messages.h"
#include "msg/Connection.h"
#include "msg/Messenger.h"

#undef dout_subsys
#define dout_subsys vesk_subsys_mon
#undef dout_prefix
#define dout_prefix *_dout << "mon.a "

namespace vesk::cluster {

namespace {

// The session id a connection stands for, in the connection's private slot.
struct session_tag : vesk::common::RefCountedObject {
  explicit session_tag(std::uint64_t s) : sid(s) {}
  const std::uint64_t sid;
};

// How long a session dropped by the test command stays open for what was
// sent to it.
constexpr std::chrono::milliseconds drop_grace{100};

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

Monitor::Monitor(vesk::common::VeskContext* vct, MonitorCore::options o,
                 std::unique_ptr<map_codec> c)
    : Dispatcher(vct), opts(std::move(o)), codec(std::move(c)) {
  vesk::register_mon_messages();
}

Monitor::~Monitor() { shutdown(); }

int Monitor::start(int port) {
  msgr.reset(Messenger::create(vct, entity_name_t::MON(0), "mon"));
  if (!msgr) return -ENOMEM;
  msgr->set_default_policy(Messenger::Policy::stateless_server(0));
  entity_addr_t a;
  if (!a.parse(fmt::format("127.0.0.1:{}", port))) return -EINVAL;
  if (int r = msgr->bind(a); r < 0) {
    lderr(vct) << "cannot listen on port " << port << ": " << r << dendl;
    return r;
  }
  opts.mon_addr = fmt::format("127.0.0.1:{}", msgr->get_myaddr().get_port());
  {
    std::scoped_lock l(lock);
    core = std::make_unique<MonitorCore>(opts, std::move(codec), stats);
    core->set_osd_test_hooks(hooks);
    listened_epoch = core->published_epoch();
  }
  auto t = std::make_unique<vesk::timer<vesk::mono_clock>>();
  // The tick re-arms through the timer it runs on, never through `timer`,
  // which shutdown takes away while a tick may run; the timer object lives
  // until its thread has returned from the tick.
  t->schedule_event(std::chrono::seconds(1), [this, tp = t.get()] {
    tick();
    tp->reschedule_running_event(vesk::mono_clock::now() + std::chrono::seconds(1));
  });
  {
    std::scoped_lock l(lock);
    timer = std::move(t);
  }
  msgr->add_dispatcher_head(this);
  msgr->start();
  ldout(vct, 1) << "listening on " << opts.mon_addr << " fsid " << opts.fsid << dendl;
  return 0;
}

void Monitor::shutdown() {
  std::unique_ptr<vesk::timer<vesk::mono_clock>> t;
  {
    std::scoped_lock l(lock);
    if (stopping) return;
    stopping = true;
    connections.clear();
    t = std::move(timer);
  }
  // Destroyed without the lock: it waits for a running tick, which takes it.
  t.reset();
  if (msgr) {
    msgr->shutdown();
    msgr->wait();
  }
}

std::string Monitor::get_addr() const { return opts.mon_addr; }

void Monitor::tick() {
  std::unique_lock l(lock);
  if (stopping || !core) return;
  outbox out;
  core->expire_blocklist(now_seconds(), out);
  deliver(std::move(out), l);
}

int Monitor::osd_boot(int id, const entity_addrvec_t& addrs) {
  std::unique_lock l(lock);
  if (stopping || !core) return -ESHUTDOWN;
  std::ostringstream s;
  s << addrs.front();
  outbox out;
  int r = core->osd_boot(id, s.str(), out);
  deliver(std::move(out), l);
  return r;
}

int Monitor::osd_mark(int id, bool up) {
  std::unique_lock l(lock);
  if (stopping || !core) return -ESHUTDOWN;
  outbox out;
  int r = core->osd_mark(id, up, out);
  deliver(std::move(out), l);
  return r;
}

void Monitor::set_stats_source(stats_source* s) {
  std::scoped_lock l(lock);
  stats = s;
  if (core) core->set_stats_source(s);
}

void Monitor::set_osd_test_hooks(osd_test_hooks* h) {
  std::scoped_lock l(lock);
  hooks = h;
  if (core) core->set_osd_test_hooks(h);
}

void Monitor::add_map_listener(map_listener fn) {
  std::unique_lock l(lock);
  if (!core || stopping) return;
  const std::uint32_t e = core->published_epoch();
  vesk::buffer::list full = core->full_map(e);
  vesk::buffer::list inc = core->incremental_map(e);
  listeners.push_back(fn);
  // Under send_lock, as every later publication, so that a listener hears
  // the epochs in order.
  std::unique_lock s(send_lock);
  l.unlock();
  if (full.length() != 0) fn(e, full, inc);
}

void Monitor::deliver(outbox&& out, std::unique_lock<std::mutex>& l) {
  std::vector<std::pair<ConnectionRef, Message::ref>> sends;
  sends.reserve(out.size());
  for (auto& [sid, m] : out) {
    auto i = connections.find(sid);
    if (i != connections.end()) sends.emplace_back(i->second, std::move(m));
  }
  if (auto d = core->take_publish_delay(); d && timer) {
    ldout(vct, 5) << "next map waits " << d->count() << " ms" << dendl;
    timer->schedule_event(*d, [this] {
      std::unique_lock l2(lock);
      if (stopping) return;
      outbox o;
      core->publish(o);
      deliver(std::move(o), l2);
    });
  }
  for (const auto& [sid, d] : core->take_first_map_delays()) {
    if (!timer) break;
    ldout(vct, 5) << "first map of session " << sid << " waits " << d.count() << " ms" << dendl;
    timer->schedule_event(d, [this, sid = sid] {
      std::unique_lock l2(lock);
      if (stopping) return;
      outbox o;
      core->release_first_map(sid, o);
      deliver(std::move(o), l2);
    });
  }
  // Map listeners (our OSDs) hear every newly published epoch, in order,
  // before any subscriber is sent it: a client must not learn that an OSD is
  // up before that OSD listens again.
  struct published_epoch {
    std::uint32_t e;
    vesk::buffer::list full, inc;
  };
  std::vector<published_epoch> epochs;
  std::vector<map_listener> hearers;
  if (const auto newest = core->published_epoch(); newest > listened_epoch) {
    // The incrementals when every one is kept (listeners have the epoch
    // before them), else the newest full map alone.
    bool chained = listened_epoch != 0;
    for (auto e = listened_epoch + 1; chained && e <= newest; ++e) {
      vesk::buffer::list inc = core->incremental_map(e);
      if (inc.length() == 0) chained = false;
      epochs.push_back({e, {}, std::move(inc)});
    }
    if (!chained) {
      epochs.clear();
      epochs.push_back({newest, core->full_map(newest), core->incremental_map(newest)});
    }
    listened_epoch = newest;
    if (!listeners.empty()) hearers = listeners;
  }
  std::vector<ConnectionRef> drops;
  for (auto sid : core->take_dropped_sessions()) {
    if (auto i = connections.find(sid); i != connections.end()) {
      drops.push_back(std::move(i->second));
      connections.erase(i);
    }
  }
  std::unique_lock s(send_lock);
  l.unlock();
  for (const auto& p : epochs) {
    for (const auto& fn : hearers) fn(p.e, p.full, p.inc);
  }
  for (auto& [con, m] : sends) con->send_message2(std::move(m));
  for (auto& con : drops) {
    ldout(vct, 1) << "dropping " << *con << " on request" << dendl;
    // Closed a moment later: mark_down discards what is still queued, and the
    // answer to the command that dropped the session (its own, maybe) must
    // go out, or the client sends the command again on its next session.
    // Until then whatever arrives on it names a forgotten session and is
    // refused.
    auto close = [con] {
      con->set_priv({});
      con->mark_down();
    };
    if (timer) {
      timer->schedule_event(drop_grace, close);
    } else {
      close();
    }
  }
  s.unlock();
  l.lock();
}

std::uint64_t Monitor::session_of(Connection* con) {
  if (auto p = con->get_priv()) return static_cast<session_tag*>(p.get())->sid;
  const std::uint64_t sid = next_sid++;
  con->set_priv(Connection::priv_ref(new session_tag(sid), false));
  connections.emplace(sid, ConnectionRef(con));
  core->open_session(sid);
  return sid;
}

void Monitor::ms_handle_accept(Connection* con) {
  std::scoped_lock l(lock);
  if (stopping || !core) return;
  const auto sid = session_of(con);
  ldout(vct, 10) << "session " << sid << " from " << *con << dendl;
}

bool Monitor::ms_dispatch(Message* m) {
  Message::ref ref(m, false);
  auto con = m->get_connection();
  if (!con) return true;
  std::unique_lock l(lock);
  if (stopping || !core) return true;
  const auto sid = session_of(con.get());
  outbox out;
  bool handled;
  try {
    handled = core->handle(sid, *m, out);
  } catch (const std::bad_alloc&) {
    // Out of memory for this message: its session goes, the monitor stays.
    handled = false;
  }
  if (!handled) {
    ldout(vct, 1) << "dropping session " << sid << ": unexpected " << *m << " from " << *con
                  << dendl;
    core->close_session(sid);
    connections.erase(sid);
    l.unlock();
    con->mark_down();
    return true;
  }
  // An authenticated session lasts as long as its client wants: a
  // subscriber may have nothing to say for hours.
  if (!con->carries_session() && core->global_id(sid) != 0) con->set_carries_session();
  deliver(std::move(out), l);
  return true;
}

bool Monitor::ms_handle_reset(Connection* con) {
  std::scoped_lock l(lock);
  if (stopping || !core) return true;
  if (auto p = con->get_priv()) {
    const auto sid = static_cast<session_tag*>(p.get())->sid;
    ldout(vct, 10) << "session " << sid << " closed" << dendl;
    core->close_session(sid);
    connections.erase(sid);
    con->set_priv({});
  }
  return true;
}

void Monitor::ms_handle_remote_reset(Connection* con) { ms_handle_reset(con); }
bool Monitor::ms_handle_refused(Connection* con) { return ms_handle_reset(con); }
int Monitor::ms_handle_authentication(Connection*) { return 0; }

}  // namespace vesk::cluster
