// The monitor's state machine, driven without sockets.
#include "cluster/mon_core.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "include/encoding.h"
#include "messages/MAuth.h"
#include "messages/MConfig.h"
#include "messages/MGetPoolStats.h"
#include "messages/MGetPoolStatsReply.h"
#include "messages/MMonCommand.h"
#include "messages/MMonCommandAck.h"
#include "messages/MMonGetVersion.h"
#include "messages/MMonGetVersionReply.h"
#include "messages/MMonMap.h"
#include "messages/MMonSubscribe.h"
#include "messages/MOSDMap.h"
#include "messages/MPoolOp.h"
#include "messages/MPoolOpReply.h"
#include "messages/MStatfs.h"
#include "messages/op_names.h"

using namespace vesk::cluster;

namespace {

// Encodes just the epoch, so that tests can tell which maps travelled.
class epoch_codec : public map_codec {
 public:
  vesk::buffer::list encode_full(const cluster_state& s) override {
    vesk::buffer::list bl;
    vesk::encode(s.epoch, bl);
    return bl;
  }
  // Checks that the core passes two neighbouring epochs. The bytes are the same as those of a full
  // map, so tests tell the two kinds apart by whether full_maps or incremental_maps holds them.
  vesk::buffer::list encode_incremental(const cluster_state& prev,
                                        const cluster_state& cur) override {
    EXPECT_EQ(prev.epoch + 1, cur.epoch);
    return encode_full(cur);
  }
};

// Reads back what epoch_codec wrote: one 32-bit epoch at the start of the list.
std::uint32_t decoded_epoch(const vesk::buffer::list& bl) {
  std::uint32_t e = 0;
  auto p = bl.cbegin();
  vesk::decode(e, p);
  return e;
}

// Holds a fresh core for each test and plays the part of the network: the test picks the session
// ids, hands messages to the core and looks at the outbox. pool_op and command send on session 1,
// so a test has to call login(1) before it uses them.
class MonCore : public ::testing::Test {
 protected:
  MonCore() : core(make_opts(), std::make_unique<epoch_codec>()) {}

  // Static because it runs in the constructor's initializer list, before core exists.
  static MonitorCore::options make_opts() {
    MonitorCore::options o;
    o.fsid = fsid();
    o.mon_addr = "127.0.0.1:1";
    o.client_config = {{"talvo_mon_op_timeout", "0"}};
    return o;
  }
  // Generated once per process. The core's options and the requests must carry the same id, and a
  // new random one on each call would make them disagree.
  static const uuid_d& fsid() {
    static const uuid_d f = uuid_d::generate_random();
    return f;
  }

  // Returns what the core put out for this one message, as pairs of session id and message.
  // Messages for other sessions are in there too, which is how tests see a map reach another
  // subscriber. A message the core does not accept fails the test here.
  outbox send(std::uint64_t sid, const Message& m) {
    outbox out;
    EXPECT_TRUE(core.handle(sid, m, out)) << m;
    return out;
  }

  // Opens the session and authenticates it. Success puts out three messages: the auth reply, the
  // monitor map and the configuration. The global id returned is the client's identity, which
  // differs from the session id passed in.
  std::uint64_t login(std::uint64_t sid) {
    core.open_session(sid);
    auto out = send(sid, *vesk::make_message<MAuth>());
    EXPECT_EQ(out.size(), 3u);
    auto& r = static_cast<MAuthReply&>(*out.at(0).second);
    EXPECT_EQ(r.result, 0);
    return r.global_id;
  }

  // Sends a pool request on session 1 under a new tid and returns the reply. The reference points
  // into the caller's outbox, so it holds until that outbox is filled again or cleared; values
  // needed later must be copied first.
  MPoolOpReply& pool_op(outbox& out, std::uint32_t op, std::string name, std::uint32_t pool = 0,
                        std::uint64_t snap = 0) {
    auto m = vesk::make_message<MPoolOp>(fsid(), ++tid, pool, std::move(name), op, 0);
    m->snapid = snap;
    out = send(1, *m);
    EXPECT_FALSE(out.empty());
    // The reply is the last message. Maps for subscribers, published by the same change, stand
    // before it.
    auto& r = static_cast<MPoolOpReply&>(*out.back().second);
    EXPECT_EQ(r.get_type(), VESK_MSG_POOLOP_REPLY);
    EXPECT_EQ(r.get_tid(), tid);
    return r;
  }

  // Sends a monitor command on session 1 and returns the code from its acknowledgement, which is
  // the last message put out. The status text is copied to rs because the outbox holding it ends
  // with this call.
  int command(std::vector<std::string> cmd, std::string* rs = nullptr) {
    auto m = vesk::make_message<MMonCommand>(fsid());
    m->cmd = std::move(cmd);
    m->set_tid(++tid);
    auto out = send(1, *m);
    auto& a = static_cast<MMonCommandAck&>(*out.back().second);
    EXPECT_EQ(a.get_type(), VESK_MSG_MON_COMMAND_ACK);
    EXPECT_EQ(a.get_tid(), tid);
    if (rs) *rs = a.rs;
    return a.r;
  }

  // The maps the outbox holds for the session.
  static std::vector<boost::intrusive_ptr<MOSDMap>> maps(const outbox& out, std::uint64_t sid) {
    std::vector<boost::intrusive_ptr<MOSDMap>> r;
    for (auto& [s, m] : out) {
      // The intrusive pointer takes a reference of its own, so the maps outlive the outbox.
      // Callers depend on that when they pass the temporary returned by send().
      if (s == sid && m->get_type() == VESK_MSG_OSD_MAP) r.emplace_back(static_cast<MOSDMap*>(m.get()));
    }
    return r;
  }

  MonitorCore core;
  // Shared by pool_op and command so that requests get new numbers. A pool operation with a tid
  // already used by the same client would get the remembered answer instead of being run.
  std::uint64_t tid = 0;
};

TEST_F(MonCore, SessionsNeedAuthAndGetOneGlobalIdEach) {
  core.open_session(1);
  outbox out;
  auto v = vesk::make_message<MMonGetVersion>();
  // Before authentication the core reports the message as not accepted and puts nothing out, so
  // this calls handle directly: send() would fail the test.
  EXPECT_FALSE(core.handle(1, *v, out));
  EXPECT_TRUE(out.empty());

  // Opened now but authenticated further down, to show that a second session gets a different
  // global id.
  core.open_session(2);
  auto a = vesk::make_message<MAuth>();
  out = send(1, *a);
  ASSERT_EQ(out.size(), 3u);
  auto& r1 = static_cast<MAuthReply&>(*out[0].second);
  EXPECT_EQ(r1.result, 0);
  EXPECT_NE(r1.global_id, 0u);
  // The monitor map and the configuration follow.
  auto& mm = static_cast<MMonMap&>(*out[1].second);
  MonMap map;
  auto p = mm.monmapbl.cbegin();
  map.decode(p);
  EXPECT_EQ(map.fsid, fsid());
  EXPECT_EQ(map.get_required_features() & VESK_MON_FEATURE_LUMINOUS, VESK_MON_FEATURE_LUMINOUS);
  EXPECT_EQ(static_cast<MConfig&>(*out[2].second).config.at("talvo_mon_op_timeout"), "0");
  // Asking again on the same session keeps the id; another session gets another.
  EXPECT_EQ(static_cast<MAuthReply&>(*send(1, *a)[0].second).global_id, r1.global_id);
  EXPECT_NE(static_cast<MAuthReply&>(*send(2, *a)[0].second).global_id, r1.global_id);

  auto bad = vesk::make_message<MAuth>();
  // An unknown protocol is still answered, with -EINVAL in the reply, and the session is left with
  // global id 0, meaning none was assigned.
  bad->protocol = 99;
  core.open_session(3);
  auto refused = send(3, *bad);
  auto& r3 = static_cast<MAuthReply&>(*refused.at(0).second);
  EXPECT_EQ(r3.result, -EINVAL);
  EXPECT_EQ(core.global_id(3), 0u);
}

TEST_F(MonCore, FullMapFirstThenIncrementalsAndOneTimeSubscriptions) {
  login(1);
  login(2);
  auto sub = vesk::make_message<MMonSubscribe>();
  // The pair is the first epoch wanted and the flags. Start 0 asks for a full map, and without
  // ONETIME the subscription goes on after the first answer.
  sub->what["osdmap"] = {0, 0};
  sub->what["mgrmap"] = {0, 0};
  auto out = send(1, *sub);
  auto m = maps(out, 1);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]->full_maps.size(), 1u);
  EXPECT_EQ(decoded_epoch(m[0]->full_maps.at(1)), 1u);
  EXPECT_TRUE(std::any_of(out.begin(), out.end(),
                          [](auto& o) { return o.second->get_type() == 0x704; }));

  // One-time from the next epoch: nothing yet.
  auto once = vesk::make_message<MMonSubscribe>();
  // The newest epoch is 1, so a request from epoch 2 has nothing to send yet. The core keeps it
  // and answers it with the next change.
  once->what["osdmap"] = {2, MMonSubscribe::ONETIME};
  EXPECT_TRUE(maps(send(2, *once), 2).empty());

  // Creating the pool commits epoch 2. The one outbox then holds an incremental for the continuous
  // subscriber, which has epoch 1 already, and the answer to the one-time request of session 2.
  pool_op(out, POOL_OP_CREATE, "a");
  m = maps(out, 1);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_TRUE(m[0]->full_maps.empty());
  ASSERT_EQ(m[0]->incremental_maps.size(), 1u);
  EXPECT_EQ(decoded_epoch(m[0]->incremental_maps.at(2)), 2u);
  ASSERT_EQ(maps(out, 2).size(), 1u);

  // The one-time subscriber hears nothing more; the continuous one does.
  pool_op(out, POOL_OP_CREATE, "b");
  EXPECT_EQ(maps(out, 1).size(), 1u);
  EXPECT_TRUE(maps(out, 2).empty());

  // A subscriber from an old epoch gets every epoch it lacks.
  once->what["osdmap"] = {2, MMonSubscribe::ONETIME};
  // The earlier one-time request was used up by epoch 2, so session 2 asks again. By now epoch 3
  // exists, and a single message brings incrementals 2 and 3.
  m = maps(send(2, *once), 2);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]->incremental_maps.size(), 2u);
  EXPECT_EQ(m[0]->get_first(), 2u);
  EXPECT_EQ(m[0]->get_last(), 3u);
  EXPECT_EQ(m[0]->newest_epoch, 3u);
}

// Runs the rows in order against one core, so a row depends on what earlier rows left behind:
// "duplicate snap" needs the snap made just before it, and the last row needs the pool already
// deleted. Rows must not be reordered or dropped singly.
TEST_F(MonCore, PoolOperationsAndTheirRefusals) {
  login(1);
  outbox out;
  struct step {
    const char* what;
    std::uint32_t op;
    std::string name;
    std::int64_t pool;  // -1: the pool created first
    int r;
  };
  auto& created = pool_op(out, POOL_OP_CREATE, "p");
  ASSERT_EQ(created.reply_code, 0);
  EXPECT_EQ(created.epoch, 2u);
  // The id is copied because the table deletes the pool and the end of the test compares a later
  // id with it.
  const std::int64_t p = core.state().pool_by_name("p")->id;
  const step steps[] = {
      {"duplicate name", POOL_OP_CREATE, "p", 0, -EEXIST},
      {"empty name", POOL_OP_CREATE, "", 0, -EINVAL},
      {"name too long", POOL_OP_CREATE, std::string(max_pool_name_len + 1, 'x'), 0, -ENAMETOOLONG},
      {"unknown op", 77, "q", 0, -EINVAL},
      {"delete unknown pool", POOL_OP_DELETE, "delete", 999, -ENOENT},
      {"snap of unknown pool", POOL_OP_CREATE_SNAP, "s", 999, -ENOENT},
      {"delete missing snap", POOL_OP_DELETE_SNAP, "nope", -1, -ENOENT},
      {"create snap", POOL_OP_CREATE_SNAP, "s", -1, 0},
      {"duplicate snap", POOL_OP_CREATE_SNAP, "s", -1, -EEXIST},
      {"self-managed on a pool with pool snaps", POOL_OP_CREATE_UNMANAGED_SNAP, "", -1, -EINVAL},
      {"delete snap", POOL_OP_DELETE_SNAP, "s", -1, 0},
      {"delete pool", POOL_OP_DELETE, "delete", -1, 0},
      {"delete deleted pool", POOL_OP_DELETE, "delete", -1, -ENOENT},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // This has to be a copy. A reference would follow the core's state and make the comparison
    // after the request meaningless.
    const auto before = core.state();
    // A negative pool in the row stands for the id found above, which is not known when the table
    // is written as constants.
    auto& r = pool_op(out, s.op, s.name, static_cast<std::uint32_t>(s.pool < 0 ? p : s.pool));
    EXPECT_EQ(r.reply_code, s.r);
    if (s.r == 0) {
      EXPECT_EQ(r.epoch, before.epoch + 1);
    } else {
      // A refusal reports the epoch that was current already, and the whole state must be
      // unchanged, not just the epoch.
      EXPECT_EQ(r.epoch, before.epoch);
      EXPECT_EQ(core.state(), before);
    }
  }
  EXPECT_EQ(core.state().pool_by_name("p"), nullptr);
  // Pool ids are not reused.
  pool_op(out, POOL_OP_CREATE, "p");
  EXPECT_GT(core.state().pool_by_name("p")->id, p);
}

TEST_F(MonCore, SelfManagedSnapshots) {
  login(1);
  outbox out;
  pool_op(out, POOL_OP_CREATE, "p");
  const auto p = static_cast<std::uint32_t>(core.state().pool_by_name("p")->id);
  // Ids are given out per request, 1 and then 2, and come back as a 64-bit number in the reply's
  // data rather than in a field of its own.
  for (std::uint64_t want : {1u, 2u}) {
    auto& r = pool_op(out, POOL_OP_CREATE_UNMANAGED_SNAP, "", p);
    ASSERT_EQ(r.reply_code, 0);
    std::uint64_t snap = 0;
    auto it = r.response_data.cbegin();
    vesk::decode(snap, it);
    EXPECT_EQ(snap, want);
  }
  EXPECT_EQ(pool_op(out, POOL_OP_DELETE_UNMANAGED_SNAP, "", p, 1).reply_code, 0);
  // The deletion is recorded under the pool's id in the new epoch, for the map that announces it.
  EXPECT_EQ(core.state().new_removed_snaps.at(p), std::set<std::uint64_t>{1});
  // Snapshot 1 is already gone and snapshot 9 was not created, and both get the same -ENOENT.
  EXPECT_EQ(pool_op(out, POOL_OP_DELETE_UNMANAGED_SNAP, "", p, 1).reply_code, -ENOENT);
  EXPECT_EQ(pool_op(out, POOL_OP_DELETE_UNMANAGED_SNAP, "", p, 9).reply_code, -ENOENT);
  // The two kinds of snapshots exclude each other on a pool. The table in the test above refuses a
  // self-managed one after a pool snapshot; this is the opposite order.
  EXPECT_EQ(pool_op(out, POOL_OP_CREATE_SNAP, "s", p).reply_code, -EINVAL);
  // Removed snapshots are news of one epoch only.
  pool_op(out, POOL_OP_CREATE, "q");
  EXPECT_TRUE(core.state().new_removed_snaps.empty());
}

TEST_F(MonCore, VersionQueries) {
  login(1);
  outbox out;
  pool_op(out, POOL_OP_CREATE, "p");
  // The first row spells out std::tuple so that the list's element type can be deduced, and the
  // other rows convert to it. The pool creation moved the osdmap to 2 while the mgrmap stays at 1;
  // an unknown map name is answered with zeros, not with an error.
  for (auto [what, newest, oldest] : {std::tuple{"osdmap", 2u, 1u}, {"mgrmap", 1u, 1u},
                                      {"nosuchmap", 0u, 0u}}) {
    auto v = vesk::make_message<MMonGetVersion>();
    v->what = what;
    v->handle = 42;
    auto o = send(1, *v);
    auto& r = static_cast<MMonGetVersionReply&>(*o.at(0).second);
    EXPECT_EQ(r.handle, 42u);
    EXPECT_EQ(r.version, newest) << what;
    EXPECT_EQ(r.oldest_version, oldest) << what;
  }
}

// The rows share one core and run in order. "application again" succeeds without a new epoch
// because the row before it did the work, and "blocklist rm of absent" relies on the preceding
// removal. A new row has to fit the state at its place.
TEST_F(MonCore, Commands) {
  login(1);
  outbox out;
  pool_op(out, POOL_OP_CREATE, "p");
  // Makes OSD 0 known and up. The table then has three cases to tell apart: 0, which can go down
  // and up; 1, which has not booted and gives -EINVAL; and 99, which does not exist and gives
  // -ENOENT.
  core.osd_boot(0, "127.0.0.1:7000/1", out);
  struct cmd_case {
    const char* what;
    // The command text may come in several strings that the core joins before parsing. The
    // "blocklist rm" row is split into three parts, none of which is valid JSON alone.
    std::vector<std::string> cmd;
    int r;
    // Separate from the result code, since a command that finds nothing to change returns 0 and
    // commits no epoch.
    bool new_epoch;
  };
  const cmd_case cases[] = {
      {"malformed JSON", {"{\"prefix\": "}, -EINVAL, false},
      {"not an object", {"[1,2]"}, -EINVAL, false},
      {"no prefix", {"{}"}, -EINVAL, false},
      {"unknown prefix", {R"({"prefix":"no such command"})"}, -EINVAL, false},
      {"prefix of the wrong kind", {R"({"prefix":7})"}, -EINVAL, false},
      {"blocklist add", {R"({"prefix": "osd blocklist", "blocklistop": "add", "addr": "1.2.3.4:5/6", "expire": "10.0"})"}, 0, true},
      {"blocklist bad addr", {R"({"prefix": "osd blocklist", "blocklistop": "add", "addr": "nowhere"})"}, -EINVAL, false},
      {"blocklist bad op", {R"({"prefix": "osd blocklist", "blocklistop": "zap", "addr": "1.2.3.4:5/6"})"}, -EINVAL, false},
      {"blocklist older form", {R"({"prefix": "osd blacklist", "blacklistop": "add", "addr": "1.2.3.4:5/6"})"}, 0, true},
      {"blocklist rm", {R"({"prefix":"osd blocklist", )", R"("blocklistop":"rm",)", R"("addr":"1.2.3.4:5/6")"}, 0, true},
      {"blocklist rm of absent", {R"({"prefix":"osd blocklist","blocklistop":"rm","addr":"1.2.3.4:5/6"})"}, 0, false},
      {"application enable", {R"({ "prefix": "osd pool application enable","pool": "p", "app": "fifo"})"}, 0, true},
      {"application again", {R"({ "prefix": "osd pool application enable","pool": "p", "app": "fifo"})"}, 0, false},
      {"second application", {R"({ "prefix": "osd pool application enable","pool": "p", "app": "x"})"}, -EPERM, false},
      {"second application forced", {R"({ "prefix": "osd pool application enable","pool": "p", "app": "x" ,"yes_i_really_mean_it": true})"}, 0, true},
      {"application on unknown pool", {R"({ "prefix": "osd pool application enable","pool": "zz", "app": "x"})"}, -ENOENT, false},
      {"osd down", {R"({"prefix":"osd down","ids":["0"]})"}, 0, true},
      {"osd down again", {R"({"prefix":"osd down","ids":[0]})"}, 0, false},
      {"osd up", {R"({"prefix":"osd up","ids":[0]})"}, 0, true},
      {"osd up never booted", {R"({"prefix":"osd up","ids":[1]})"}, -EINVAL, false},
      {"osd unknown", {R"({"prefix":"osd down","ids":[99]})"}, -ENOENT, false},
      {"set full", {R"({"prefix":"osd set","key":"full"})"}, 0, true},
      {"unset full", {R"({"prefix":"osd unset","key":"full"})"}, 0, true},
      {"set pause", {R"({"prefix":"osd set","key":"pause"})"}, 0, true},
      {"set bad flag", {R"({"prefix":"osd set","key":"sortbitwise"})"}, -EINVAL, false},
      {"pg_num", {R"({"prefix":"osd pool set","pool":"p","var":"pg_num","val":"16"})"}, 0, true},
      {"pg_num out of range", {R"({"prefix":"osd pool set","pool":"p","var":"pg_num","val":0})"}, -ERANGE, false},
      {"pg_num not a number", {R"({"prefix":"osd pool set","pool":"p","var":"pg_num","val":"many"})"}, -EINVAL, false},
      {"delay out of range", {R"({"prefix":"test delay next map","ms":-1})"}, -EINVAL, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = core.state();
    std::string rs;
    EXPECT_EQ(command(c.cmd, &rs), c.r) << rs;
    // Successful commands have to return a status text too.
    EXPECT_FALSE(rs.empty());
    EXPECT_EQ(core.committed_epoch(), before.epoch + (c.new_epoch ? 1 : 0));
    if (!c.new_epoch) {
      EXPECT_EQ(core.state(), before);
    }
  }
  const auto& s = core.state();
  // The end state follows from the table: the blocked address was removed again, and pg_num stays
  // 16 because the two later attempts were refused.
  EXPECT_TRUE(s.blocklist.empty());
  EXPECT_TRUE(s.pool_by_name("p")->applications.contains("x"));
  EXPECT_EQ(s.pool_by_name("p")->pg_num, 16u);
  EXPECT_TRUE(s.osds[0].up);
  // Pause sets two flags, one for reads and one for writes. Full was set and then unset, so of the
  // three bits masked here just those two remain.
  EXPECT_EQ(s.flags & (FLAG_PAUSERD | FLAG_PAUSEWR | FLAG_FULL), FLAG_PAUSERD | FLAG_PAUSEWR);
  EXPECT_TRUE(s.flags & FLAG_SORTBITWISE);
  std::string rs;
  command({R"({"prefix":"no such command"})"}, &rs);
  EXPECT_EQ(rs, "unknown command prefix no such command");
}

TEST_F(MonCore, DelayedMapStillAnswersWithTheNewEpoch) {
  login(1);
  auto sub = vesk::make_message<MMonSubscribe>();
  sub->what["osdmap"] = {0, 0};
  send(1, *sub);
  ASSERT_EQ(command({R"({"prefix":"test delay next map","ms":250})"}), 0);
  // The command only arms the delay. There is nothing to wait for until a change is committed, so
  // no delay is reported yet.
  EXPECT_FALSE(core.take_publish_delay());
  outbox out;
  auto& r = pool_op(out, POOL_OP_CREATE, "p");
  // Committing and publishing are separate steps: the reply names the new epoch 2 while
  // published_epoch is still 1 and the subscriber has heard nothing.
  EXPECT_EQ(r.epoch, 2u);
  EXPECT_TRUE(maps(out, 1).empty());
  EXPECT_EQ(core.published_epoch(), 1u);
  // The delay is handed out once, for the caller to set its timer; a second call finds none.
  EXPECT_EQ(core.take_publish_delay(), std::chrono::milliseconds(250));
  EXPECT_FALSE(core.take_publish_delay());
  // Later changes wait for the same publication.
  pool_op(out, POOL_OP_CREATE, "q");
  EXPECT_TRUE(maps(out, 1).empty());
  // Emptied so that the map found below can have come from publish alone. One message then carries
  // both waiting epochs, 2 and 3.
  out.clear();
  core.publish(out);
  auto m = maps(out, 1);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]->get_first(), 2u);
  EXPECT_EQ(m[0]->get_last(), 3u);
}

TEST_F(MonCore, ExpiredBlocklistEntriesLeaveInANewEpoch) {
  login(1);
  // With expire 0 the entry ends about now, and the next one ends an hour from now. The time used
  // below, ten seconds ahead, lies between the two, so one entry goes and one stays.
  ASSERT_EQ(command({R"({"prefix":"osd blocklist","blocklistop":"add","addr":"10.0.0.1:0/1","expire":0})"}), 0);
  ASSERT_EQ(command({R"({"prefix":"osd blocklist","blocklistop":"add","addr":"10.0.0.2:0/1","expire":3600})"}), 0);
  const auto e = core.committed_epoch();
  const double later = std::chrono::duration<double>(
      std::chrono::system_clock::now().time_since_epoch()).count() + 10;
  outbox out;
  // The time is an argument, so the test passes a later one instead of sleeping.
  core.expire_blocklist(later, out);
  EXPECT_EQ(core.committed_epoch(), e + 1);
  EXPECT_EQ(core.state().blocklist.size(), 1u);
  EXPECT_TRUE(core.state().blocklist.contains("10.0.0.2:0/1"));
  // Running the same expiry again finds nothing to remove and must not commit another epoch.
  core.expire_blocklist(later, out);
  EXPECT_EQ(core.committed_epoch(), e + 1) << "nothing expired, no epoch";
}

TEST_F(MonCore, DropSessionCommand) {
  login(1);
  const auto gid = login(2);
  // The doubled braces are fmt escapes for the JSON's own braces; the single pair takes the global
  // id.
  const auto cmd = fmt::format(R"({{"prefix":"test drop session","global_id":{}}})", gid);
  EXPECT_EQ(command({cmd}), 0);
  // The core has no sockets, so it lists the session ids for its caller to close. Taking the list
  // empties it. The session's global id is forgotten at once, which is why the repeated command
  // finds nothing.
  EXPECT_EQ(core.take_dropped_sessions(), std::vector<std::uint64_t>{2});
  EXPECT_TRUE(core.take_dropped_sessions().empty());
  EXPECT_EQ(core.global_id(2), 0u);
  EXPECT_EQ(command({cmd}), -ENOENT);
}

// A null second member means the text must be refused. A missing port or nonce becomes 0, and a
// bare IPv6 address gains brackets. Refused are host names, an empty port, an unclosed bracket, a
// port above 65535 such as 99999, and a nonce that does not fit in 32 bits.
TEST(MonAddr, Normalize) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.2.3.4:5/6", "1.2.3.4:5/6"}, {"1.2.3.4", "1.2.3.4:0/0"},     {"1.2.3.4:80", "1.2.3.4:80/0"},
      {"[::1]:7/8", "[::1]:7/8"},     {"::1", "[::1]:0/0"},           {"1.2.3.4:99999/1", nullptr},
      {"1.2.3.4:5/x", nullptr},       {"host:5/1", nullptr},          {"", nullptr},
      {"1.2.3.4:/1", nullptr},        {"[::1:5", nullptr},            {"1.2.3.4:5/99999999999", nullptr},
  };
  for (auto [in, want] : cases) {
    auto got = normalize_entity_addr(in);
    if (want) {
      EXPECT_EQ(got, std::optional<std::string>(want)) << in;
    } else {
      EXPECT_FALSE(got) << in;
    }
  }
}

}  // namespace

namespace {

TEST(MonCoreKept, OldSubscribersPassThroughTheOldestKeptEpochAndDelayedEpochsAreKept) {
  MonitorCore::options o;
  o.fsid = uuid_d::generate_random();
  o.max_kept_epochs = 3;
  MonitorCore core(o, std::make_unique<epoch_codec>());
  core.open_session(1);
  outbox out;
  core.handle(1, *vesk::make_message<MAuth>(), out);
  std::uint64_t tid = 0;
  // Commits one epoch per call and clears the outbox first, so out holds the output of the last
  // call. ASSERT_TRUE leaves just this lambda on failure, not the test.
  auto create = [&](std::string name) {
    auto m = vesk::make_message<MPoolOp>(o.fsid, ++tid, 0, std::move(name), POOL_OP_CREATE, 0);
    out.clear();
    ASSERT_TRUE(core.handle(1, *m, out));
  };
  // The core starts at epoch 1 and four pools bring it to 5. With three epochs kept, those are 3,
  // 4 and 5.
  for (auto n : {"a", "b", "c", "d"}) create(n);
  EXPECT_EQ(core.committed_epoch(), 5u);
  EXPECT_EQ(core.oldest_epoch(), 3u);
  auto sub = vesk::make_message<MMonSubscribe>();
  // Epoch 2 is no longer kept, so there is no unbroken chain of incrementals from there. The
  // answer has to restart from a full map.
  sub->what["osdmap"] = {2, MMonSubscribe::ONETIME};
  out.clear();
  core.handle(1, *sub, out);
  ASSERT_EQ(out.size(), 1u);
  auto& m = static_cast<MOSDMap&>(*out[0].second);
  // The full map of the oldest kept epoch, then every incremental after it.
  ASSERT_EQ(m.full_maps.size(), 1u);
  EXPECT_EQ(decoded_epoch(m.full_maps.at(3)), 3u);
  ASSERT_EQ(m.incremental_maps.size(), 2u);
  EXPECT_EQ(decoded_epoch(m.incremental_maps.at(4)), 4u);
  EXPECT_EQ(decoded_epoch(m.incremental_maps.at(5)), 5u);
  EXPECT_EQ(m.get_last(), 5u);
  EXPECT_EQ(m.oldest_epoch, 3u);
  // One that lacks exactly the oldest kept epoch gets its incremental.
  sub->what["osdmap"] = {3, MMonSubscribe::ONETIME};
  // Incremental 3 is still kept and leads on from the subscriber's epoch 2, so no full map is
  // needed and the answer is incrementals 3 to 5.
  out.clear();
  core.handle(1, *sub, out);
  ASSERT_EQ(out.size(), 1u);
  auto& m3 = static_cast<MOSDMap&>(*out[0].second);
  EXPECT_TRUE(m3.full_maps.empty());
  EXPECT_EQ(m3.get_first(), 3u);
  EXPECT_EQ(m3.get_last(), 5u);

  // While a map waits, every epoch since the last published one stays.
  std::string rs;
  vesk::buffer::list bl;
  // Calls the command entry directly, without a message, so no acknowledgement gets in the way in
  // the outbox.
  ASSERT_EQ(core.command({R"({"prefix":"test delay next map","ms":1})"}, rs, bl, out), 0);
  // Commits epochs 6 to 10 while 5 stays the published one. A plain limit of three would leave 8
  // to 10 and cut the chain for subscribers that have epoch 5.
  for (auto n : {"e", "f", "g", "h", "i"}) create(n);
  EXPECT_EQ(core.published_epoch(), 5u);
  EXPECT_LE(core.oldest_epoch(), 5u);
  sub->what["osdmap"] = {6, MMonSubscribe::ONETIME};
  out.clear();
  core.handle(1, *sub, out);
  // Epoch 6 is committed but not published, so the request waits just as it would for an epoch
  // that does not exist.
  EXPECT_TRUE(out.empty());
  out.clear();
  core.publish(out);
  // Asked anew after the publication, with the outbox cleared, so the one message checked is the
  // answer to this request. It reaches up to epoch 10.
  sub->what["osdmap"] = {6, MMonSubscribe::ONETIME};
  out.clear();
  core.handle(1, *sub, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(static_cast<MOSDMap&>(*out[0].second).get_last(), 10u);
}

// A change costs its incremental: full maps are encoded every eighth of the
// kept epochs, for new subscribers and while a map waits, and whatever a
// subscriber asks for is still there.
TEST(MonCoreKept, FullMapsAreEncodedOnlyWhereSubscribersNeedThem) {
  struct counting_codec : epoch_codec {
    // Points to a counter in the test, since the codec itself is handed over to the core.
    int* fulls;
    explicit counting_codec(int* n) : fulls(n) {}
    vesk::buffer::list encode_full(const cluster_state& s) override {
      ++*fulls;
      return epoch_codec::encode_full(s);
    }
    vesk::buffer::list encode_incremental(const cluster_state& /*prev*/,
                                          const cluster_state& cur) override {
      // The qualified call goes straight to the base class and is not counted. The inherited
      // encode_incremental would call the virtual encode_full, and every incremental would then
      // count as a full map.
      return epoch_codec::encode_full(cur);
    }
  };
  int fulls = 0;
  MonitorCore::options o;
  o.fsid = uuid_d::generate_random();
  o.max_kept_epochs = 40;  // a full map every 5 epochs
  MonitorCore core(o, std::make_unique<counting_codec>(&fulls));
  core.open_session(1);
  outbox out;
  core.handle(1, *vesk::make_message<MAuth>(), out);
  std::uint64_t tid = 0;
  auto create = [&](int i) {
    auto m = vesk::make_message<MPoolOp>(o.fsid, ++tid, 0, fmt::format("p{}", i), POOL_OP_CREATE, 0);
    out.clear();
    ASSERT_TRUE(core.handle(1, *m, out));
  };
  // Asks once for the osdmap from the given epoch and returns the answer, or null if the core put
  // out anything other than one message.
  auto subscribe = [&](std::uint32_t start) -> boost::intrusive_ptr<MOSDMap> {
    auto sub = vesk::make_message<MMonSubscribe>();
    sub->what["osdmap"] = {start, MMonSubscribe::ONETIME};
    out.clear();
    core.handle(1, *sub, out);
    if (out.size() != 1) return nullptr;
    return boost::static_pointer_cast<MOSDMap>(out[0].second);
  };
  // One epoch per pool: from 1 to 101.
  for (int i = 0; i < 100; ++i) create(i);
  ASSERT_EQ(core.committed_epoch(), 101u);
  EXPECT_LE(fulls, 1 + 100 / 5) << "the first epoch and every fifth";
  const auto kept = core.committed_epoch() - core.oldest_epoch() + 1;
  EXPECT_LE(kept, 40u);
  // The oldest kept epoch needs a full map for late subscribers to start from, and those come
  // every 5 epochs. The kept range can therefore fall up to 4 short of the limit: 40 - 4 = 36.
  EXPECT_GE(kept, 36u);
  for (std::uint32_t e = core.oldest_epoch(); e <= core.committed_epoch(); ++e) {
    EXPECT_EQ(decoded_epoch(core.incremental_map(e)), e);
  }
  EXPECT_EQ(decoded_epoch(core.full_map(core.oldest_epoch())), core.oldest_epoch());

  // One older than the oldest kept epoch passes through it.
  auto m = subscribe(2);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->full_maps.size(), 1u);
  EXPECT_EQ(decoded_epoch(m->full_maps.at(core.oldest_epoch())), core.oldest_epoch());
  // The oldest kept epoch arrives as the full map, so one incremental fewer than the number of
  // kept epochs completes the chain.
  EXPECT_EQ(m->incremental_maps.size(), kept - 1);
  EXPECT_EQ(m->get_last(), 101u);
  // A new one gets the newest full map, encoded once.
  const int before = fulls;
  // The first request has the full map of epoch 101 encoded and the second must reuse it, so the
  // count rises by one for the two.
  for (int i = 0; i < 2; ++i) {
    m = subscribe(0);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->full_maps.size(), 1u);
    EXPECT_EQ(decoded_epoch(m->full_maps.at(101)), 101u);
  }
  EXPECT_EQ(fulls, before + 1);

  // While a map waits, new subscribers get the published epoch.
  std::string rs;
  vesk::buffer::list bl;
  ASSERT_EQ(core.command({R"({"prefix":"test delay next map","ms":1})"}, rs, bl, out), 0);
  // The names go on from p99, as a name already taken would be refused and commit nothing. The
  // three pools make epochs 102 to 104, which new subscribers see after publish.
  for (int i = 100; i < 103; ++i) create(i);
  EXPECT_EQ(core.published_epoch(), 101u);
  m = subscribe(0);
  ASSERT_TRUE(m);
  EXPECT_EQ(decoded_epoch(m->full_maps.at(101)), 101u);
  out.clear();
  core.publish(out);
  m = subscribe(0);
  ASSERT_TRUE(m);
  EXPECT_EQ(decoded_epoch(m->full_maps.at(104)), 104u);
}

}  // namespace

namespace {

// Records what the monitor relays to the OSDs.
struct recording_hooks : osd_test_hooks {
  std::vector<std::string> calls;
  // What every hook returns. A test changes it to see an OSD's error passed on as the command's
  // result.
  int result = 0;
  // The hooks all end here: each writes its arguments as one line of text, so a table can state
  // the expected call as a string.
  int note(std::string call, std::string& rs) {
    calls.push_back(std::move(call));
    rs = "done";
    return result;
  }
  int hold_replies(int osd, std::optional<std::string> oid, std::string& rs) override {
    // An absent object name is written as a star, to tell it from a name that was given.
    return note(fmt::format("hold {} {}", osd, oid.value_or("*")), rs);
  }
  int release_replies(int osd, std::string& rs) override {
    return note(fmt::format("release {}", osd), rs);
  }
  int drop_connections(int osd, std::uint64_t gid, std::string& rs) override {
    return note(fmt::format("drop {} {}", osd, gid), rs);
  }
  int next_eagain(std::string oid, std::string& rs) override {
    return note("eagain " + oid, rs);
  }
  int next_redirect(std::string oid, std::int64_t pool, std::string key, std::string ns,
                    std::string& rs) override {
    // Key and namespace are quoted so that empty ones still show in the text.
    return note(fmt::format("redirect {} {} '{}' '{}'", oid, pool, key, ns), rs);
  }
  int fail_calls(std::string cls, std::string method, std::uint32_t count, int err,
                 std::string& rs) override {
    return note(fmt::format("fail {}.{} {} {}", cls, method, count, err), rs);
  }
  int backoff_block(int osd, std::int64_t pool, std::uint32_t seed, std::string& rs) override {
    return note(fmt::format("block {} {}.{}", osd, pool, seed), rs);
  }
  int backoff_unblock(int osd, std::string& rs) override {
    return note(fmt::format("unblock {}", osd), rs);
  }
  int delay_ping_replies(int osd, std::int64_t ms, std::string& rs) override {
    return note(fmt::format("delay pings {} {}", osd, ms), rs);
  }
};

TEST_F(MonCore, OSDTestCommandsAreCheckedAndRelayed) {
  login(1);
  std::string rs;
  // Sent before any hooks are set: a well-formed command fails with -ENOENT when there is nobody
  // to relay it to.
  EXPECT_EQ(command({R"({"prefix":"test next eagain","oid":"x"})"}, &rs), -ENOENT)
      << "no OSDs to relay to";
  recording_hooks hooks;
  core.set_osd_test_hooks(&hooks);
  struct row {
    const char* cmd;
    int r;
    const char* call;  // what the OSDs heard; null for nothing
  };
  // Checks happen before relaying, so a refused row must leave the hooks untouched. Some rows show
  // conversions: an OSD number may be given as a string, and the part of a pgid after the dot is
  // hexadecimal, so "5.1f" arrives as pool 5, seed 31. A delay of 0 ms is accepted, while -1 and
  // 60001 are refused.
  const row rows[] = {
      {R"({"prefix":"test hold replies","osd":1})", 0, "hold 1 *"},
      {R"({"prefix":"test hold replies","osd":"2","oid":"obj"})", 0, "hold 2 obj"},
      {R"({"prefix":"test hold replies"})", -EINVAL, nullptr},
      {R"({"prefix":"test hold replies","osd":-1})", -EINVAL, nullptr},
      {R"({"prefix":"test hold replies","osd":1,"oid":5})", -EINVAL, nullptr},
      {R"({"prefix":"test release replies","osd":0})", 0, "release 0"},
      {R"({"prefix":"test drop connections","osd":0,"global_id":4107})", 0, "drop 0 4107"},
      {R"({"prefix":"test drop connections","osd":0})", -EINVAL, nullptr},
      {R"({"prefix":"test next eagain","oid":"a"})", 0, "eagain a"},
      {R"({"prefix":"test next eagain"})", -EINVAL, nullptr},
      {R"({"prefix":"test next redirect","oid":"a","pool":3})", 0, "redirect a 3 '' ''"},
      {R"({"prefix":"test next redirect","oid":"a","pool":3,"key":"k","nspace":"n"})", 0,
       "redirect a 3 'k' 'n'"},
      {R"({"prefix":"test next redirect","oid":"a"})", -EINVAL, nullptr},
      {R"({"prefix":"test next redirect","oid":"a","pool":-2})", -EINVAL, nullptr},
      {R"({"prefix":"test fail update_meta","count":2})", 0, "fail fifo.update_meta 2 -125"},
      {R"({"prefix":"test fail update_meta","count":-1})", -EINVAL, nullptr},
      {R"({"prefix":"test backoff block","osd":1,"pgid":"5.1f"})", 0, "block 1 5.31"},
      {R"({"prefix":"test backoff block","osd":1,"pgid":"5"})", -EINVAL, nullptr},
      {R"({"prefix":"test backoff block","osd":1,"pgid":"5.xyz"})", -EINVAL, nullptr},
      {R"({"prefix":"test backoff block","osd":1,"pgid":"-1.0"})", -EINVAL, nullptr},
      {R"({"prefix":"test backoff unblock","osd":1})", 0, "unblock 1"},
      {R"({"prefix":"test delay pings","osd":2,"ms":80})", 0, "delay pings 2 80"},
      {R"({"prefix":"test delay pings","osd":2,"ms":0})", 0, "delay pings 2 0"},
      {R"({"prefix":"test delay pings","osd":2})", -EINVAL, nullptr},
      {R"({"prefix":"test delay pings","osd":2,"ms":-1})", -EINVAL, nullptr},
      {R"({"prefix":"test delay pings","osd":2,"ms":60001})", -EINVAL, nullptr},
      {R"({"prefix":"test delay pings","ms":80})", -EINVAL, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.cmd);
    // Each row is compared with the whole list, so calls of earlier rows have to go.
    hooks.calls.clear();
    EXPECT_EQ(command({r.cmd}, &rs), r.r) << rs;
    if (r.call) {
      EXPECT_EQ(hooks.calls, std::vector<std::string>{r.call});
    } else {
      EXPECT_TRUE(hooks.calls.empty());
    }
  }
  // The OSDs' answer is the command's.
  hooks.result = -ENOENT;
  EXPECT_EQ(command({R"({"prefix":"test release replies","osd":9})"}), -ENOENT);
  EXPECT_EQ(core.committed_epoch(), 1u) << "no test command makes an epoch";
}

TEST_F(MonCore, ResentPoolOperationGetsItsFirstAnswer) {
  const auto gid = login(1);
  outbox out;
  auto& first = pool_op(out, POOL_OP_CREATE, "p");
  ASSERT_EQ(first.reply_code, 0);
  // Copied because the reply lives in the outbox, while this epoch is compared after the session
  // has been replaced.
  const auto epoch = first.epoch;
  // The session resets; the client comes back with its global id and
  // resends the same request.
  core.close_session(1);
  core.open_session(7);
  auto again = vesk::make_message<MAuth>();
  // Naming the earlier id lets the new session continue as the same client. Remembered answers
  // belong to the client's global id, not to the session, so without this the resent request would
  // count as a new one.
  again->old_global_id = gid;
  auto o = send(7, *again);
  EXPECT_EQ(static_cast<MAuthReply&>(*o.at(0).second).global_id, gid);
  // Same tid, name and operation as the first request. Run again, it would fail with -EEXIST
  // because the pool exists; a result of 0 with the old epoch shows the stored answer was sent.
  auto resent = vesk::make_message<MPoolOp>(fsid(), tid, 0, "p", POOL_OP_CREATE, 0);
  o = send(7, *resent);
  auto& r = static_cast<MPoolOpReply&>(*o.back().second);
  EXPECT_EQ(r.reply_code, 0);
  EXPECT_EQ(r.epoch, epoch);
  EXPECT_EQ(core.committed_epoch(), epoch) << "executed once";
  // A new request (new tid) of the same client runs.
  auto dup = vesk::make_message<MPoolOp>(fsid(), tid + 1, 0, "p", POOL_OP_CREATE, 0);
  EXPECT_EQ(static_cast<MPoolOpReply&>(*send(7, *dup).back().second).reply_code, -EEXIST);
  // A global id the monitor never handed out is not taken.
  core.open_session(8);
  auto forged = vesk::make_message<MAuth>();
  forged->old_global_id = 999999;
  EXPECT_NE(static_cast<MAuthReply&>(*send(8, *forged).at(0).second).global_id, 999999u);
}

TEST(MonCoreRemembered, PoolOperationResultsAreBounded) {
  MonitorCore::options o;
  o.fsid = uuid_d::generate_random();
  // Two results are remembered. After tids 1, 2 and 3 those are 2 and 3, so repeating 3 gets its
  // stored 0, while repeating 1 is run again and finds pool "a" already there.
  o.max_remembered_pool_ops = 2;
  MonitorCore core(o, std::make_unique<epoch_codec>());
  core.open_session(1);
  outbox out;
  core.handle(1, *vesk::make_message<MAuth>(), out);
  // The caller picks the tid here, since the test has to repeat one on purpose.
  auto create = [&](std::uint64_t tid, std::string name) {
    out.clear();
    core.handle(1, *vesk::make_message<MPoolOp>(o.fsid, tid, 0, std::move(name), POOL_OP_CREATE, 0), out);
    return static_cast<MPoolOpReply&>(*out.back().second).reply_code;
  };
  EXPECT_EQ(create(1, "a"), 0);
  EXPECT_EQ(create(2, "b"), 0);
  EXPECT_EQ(create(3, "c"), 0);
  EXPECT_EQ(create(3, "c"), 0) << "remembered";
  EXPECT_EQ(create(1, "a"), -EEXIST) << "forgotten: the oldest left";
}

// Pools are capped: one past the cap fails with -EDQUOT and changes no
// epoch; a deletion makes room again.
TEST(MonCorePools, CreationPastTheCapIsRefused) {
  MonitorCore::options o;
  o.fsid = uuid_d::generate_random();
  o.max_pools = 2;
  MonitorCore core(o, std::make_unique<epoch_codec>());
  core.open_session(1);
  outbox out;
  core.handle(1, *vesk::make_message<MAuth>(), out);
  std::uint64_t tid = 1;
  // Takes a new tid per call, so a repeated name such as "c" is really tried again and not
  // answered from memory.
  auto op = [&](std::uint32_t what, std::string name, std::uint32_t pool = 0) {
    out.clear();
    core.handle(1, *vesk::make_message<MPoolOp>(o.fsid, tid++, pool, std::move(name), what, 0), out);
    return static_cast<MPoolOpReply&>(*out.back().second).reply_code;
  };
  struct step {
    const char* what;
    std::uint32_t op;
    const char* name;
    int r;
  } steps[] = {
      {"first", POOL_OP_CREATE, "a", 0},
      {"second", POOL_OP_CREATE, "b", 0},
      {"past the cap", POOL_OP_CREATE, "c", -EDQUOT},
      {"a deletion makes room", POOL_OP_DELETE, "a", 0},
      {"within the cap again", POOL_OP_CREATE, "c", 0},
      {"past the cap again", POOL_OP_CREATE, "d", -EDQUOT},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    const auto epoch = core.committed_epoch();
    // Deletion goes by id, so the pool is looked up by name first. For a name that does not exist
    // yet the id is 0, as in other creations.
    const auto* p = core.state().pool_by_name(s.name);
    EXPECT_EQ(op(s.op, s.name, p ? static_cast<std::uint32_t>(p->id) : 0), s.r);
    EXPECT_EQ(core.committed_epoch(), s.r == 0 ? epoch + 1 : epoch);
    EXPECT_LE(core.state().pools.size(), 2u);
  }
}

TEST_F(MonCore, WithheldRepliesGoOutInOrderOnRelease) {
  login(1);
  auto sub = vesk::make_message<MMonSubscribe>();
  sub->what["osdmap"] = {0, 0};
  send(1, *sub);
  // The acknowledgement of this command still goes out at once; answers to later requests are
  // held.
  ASSERT_EQ(command({R"({"prefix":"test mon hold replies"})"}), 0);
  // Sent by hand because pool_op expects a reply in the outbox, and here there must be none.
  outbox out = send(1, *vesk::make_message<MPoolOp>(fsid(), ++tid, 0, "p", POOL_OP_CREATE, 0));
  // The pool exists and its map went out; only the reply waits.
  EXPECT_EQ(maps(out, 1).size(), 1u);
  EXPECT_EQ(out.size(), 1u);
  auto v = vesk::make_message<MMonGetVersion>();
  v->what = "osdmap";
  EXPECT_TRUE(send(1, *v).empty());
  EXPECT_TRUE(send(1, *vesk::make_message<MStatfs>(fsid(), ++tid, std::nullopt, 0)).empty());
  auto c = vesk::make_message<MMonCommand>(fsid());
  c->cmd = {R"({"prefix":"osd set","key":"full"})"};
  c->set_tid(++tid);
  out = send(1, *c);
  // The flag change takes effect and its map is published, but the acknowledgement is held along
  // with the pool, version and statfs replies.
  EXPECT_EQ(maps(out, 1).size(), 1u);
  EXPECT_EQ(out.size(), 1u);
  auto rel = vesk::make_message<MMonCommand>(fsid());
  rel->cmd = {R"({"prefix":"test mon release replies"})"};
  rel->set_tid(++tid);
  // The release puts out the four held answers in the order of their requests and then its own
  // acknowledgement, five messages in all. The tid check below shows that the last one belongs to
  // the release.
  out = send(1, *rel);
  std::vector<int> types;
  for (auto& [sid, m] : out) types.push_back(m->get_type());
  ASSERT_EQ(types.size(), 5u);
  EXPECT_EQ(types[0], VESK_MSG_POOLOP_REPLY);
  EXPECT_EQ(types[1], VESK_MSG_MON_GET_VERSION_REPLY);
  EXPECT_EQ(types[2], VESK_MSG_STATFS_REPLY);
  EXPECT_EQ(types[3], VESK_MSG_MON_COMMAND_ACK);
  EXPECT_EQ(types.back(), VESK_MSG_MON_COMMAND_ACK);
  EXPECT_EQ(static_cast<MMonCommandAck&>(*out.back().second).get_tid(), tid);
  // Nothing is withheld any more.
  EXPECT_EQ(send(1, *v).size(), 1u);
}

TEST_F(MonCore, FirstMapOfTheNextNewClientWaits) {
  login(1);
  auto sub = vesk::make_message<MMonSubscribe>();
  sub->what["osdmap"] = {0, 0};
  EXPECT_EQ(maps(send(1, *sub), 1).size(), 1u);
  EXPECT_EQ(command({R"({"prefix":"test delay first map","ms":-5})"}), -EINVAL);
  ASSERT_EQ(command({R"({"prefix":"test delay first map","ms":300})"}), 0);
  // A client that had its map is not new.
  EXPECT_EQ(maps(send(1, *sub), 1).size(), 1u);
  login(2);
  // Session 2 is the first to ask for a map without having had one since the command, so it takes
  // the delay, and its subscription is accepted without an answer.
  EXPECT_TRUE(maps(send(2, *sub), 2).empty());
  // Names the session and its delay so that the caller can set a timer and call release_first_map
  // when it ends. Like the other take functions, it empties what it returns.
  const auto delays = core.take_first_map_delays();
  ASSERT_EQ(delays.size(), 1u);
  EXPECT_EQ(delays[0], std::make_pair(std::uint64_t{2}, std::chrono::milliseconds(300)));
  // Nothing reaches it meanwhile, also not a new epoch.
  outbox out;
  pool_op(out, POOL_OP_CREATE, "p");
  EXPECT_TRUE(maps(out, 2).empty());
  // Asking again does not get round the wait.
  EXPECT_TRUE(maps(send(2, *sub), 2).empty());
  out.clear();
  core.release_first_map(2, out);
  auto m = maps(out, 2);
  ASSERT_EQ(m.size(), 1u);
  // The map is made up at release, so it includes epoch 2, committed during the wait.
  EXPECT_EQ(m[0]->get_last(), 2u);
  // Only one client waits.
  login(3);
  // The delay was used up by session 2, so the next new client gets its map at once.
  EXPECT_EQ(maps(send(3, *sub), 3).size(), 1u);
  EXPECT_TRUE(core.take_first_map_delays().empty());
}

}  // namespace
