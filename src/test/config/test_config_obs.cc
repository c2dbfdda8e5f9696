/*
 * Checks how configuration changes reach observers, and how removing an observer behaves while a
 * notification is running. An observer hands over a null-terminated list of keys; set_val collects
 * changes, and apply_changes then calls the observers whose keys changed, in registration order.
 * The ObserverMgr tests use the registry alone, the others go through ConfigProxy, which also
 * keeps a call gate for each observer. The observers here record, block, throw or remove a peer,
 * each to provoke one kind of interplay between notification and removal.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/config_proxy.h"

using vesk::common::ConfigProxy;
using namespace std::chrono_literals;

namespace {

class Recorder : public ConfigProxy::md_config_obs_t {
 public:
  Recorder(std::vector<const char*> keys, std::vector<std::string>* log, std::string name)
      : keys_(std::move(keys)), log_(log), name_(std::move(name)) {
    // The interface returns a bare pointer without a length, so the null entry marks the end. It
    // must stay last.
    keys_.push_back(nullptr);
  }
  const char** get_tracked_conf_keys() const override {
    // The cast only fits the interface's type. The pointer stays valid because keys_ does not
    // change after construction.
    return const_cast<const char**>(keys_.data());
  }
  void handle_conf_change(const ConfigProxy&, const std::set<std::string>& changed) override {
    // The set iterates in sorted order, so entries within one call are alphabetical, whatever the
    // order of the changes.
    for (auto& k : changed) log_->push_back(name_ + ":" + k);
  }
  void handle_subsys_change(const ConfigProxy&, const std::set<int>& changed) override {
    for (int s : changed) log_->push_back(name_ + ":subsys " + std::to_string(s));
  }

 private:
  std::vector<const char*> keys_;
  // Borrowed and shared by several recorders, so that one log shows the order of calls between
  // them.
  std::vector<std::string>* log_;
  std::string name_;
};

TEST(ObserverMgr, OneEntryPerKeyAndRemovalLeavesOthers) {
  std::vector<std::string> log;
  Recorder a({"k1", "k2", "k3"}, &log, "a"), b({"k2"}, &log, "b");
  ObserverMgr<ConfigProxy::md_config_obs_t> mgr;
  mgr.add_observer(&b);
  mgr.add_observer(&a);
  // The registry counts pairs of key and observer: three for a and one for b.
  EXPECT_EQ(mgr.size(), 4u);
  using V = std::vector<ConfigProxy::md_config_obs_t*>;
  EXPECT_EQ(mgr.get_observers("k2"), (V{&b, &a})) << "equal keys keep insertion order";
  mgr.remove_observer(&a);
  EXPECT_EQ(mgr.size(), 1u);
  EXPECT_EQ(mgr.get_observers("k2"), (V{&b}));
  EXPECT_TRUE(mgr.get_observers("k1").empty());
}

// A death test runs its statement in a child process, so the failed assertion ends the child and
// this test goes on to match its output.
TEST(ObserverMgr, RemovingAnUnknownObserverIsAFatalError) {
  std::vector<std::string> log;
  Recorder a({"k1"}, &log, "a");
  ObserverMgr<ConfigProxy::md_config_obs_t> mgr;
  EXPECT_DEATH(mgr.remove_observer(&a),
               "In function 'void ObserverMgr<ConfigObs>::remove_observer\\(ConfigObs\\*\\) "
               "\\[with ConfigObs = vesk::md_config_obs_impl<vesk::common::ConfigProxy>\\]'"
               "(.|\n)*FAILED vesk_assert\\(found_obs\\)");
  // Through the proxy, the lookup of the observer's call gate fails first, so a different function
  // and condition are reported.
  ConfigProxy conf;
  // The compiler may print the parameter's alias with or without its scope.
  EXPECT_DEATH(conf.remove_observer(&a),
               "In function 'void vesk::common::ConfigProxy::call_gate_close\\("
               "(vesk::common::ConfigProxy::)?md_config_obs_t\\*\\)'"
               "(.|\n)*FAILED vesk_assert\\(p != obs_call_gate.end\\(\\)\\)");
}

TEST(ConfigObservers, NotifiedOfTrackedChangesInRegistrationOrder) {
  ConfigProxy conf;
  std::vector<std::string> log;
  // Constructed before the others but registered after "first", so the log can tell registration
  // order from construction order.
  Recorder second({"talvo_osd_op_timeout", "debug_fifo"}, &log, "second");
  Recorder first({"talvo_osd_op_timeout", "talvo_mon_op_timeout"}, &log, "first");
  Recorder third({"crush_location"}, &log, "third");
  conf.add_observer(&first);
  conf.add_observer(&second);
  conf.add_observer(&third);

  ASSERT_EQ(conf.set_val("talvo_osd_op_timeout", "5"), 0);
  ASSERT_EQ(conf.set_val("talvo_mon_op_timeout", "6"), 0);
  ASSERT_EQ(conf.set_val("debug_fifo", "3"), 0);
  // No recorder tracks this key, so it must not appear in the log.
  ASSERT_EQ(conf.set_val("objecter_inflight_ops", "3"), 0);
  conf.apply_changes(nullptr);
  // The timeouts were set in the opposite order, yet arrive sorted in a single call. The subsystem
  // change follows the key changes, and "third" hears nothing because crush_location was not
  // touched.
  EXPECT_EQ(log, (std::vector<std::string>{"first:talvo_mon_op_timeout",
                                           "first:talvo_osd_op_timeout", "second:debug_fifo",
                                           "second:talvo_osd_op_timeout", "second:subsys 15"}));

  log.clear();
  ASSERT_EQ(conf.set_val("talvo_osd_op_timeout", "5"), 0);  // same value: no change
  conf.apply_changes(nullptr);
  EXPECT_TRUE(log.empty());

  conf.remove_observer(&first);
  ASSERT_EQ(conf.set_val("talvo_osd_op_timeout", "7"), 0);
  conf.apply_changes(nullptr);
  EXPECT_EQ(log, (std::vector<std::string>{"second:talvo_osd_op_timeout"}));
  conf.remove_observer(&second);
  conf.remove_observer(&third);
}

// Blocks in its first notification until released; reads a value through the
// proxy once released, as a real observer does.
class Blocking : public ConfigProxy::md_config_obs_t {
 public:
  const char** get_tracked_conf_keys() const override {
    static const char* keys[] = {"talvo_osd_op_timeout", nullptr};
    return keys;
  }
  void handle_conf_change(const ConfigProxy& conf, const std::set<std::string>&) override {
    // fetch_add returns the count before this call, so the first call gets 1 and blocks. Later
    // ones return at once, which lets the test call apply_changes from its own thread.
    int call = calls.fetch_add(1) + 1;
    if (call != 1) return;
    std::unique_lock l(m);
    entered = true;
    cv.notify_all();
    // The predicate covers spurious wakeups and a release that comes before the wait.
    cv.wait(l, [this] { return released; });
    l.unlock();
    seen = conf.get_val<std::chrono::seconds>("talvo_osd_op_timeout");
    // Taken as the last step of the call: true would mean that remove_observer returned while this
    // notification was still running.
    returned_during_call = removal_returned.load();
  }

  std::atomic<int> calls{0};
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;   // guarded by m
  bool released = false;  // guarded by m
  std::chrono::seconds seen{-1};
  std::atomic<bool> removal_returned{false};
  // Starts as true so that the test fails if the first notification never gets to its end.
  bool returned_during_call = true;
};

TEST(ConfigObservers, RemovalWaitsForARunningNotificationWithoutDeadlock) {
  ConfigProxy conf;
  Blocking obs;
  conf.add_observer(&obs);
  ASSERT_EQ(conf.set_val("talvo_osd_op_timeout", "1"), 0);
  std::thread notifier([&] { conf.apply_changes(nullptr); });
  {
    std::unique_lock l(obs.m);
    // Removal may start only once the notification is inside the observer; otherwise there would
    // be nothing to wait for.
    obs.cv.wait(l, [&] { return obs.entered; });
  }
  std::thread remover([&] {
    conf.remove_observer(&obs);
    obs.removal_returned = true;
  });
  // Once a change no longer reaches the observer, the removal has closed its
  // gate and is waiting for the first notification to return.
  for (int v = 2;; ++v) {
    int before = obs.calls.load();
    // Each round needs a new value. Setting the same one again notifies nobody and would look like
    // a closed gate.
    ASSERT_EQ(conf.set_val("talvo_osd_op_timeout", std::to_string(v)), 0);
    conf.apply_changes(nullptr);
    if (obs.calls.load() == before) break;
    std::this_thread::yield();
  }
  // The first notification has not been released yet, so the removal must still be waiting.
  EXPECT_FALSE(obs.removal_returned.load());
  {
    std::lock_guard l(obs.m);
    obs.released = true;
  }
  obs.cv.notify_all();
  // The plain members seen and returned_during_call are written by the notifier thread, so they
  // may be read only after this join.
  notifier.join();
  remover.join();
  EXPECT_TRUE(obs.removal_returned.load());
  EXPECT_FALSE(obs.returned_during_call) << "removal returned while a notification ran";
  EXPECT_GT(obs.seen.count(), 0) << "the notification could read the configuration";
  int calls = obs.calls.load();
  ASSERT_EQ(conf.set_val("talvo_osd_op_timeout", "100"), 0);
  conf.apply_changes(nullptr);
  EXPECT_EQ(obs.calls.load(), calls) << "a removed observer is not called";
}

class Throwing : public ConfigProxy::md_config_obs_t {
 public:
  const char** get_tracked_conf_keys() const override {
    static const char* keys[] = {"crush_location", nullptr};
    return keys;
  }
  void handle_conf_change(const ConfigProxy&, const std::set<std::string>&) override {
    throw std::runtime_error("observer failed");
  }
};

TEST(ConfigObservers, AThrowingObserverLeavesEveryGateOpenForRemoval) {
  ConfigProxy conf;
  Throwing t1, t2;
  conf.add_observer(&t1);
  conf.add_observer(&t2);
  ASSERT_EQ(conf.set_val("crush_location", "host=a"), 0);
  // The exception passes through apply_changes to its caller. The round ends early, so the gates
  // of both observers must be left open, whether or not their turn came.
  EXPECT_THROW(conf.apply_changes(nullptr), std::runtime_error);
  conf.remove_observer(&t1);  // would wait forever on a leaked call count
  conf.remove_observer(&t2);
}

// Removes a peer observer of the same key from inside its own notification.
class PeerRemover : public ConfigProxy::md_config_obs_t {
 public:
  const char** get_tracked_conf_keys() const override {
    static const char* keys[] = {"crush_location", nullptr};
    return keys;
  }
  void handle_conf_change(const ConfigProxy&, const std::set<std::string>&) override {
    ++calls;
    // Cleared after use: the observer is called again in the second round, and removing the same
    // victim twice would hit the fatal assertion.
    if (victim) {
      // Runs on the notifying thread in the middle of a round. If removal waited for a call that
      // this round still owes the victim, it would wait for itself.
      conf->remove_observer(victim);
      victim = nullptr;
    }
  }
  ConfigProxy* conf = nullptr;
  ConfigProxy::md_config_obs_t* victim = nullptr;
  int calls = 0;
};

TEST(ConfigObservers, AnObserverMayRemoveAPeerFromItsNotification) {
  for (const bool victim_first : {false, true}) {
    SCOPED_TRACE(victim_first ? "victim registered first" : "victim registered second");
    // Leaked when the round deadlocks, so that the stuck thread never sees
    // it destroyed.
    auto* conf = new ConfigProxy;
    auto* remover = new PeerRemover;
    // Has no victim of its own, so it merely counts its calls.
    auto* victim = new PeerRemover;
    remover->conf = conf;
    remover->victim = victim;
    if (victim_first) conf->add_observer(victim);
    conf->add_observer(remover);
    if (!victim_first) conf->add_observer(victim);
    ASSERT_EQ(conf->set_val("crush_location", "host=a"), 0);
    std::promise<void> done;
    auto f = done.get_future();
    // Runs on a detached thread so that a deadlock shows up as a timeout below instead of hanging
    // the whole test.
    std::thread([&conf, &done] {
      conf->apply_changes(nullptr);
      done.set_value();
    }).detach();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "the notification round deadlocked";
    EXPECT_EQ(remover->calls, 1);
    // Called in registration order: only a victim that came first was.
    EXPECT_EQ(victim->calls, victim_first ? 1 : 0);
    // A different value starts a second round, in which the removed victim's count must stand
    // still.
    ASSERT_EQ(conf->set_val("crush_location", "host=b"), 0);
    conf->apply_changes(nullptr);
    EXPECT_EQ(remover->calls, 2);
    EXPECT_EQ(victim->calls, victim_first ? 1 : 0);
    conf->remove_observer(remover);
    // The victim was already removed from within the notification, so it is deleted without
    // another remove_observer.
    delete victim;
    delete remover;
    delete conf;
  }
}

}  // namespace
