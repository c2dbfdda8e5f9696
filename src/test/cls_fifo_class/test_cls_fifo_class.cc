// The object class "fifo", run on the in-memory object store.
#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cls/fifo/cls_fifo.h"
#include "cls/fifo/cls_fifo_types.h"
#include "objclass/mem_store.h"

namespace {

namespace f = talvo::cls::fifo;
using vesk::buffer::list;
using vesk::objclass::class_registry;
using vesk::objclass::mem_context;
using vesk::objclass::mem_store;

// All offsets expected below follow from H and O: the first entry of a part lies at H, and an
// entry of len bytes moves the next one len + O further.
constexpr std::uint64_t H = f::part_header_size;
constexpr std::uint64_t O = f::part_entry_overhead;

// Stores i low byte first, padded with zeros to len. An entry shorter than 4 bytes holds just the
// low bytes: entry(300, 1) holds 44.
list entry(std::uint32_t i, std::size_t len) {
  std::string s(len, '\0');
  for (std::size_t b = 0; b < 4 && b < len; ++b) s[b] = static_cast<char>((i >> (8 * b)) & 0xff);
  list bl;
  bl.append(s);
  return bl;
}

// The reverse of entry(): bytes missing from a short entry count as zero.
std::uint32_t value_of(const list& bl) {
  std::string s = bl.to_str();
  std::uint32_t v = 0;
  for (std::size_t b = 0; b < 4 && b < s.size(); ++b) {
    // Without the cast to unsigned char, a byte of 0x80 or more could be negative and set all the
    // higher bits of the result.
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[b])) << (8 * b);
  }
  return v;
}

// Requests go the way a client's would: encoded, run by class and method name, and the reply
// decoded. GoogleTest builds a new fixture for each test, so registry and store start empty.
// Results below zero are negated errno values.
class ClsFifo : public testing::Test {
 protected:
  // Registration has to come before any call, because store.exec() is handed this registry to find
  // the methods in.
  explicit ClsFifo(f::class_options options = {}) {
    EXPECT_EQ(f::register_class(registry, options), 0);
  }

  template <class Req>
  int call(const std::string& oid, const char* method, const Req& req, list* out = nullptr) {
    list in;
    req.encode(in);
    return store.exec(registry, oid, "fifo", method, in, out);
  }

  // The reply is decoded on success alone. After an error it still holds what the caller passed
  // in, so a reused reply may show an earlier call's values.
  template <class Reply, class Req>
  int call_reply(const std::string& oid, const char* method, const Req& req, Reply& reply) {
    list out;
    int r = call(oid, method, req, &out);
    if (r >= 0) {
      auto p = out.cbegin();
      reply.decode(p);
    }
    return r;
  }

  // Absent and empty prefixes are passed on as they are, so that tests can send either. The
  // default sizes are 4 MiB for a part and 32 KiB for an entry.
  int create_meta(std::string id, std::uint64_t max_part = 4194304, std::uint64_t max_entry = 32768,
                  std::optional<std::string> prefix = {}, std::optional<f::objv> version = {},
                  bool exclusive = false, const std::string& oid = "fifo") {
    f::op::create_meta op;
    op.id = std::move(id);
    op.version = std::move(version);
    op.oid_prefix = std::move(prefix);
    op.max_part_size = max_part;
    op.max_entry_size = max_entry;
    op.exclusive = exclusive;
    return call(oid, "create_meta", op);
  }

  // Reads the object "fifo"; tests with other objects use call_reply() directly. Without a version
  // the request asks for no version check.
  int get_meta(f::op::get_meta_reply& reply, std::optional<f::objv> version = {}) {
    return call_reply("fifo", "get_meta", f::op::get_meta{std::move(version)}, reply);
  }

  // A plain non-exclusive create and "init_part" in one write, as a journal
  // replay sends them.
  int create_part(const std::string& oid, const std::string& tag, f::data_params params) {
    // store.exec() would run init_part as a write of its own. Sharing one context lets init_part
    // see the object that create() has just made, before anything reaches the store.
    mem_context ctx(store, oid);
    EXPECT_EQ(ctx.create(false), 0);
    list in, out;
    f::op::init_part{tag, params}.encode(in);
    int r = registry.call(ctx, "fifo", "init_part", in, out);
    // A refused init_part is not committed, so the create before it leaves no empty object behind.
    if (r >= 0) ctx.commit();
    return r;
  }

  // Returns how many entries were stored, counted from the front, or a negative error. The entries
  // are taken by value, so a caller's batch survives the moves below.
  int push(const std::string& oid, std::vector<list> entries, std::string tag = "tag") {
    f::op::push_part op;
    op.tag = std::move(tag);
    for (auto& e : entries) {
      // The length has to be added before the move empties the entry. The class refuses a total
      // that differs from the sum.
      op.total_length += e.length();
      op.data.push_back(std::move(e));
    }
    return call(oid, "push_part", op);
  }

  // Lists entries whose offset is greater than ofs. Offset 0 therefore means from the start, as
  // the first entry lies at H. No tag is sent, so none is compared.
  int list_part(const std::string& oid, std::uint64_t ofs, std::int32_t max,
                f::op::list_part_reply& reply) {
    return call_reply(oid, "part_list", f::op::list_part{std::nullopt, ofs, max}, reply);
  }

  int trim(const std::string& oid, std::uint64_t ofs, bool exclusive) {
    return call(oid, "trim_part", f::op::trim_part{std::nullopt, ofs, exclusive});
  }

  // h is overwritten on failure as well, with the header of an empty reply, so check the result
  // before using it.
  int part_info(const std::string& oid, f::part_header& h) {
    f::op::get_part_info_reply reply;
    int r = call_reply(oid, "get_part_info", f::op::get_part_info{}, reply);
    h = reply.header;
    return r;
  }

  // Offsets of the entries part oid lists from its start.
  std::vector<std::uint64_t> offsets(const std::string& oid) {
    // The listing stops at 1000 entries, so a part with more would be reported short.
    f::op::list_part_reply reply;
    EXPECT_EQ(list_part(oid, 0, 1000, reply), 0);
    std::vector<std::uint64_t> v;
    for (const auto& e : reply.entries) v.push_back(e.offset);
    return v;
  }

  // The stored data as it is, or an empty string if there is no such object. Comparing it before
  // and after a call shows changes that a decoded reply might hide.
  std::string bytes_of(const std::string& oid) {
    auto i = store.objects.find(oid);
    return i == store.objects.end() ? std::string() : i->second.data.to_str();
  }

  class_registry registry;
  mem_store store;
};

// ---- the framework ------------------------------------------------------------

TEST_F(ClsFifo, UnknownMethodsAndUndecodableInput) {
  // The fixture's constructor has already registered the class, so a second registration in the
  // same registry is refused.
  EXPECT_EQ(f::register_class(registry), -EEXIST);
  class_registry other;
  EXPECT_EQ(f::register_class(other, {.max_list_entries = 0}), -EINVAL);
  // A registration refused for its options leaves no method behind.
  EXPECT_EQ(other.find("fifo", "part_list"), nullptr);
  list in, out;
  EXPECT_EQ(store.exec(registry, "x", "nope", "get_meta", in, &out), -EOPNOTSUPP);
  EXPECT_EQ(store.exec(registry, "x", "fifo", "nope", in, &out), -EOPNOTSUPP);

  // Every method refuses input that does not decode, even on a missing
  // object, and changes nothing.
  ASSERT_EQ(create_meta("fifo"), 0);
  ASSERT_EQ(create_part("p.0", "tag", {2048, 128, 0}), 0);
  const auto before = store.objects.size();
  for (const char* m : {"create_meta", "get_meta", "update_meta", "init_part", "push_part",
                        "trim_part", "part_list", "get_part_info"}) {
    for (const char* oid : {"fifo", "p.0", "missing"}) {
      // The lengths are given because one of the strings contains zero bytes, at which a
      // conversion from a plain literal would stop.
      for (std::string junk : {std::string(), std::string("\x01\x02\xff\xff\xff\x7f", 6),
                               std::string("\x01\x01\x01\x00\x00\x00", 6)}) {
        list bad;
        bad.append(junk);
        // The same -EINVAL on "missing" shows that input is decoded before the object is looked
        // at; otherwise -ENOENT could come first.
        EXPECT_EQ(store.exec(registry, oid, "fifo", m, bad, &out), -EINVAL) << m << " on " << oid;
      }
    }
  }
  EXPECT_EQ(store.objects.size(), before);
}

// ---- metadata -------------------------------------------------------------------

TEST_F(ClsFifo, CreateMetaArguments) {
  struct item {
    const char* name;
    std::string id;
    std::optional<std::string> prefix;
    std::uint64_t max_part;
    std::uint64_t max_entry;
    bool exclusive;
    int want;
  };
  // In order: the arguments are checked before the object, and the table runs
  // over an object created half-way.
  const std::vector<item> table = {
      {"empty id", "", {}, 4194304, 32768, false, -EINVAL},
      {"zero part size", "fifo", {}, 0, 32768, false, -EINVAL},
      {"empty id, zero entry size", "", {}, 4194304, 0, false, -EINVAL},
      {"create", "fifo", {}, 4194304, 32768, false, 0},
      {"the same again", "fifo", {}, 4194304, 32768, false, 0},
      {"the same, other sizes", "fifo", {}, 100, 10, false, 0},
      {"empty id over it", "", {}, 4194304, 32768, false, -EINVAL},
      {"empty id with a prefix over it", "", "myprefix", 4194304, 32768, false, -EINVAL},
      {"zero part size over it", "fifo", {}, 0, 32768, false, -EINVAL},
      {"another id over it", "foo", {}, 4194304, 32768, false, -EEXIST},
      {"exclusive over it", "fifo", {}, 4194304, 32768, true, -EEXIST},
  };
  // Splits the table into two phases. It stays empty through the three refused rows and is filled
  // by the row "create". From then on each row, whether it returns 0 or an error, must leave
  // exactly these bytes. No version is sent, so a repeated create that wrote the record again
  // would draw a new instance and show up here.
  std::string created;
  for (const auto& t : table) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(create_meta(t.id, t.max_part, t.max_entry, t.prefix, {}, t.exclusive), t.want);
    if (created.empty()) {
      created = bytes_of("fifo");
      if (t.want == 0) {
        EXPECT_FALSE(created.empty());
      } else {
        EXPECT_TRUE(created.empty()) << "a refused create leaves no object";
      }
    } else {
      EXPECT_EQ(bytes_of("fifo"), created) << "nothing changes once created";
    }
  }
  EXPECT_EQ(create_meta("other", 4194304, 32768, {}, {}, true, "other"), 0) << "exclusive, fresh";
  // An object whose data is no metadata is not taken for a FIFO.
  store.objects["junk"].data.append(std::string_view("junk"));
  f::op::create_meta op{"junk", {}, "", "", {}, 10, 10, false};
  // The error is not the -EEXIST that a FIFO with another id gives, so a caller can tell
  // unreadable data from a taken name.
  EXPECT_EQ(call("junk", "create_meta", op), -EIO);
}

TEST_F(ClsFifo, CreateMetaRecord) {
  ASSERT_EQ(create_meta("fifo", 10240, 128, "foo.123.", f::objv{"fooz", 10}), 0);
  f::op::get_meta_reply r;
  ASSERT_EQ(get_meta(r), 0);
  EXPECT_EQ(r.info.id, "fifo");
  EXPECT_EQ(r.info.version, (f::objv{"fooz", 10}));
  EXPECT_EQ(r.info.oid_prefix, "foo.123.");
  EXPECT_EQ(r.info.params, (f::data_params{10240, 128, 0}));
  // A new FIFO has no part yet, so both numbers start at -1, one below the first part number.
  EXPECT_EQ(r.info.head_part_num, -1);
  EXPECT_EQ(r.info.max_push_part_num, -1);
  EXPECT_EQ(r.part_header_size, f::part_header_size);
  EXPECT_EQ(r.part_entry_overhead, f::part_entry_overhead);
  EXPECT_GT(r.part_header_size, 0u);
  EXPECT_GT(r.part_entry_overhead, 0u);

  // Without a version the instance is drawn; without a prefix one is chosen.
  ASSERT_EQ(create_meta("fifo2", 4096, 128, {}, {}, false, "fifo2"), 0);
  f::op::get_meta_reply r2;
  ASSERT_EQ(call_reply("fifo2", "get_meta", f::op::get_meta{}, r2), 0);
  EXPECT_THAT(r2.info.version.instance, testing::MatchesRegex("[0-9A-Za-z]{16}"));
  EXPECT_THAT(r2.info.oid_prefix, testing::StartsWith("fifo2."));
  f::op::get_meta_reply r3;
  ASSERT_EQ(create_meta("fifo3", 4096, 128, "", {}, false, "fifo3"), 0);
  ASSERT_EQ(call_reply("fifo3", "get_meta", f::op::get_meta{}, r3), 0);
  // Versions are compared by instance as well as counter. Two FIFOs with the same instance could
  // accept each other's versions.
  EXPECT_NE(r3.info.version.instance, r2.info.version.instance);
  EXPECT_THAT(r3.info.oid_prefix, testing::StartsWith("fifo3.")) << "an empty prefix is none";
}

TEST_F(ClsFifo, GetMetaVersions) {
  f::op::get_meta_reply r;
  EXPECT_EQ(get_meta(r), -ENOENT);
  ASSERT_EQ(create_meta("fifo"), 0);
  ASSERT_EQ(get_meta(r), 0);
  const f::objv v = r.info.version;
  EXPECT_FALSE(v.instance.empty());
  EXPECT_EQ(get_meta(r, v), 0);
  EXPECT_EQ(get_meta(r, f::objv{"foo", 12}), -ECANCELED);
  EXPECT_EQ(get_meta(r, f::objv{v.instance, v.ver + 1}), -ECANCELED);
  // An empty instance is compared like any other. Leaving the version out is what skips the check.
  EXPECT_EQ(get_meta(r, f::objv{"", v.ver}), -ECANCELED);
}

TEST_F(ClsFifo, UpdateMeta) {
  ASSERT_EQ(create_meta("fifo", 4096, 128, "p", f::objv{"inst", 7}), 0);
  const std::string created = bytes_of("fifo");
  struct item {
    const char* name;
    f::objv version;
    f::update u;
    int want;
    f::objv after;
  };
  const f::journal_entry create5{f::journal_entry::Op::create, 5, "t5"};
  // The rows build on each other, each sending the version the previous ones left. The counter
  // goes from 7 to 8 with "applies", stays there through the two refusals, goes to 9 with an empty
  // update and to 10 with the last row. Inserting or moving a row means renumbering those after
  // it.
  const std::vector<item> table = {
      {"stale counter", {"inst", 6}, {.tail_part_num = 1}, -ECANCELED,
       {"inst", 7}},
      {"other instance", {"other", 7}, {.tail_part_num = 1}, -ECANCELED, {"inst", 7}},
      {"applies", {"inst", 7}, {.max_push_part_num = 5, .journal_add = {create5}}, 0, {"inst", 8}},
      {"the old version again", {"inst", 7}, {.tail_part_num = 1}, -ECANCELED, {"inst", 8}},
      {"an operation journaled twice", {"inst", 8}, {.tail_part_num = 3, .journal_add = {create5}},
       -EINVAL, {"inst", 8}},
      {"nothing to change still counts", {"inst", 8}, {}, 0, {"inst", 9}},
      {"head to 5", {"inst", 9}, {.head_part_num = 5, .journal_remove = {create5}}, 0, {"inst", 10}},
  };
  for (const auto& t : table) {
    SCOPED_TRACE(t.name);
    const std::string before = bytes_of("fifo");
    EXPECT_EQ(call("fifo", "update_meta", f::op::update_meta(t.version, t.u)), t.want);
    if (t.want < 0) {
      // A refusal has to be complete: the row with the repeated journal entry also sends a new
      // tail, which must not be stored.
      EXPECT_EQ(bytes_of("fifo"), before);
    }
    f::op::get_meta_reply r;
    ASSERT_EQ(get_meta(r), 0);
    EXPECT_EQ(r.info.version, t.after);
  }
  f::op::get_meta_reply r;
  ASSERT_EQ(get_meta(r), 0);
  // Four rows sent a new tail, 1 or 3, and all four were refused, so the tail is still where it
  // started.
  EXPECT_EQ(r.info.tail_part_num, 0);
  EXPECT_EQ(r.info.max_push_part_num, 5);
  EXPECT_EQ(r.info.head_part_num, 5);
  // No row sends a head tag by itself. "t5" comes from create5, the journal entry that the update
  // moving the head to 5 also removes.
  EXPECT_EQ(r.info.head_tag, "t5");
  EXPECT_TRUE(r.info.journal.empty());
  EXPECT_EQ(call("nofifo", "update_meta", f::op::update_meta(f::objv{"inst", 7}, {})), -ENOENT);
}

// ---- parts ----------------------------------------------------------------------

TEST_F(ClsFifo, InitPart) {
  // All three values are nonzero, so a field lost on the way into the header would show in the
  // comparison below.
  const f::data_params params{2048, 128, 9};
  // Without the create of the same write there is no part.
  EXPECT_EQ(call("p.0", "init_part", f::op::init_part{"tag", params}), -ENOENT);
  EXPECT_TRUE(store.objects.empty());
  ASSERT_EQ(create_part("p.0", "tag", params), 0);
  f::part_header h;
  ASSERT_EQ(part_info("p.0", h), 0);
  EXPECT_EQ(h.tag, "tag");
  EXPECT_EQ(h.params, params);

  // With an entry in the part, a repeated init_part that started the part afresh would lose data
  // and change the bytes compared below.
  ASSERT_EQ(push("p.0", {entry(1, 10)}), 1);
  const std::string before = bytes_of("p.0");
  EXPECT_EQ(create_part("p.0", "tag", params), 0) << "repeated with the same tag";
  EXPECT_EQ(create_part("p.0", "tag", {4096, 1, 1}), 0) << "the first parameters stay";
  EXPECT_EQ(bytes_of("p.0"), before);
  EXPECT_EQ(offsets("p.0").size(), 1u);
  EXPECT_EQ(create_part("p.0", "other", params), -EEXIST);
  EXPECT_EQ(bytes_of("p.0"), before);
}

TEST_F(ClsFifo, CapacityFollowsTheReportedSizes) {
  struct item {
    std::uint64_t max_part;
    std::size_t len;
  };
  // The size H + O + 3 with entries of 3 bytes is the exact fit: (O + 3) / (3 + O) is 1, so one
  // entry must go in and leave no room. The other sizes may leave a remainder, which the division
  // drops.
  for (const item& t : {item{2048, 128}, item{4096, 4}, item{2048, 1}, item{H + O + 3, 3},
                        item{10240, 100}}) {
    SCOPED_TRACE(testing::Message() << t.max_part << " / " << t.len);
    store.objects.clear();
    ASSERT_EQ(create_part("p.0", "tag", {t.max_part, t.len, 0}), 0);
    const std::uint64_t fits = (t.max_part - H) / (t.len + O);
    std::uint64_t stored = 0;
    // The loop ends at the first push that does not store its entry. Its result is checked
    // afterwards, so that an error other than a full part is noticed.
    int r;
    while ((r = push("p.0", {entry(static_cast<std::uint32_t>(stored), t.len)})) == 1) ++stored;
    EXPECT_EQ(r, -ERANGE);
    EXPECT_EQ(stored, fits);
    // Each entry at the next offset, in order.
    auto ofs = offsets("p.0");
    ASSERT_EQ(ofs.size(), fits);
    // Entries lie back to back without padding. With entries of 100 bytes, entry 2 starts at H + 2
    // * (100 + O), which is H + 200 + 2 * O.
    for (std::uint64_t i = 0; i < fits; ++i) EXPECT_EQ(ofs[i], H + i * (t.len + O));
  }
}

TEST_F(ClsFifo, FullPartStaysFull) {
  ASSERT_EQ(create_part("p.0", "tag", {2048, 128, 0}), 0);
  const int n = static_cast<int>((2048 - H) / (128 + O));
  for (int i = 0; i < n; ++i) ASSERT_EQ(push("p.0", {entry(i, 128)}), 1);
  f::op::list_part_reply reply;
  ASSERT_EQ(list_part("p.0", 0, 100, reply), 0);
  EXPECT_FALSE(reply.part_full) << "full only once a push is refused";

  // This refusal changes the part: it returns an error and still sets part_full, as the listings
  // before and after it show. Dropping the write because the call failed would lose the mark.
  EXPECT_EQ(push("p.0", {entry(n, 128)}), -ERANGE);
  ASSERT_EQ(list_part("p.0", 0, 100, reply), 0);
  EXPECT_TRUE(reply.part_full);
  EXPECT_EQ(reply.entries.size(), static_cast<std::size_t>(n)) << "the refused push stored none";
  // An entry that would still fit is refused too: it would land before the
  // entries that went on to the next part.
  EXPECT_EQ(push("p.0", {entry(0, 1)}), -ERANGE);
  // An empty push has nothing to refuse, so it returns 0 even on a full part.
  EXPECT_EQ(push("p.0", {}), 0);
  // Trims do not clear it.
  ASSERT_EQ(trim("p.0", reply.entries.back().offset, false), 0);
  ASSERT_EQ(list_part("p.0", 0, 100, reply), 0);
  EXPECT_TRUE(reply.entries.empty());
  // The two flags answer different questions: more is about entries left in this part, while
  // part_full tells a reader to go on to the next part even when this one is empty.
  EXPECT_TRUE(reply.part_full);
  EXPECT_FALSE(reply.more);
}

TEST_F(ClsFifo, PartialBatches) {
  ASSERT_EQ(create_part("p.0", "tag", {2048, 128, 0}), 0);
  const std::uint32_t n = (2048 - H) / (128 + O);
  ASSERT_EQ(push("p.0", {entry(0, 128), entry(1, 128)}), 2);
  std::vector<list> batch;
  // The batch holds entries 2 to n + 2, which is n + 1 entries for n - 2 free places. Entries n, n
  // + 1 and n + 2 are left over.
  for (std::uint32_t i = 2; i < n + 3; ++i) batch.push_back(entry(i, 128));
  EXPECT_EQ(push("p.0", batch), static_cast<int>(n - 2)) << "stored from the front while they fit";
  // The count returned tells the caller where to resume: 2 entries from the first push and n - 2
  // from the batch make entry n the next to send.
  EXPECT_EQ(push("p.0", {entry(n, 128)}), -ERANGE) << "the rest goes elsewhere";

  f::op::list_part_reply reply;
  ASSERT_EQ(list_part("p.0", 0, 100, reply), 0);
  ASSERT_EQ(reply.entries.size(), n);
  for (std::uint32_t i = 0; i < n; ++i) EXPECT_EQ(value_of(reply.entries[i].data), i);
  EXPECT_TRUE(reply.part_full) << "a batch cut short fills the part";

  // A batch that is cut short after its first entry: the next entry is larger.
  ASSERT_EQ(create_part("p.1", "tag", {H + 2 * (O + 10), 128, 0}), 0);
  // After entry 0 the part has O + 10 bytes left. Entry 1 needs O + 11 and does not fit. Entry 2
  // needs O + 1 and would, but storing it would put it ahead of entry 1, so the batch stops at the
  // first entry that does not fit.
  EXPECT_EQ(push("p.1", {entry(0, 10), entry(1, 11), entry(2, 1)}), 1);
  EXPECT_EQ(push("p.1", {entry(2, 1)}), -ERANGE);
}

TEST_F(ClsFifo, PushChecks) {
  ASSERT_EQ(create_part("p.0", "tag", {2048, 128, 0}), 0);
  EXPECT_EQ(push("p.0", {entry(0, 4)}, "other"), -EINVAL);
  f::op::push_part op;
  op.tag = "tag";
  op.data.push_back(entry(0, 4));
  // The one entry has 4 bytes, so a total of 5 cannot be right.
  op.total_length = 5;
  EXPECT_EQ(call("p.0", "push_part", op), -EINVAL) << "a total that is not the sum";
  EXPECT_TRUE(offsets("p.0").empty());
  EXPECT_EQ(push("missing", {entry(0, 4)}), -ENOENT);

  // An entry no empty part can hold is too large, and the part stays usable.
  ASSERT_EQ(create_part("p.1", "tag", {H + O + 10, 128, 0}), 0);
  // An empty part of this size has room for 10 bytes of data. The answer is -E2BIG because -ERANGE
  // sends the client to a new part, and a new one of the same size could not hold the entry
  // either. For the same reason the part is not marked full.
  EXPECT_EQ(push("p.1", {entry(0, 11)}), -E2BIG);
  f::op::list_part_reply reply;
  ASSERT_EQ(list_part("p.1", 0, 10, reply), 0);
  EXPECT_FALSE(reply.part_full);
  EXPECT_EQ(push("p.1", {entry(0, 10)}), 1);
  // A part too small for its own header takes nothing, and does not loop.
  ASSERT_EQ(create_part("p.2", "tag", {H - 1, 128, 0}), 0);
  // The part size is H - 1, so an unsigned max_part - H would wrap round to the largest value and
  // seem to leave endless room. Even an entry of no bytes has to be refused.
  EXPECT_EQ(push("p.2", {entry(0, 0)}), -E2BIG);
}

TEST_F(ClsFifo, Listing) {
  ASSERT_EQ(create_part("p.0", "tag", {4194304, 32768, 0}), 0);
  for (std::uint32_t i = 0; i < 10; ++i) ASSERT_EQ(push("p.0", {entry(i, 4)}), 1);
  const auto ofs = offsets("p.0");
  ASSERT_EQ(ofs.size(), 10u);

  struct item {
    const char* name;
    std::uint64_t after;
    std::int32_t max;
    std::vector<std::uint32_t> values;
    bool more;
  };
  // The position is exclusive and need not be an entry's own offset: one byte past entry 3 still
  // gives entry 4 first. In these rows more is true when entries remain after the last one
  // returned, so a limit of 10 on ten entries gives false and a limit of 9 gives true.
  const std::vector<item> table = {
      {"first from 0", 0, 1, {0}, true},
      {"after entry 0", ofs[0], 1, {1}, true},
      {"after entry 8", ofs[8], 1, {9}, false},
      {"after the last", ofs[9], 5, {}, false},
      {"after a position between entries", ofs[3] + 1, 2, {4, 5}, true},
      {"all of them, room to spare", 0, 100, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, false},
      {"exactly all of them", 0, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, false},
      {"all but the last", 0, 9, {0, 1, 2, 3, 4, 5, 6, 7, 8}, true},
      {"past the end of the part", UINT64_MAX, 5, {}, false},
  };
  for (const auto& t : table) {
    SCOPED_TRACE(t.name);
    f::op::list_part_reply reply;
    ASSERT_EQ(list_part("p.0", t.after, t.max, reply), 0);
    std::vector<std::uint32_t> values;
    for (const auto& e : reply.entries) values.push_back(value_of(e.data));
    EXPECT_EQ(values, t.values);
    EXPECT_EQ(reply.more, t.more);
    EXPECT_EQ(reply.tag, "tag");
    EXPECT_FALSE(reply.part_full);
    for (const auto& e : reply.entries) {
      EXPECT_GT(e.offset, t.after);
      EXPECT_GT(e.mtime.time_since_epoch().count(), 0u);
    }
  }
  f::op::list_part_reply reply;
  // A limit of zero or less is an error; it means neither an empty listing nor one without a
  // limit.
  EXPECT_EQ(list_part("p.0", 0, 0, reply), -EINVAL);
  EXPECT_EQ(list_part("p.0", 0, -1, reply), -EINVAL);
  EXPECT_EQ(list_part("p.0", 0, INT32_MIN, reply), -EINVAL);
  // A tag is optional in a listing, but one that is sent has to match the part's.
  EXPECT_EQ(call_reply("p.0", "part_list", f::op::list_part{"other", 0, 5}, reply), -EINVAL);
  EXPECT_EQ(call_reply("p.0", "part_list", f::op::list_part{"tag", 0, 5}, reply), 0);
  EXPECT_EQ(list_part("missing", 0, 5, reply), -ENOENT);
}

// Lowers the limit per listing to 4 entries, so that ten entries are enough to need several calls.
class ClsFifoCapped : public ClsFifo {
 protected:
  ClsFifoCapped() : ClsFifo(f::class_options{.max_list_entries = 4}) {}
};

TEST_F(ClsFifoCapped, ListingIsCappedPerCall) {
  ASSERT_EQ(create_part("p.0", "tag", {4194304, 32768, 0}), 0);
  for (std::uint32_t i = 0; i < 10; ++i) ASSERT_EQ(push("p.0", {entry(i, 4)}), 1);
  std::vector<std::uint32_t> seen;
  std::uint64_t after = 0;
  bool more = true;
  // Ten entries come in calls of 4, 4 and 2. The request asks for INT32_MAX, so it is the class's
  // limit that cuts the listing short, and more has to report that too.
  while (more) {
    f::op::list_part_reply reply;
    ASSERT_EQ(list_part("p.0", after, INT32_MAX, reply), 0);
    ASSERT_LE(reply.entries.size(), 4u);
    // back() below needs an entry, and a reply with more set but no entries would keep the loop
    // running for ever.
    ASSERT_FALSE(reply.entries.empty());
    for (const auto& e : reply.entries) seen.push_back(value_of(e.data));
    after = reply.entries.back().offset;
    more = reply.more;
  }
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(ClsFifo, Trims) {
  struct item {
    const char* name;
    int at;  // entry index whose offset is sent; -1: offset 0
    bool exclusive;
    std::vector<std::uint32_t> left;
  };
  // Each case starts from ten fresh entries.
  const std::vector<item> table = {
      {"at entry 0", 0, false, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"at entry 0, exclusive", 0, true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"at entry 4, exclusive", 4, true, {4, 5, 6, 7, 8, 9}},
      {"at entry 4", 4, false, {5, 6, 7, 8, 9}},
      {"at the last, exclusive", 9, true, {9}},
      {"at the last", 9, false, {}},
      {"at offset 0", -1, false, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const auto& t : table) {
    SCOPED_TRACE(t.name);
    store.objects.clear();
    ASSERT_EQ(create_part("p.0", "tag", {4194304, 32768, 0}), 0);
    for (std::uint32_t i = 0; i < 10; ++i) ASSERT_EQ(push("p.0", {entry(i, 4)}), 1);
    const auto ofs = offsets("p.0");
    // A trim takes the entries up to the offset, and the one at the offset too unless it is
    // exclusive. Offset 0 lies before the first entry at H, so it removes nothing.
    EXPECT_EQ(trim("p.0", t.at < 0 ? 0 : ofs[t.at], t.exclusive), 0);
    f::op::list_part_reply reply;
    ASSERT_EQ(list_part("p.0", 0, 100, reply), 0);
    std::vector<std::uint32_t> left;
    for (const auto& e : reply.entries) left.push_back(value_of(e.data));
    EXPECT_EQ(left, t.left);
    f::part_header h;
    // Entries are pushed with their index as value, so the first value left also serves as an
    // index into ofs. With nothing left, value1 has to equal value3.
    ASSERT_EQ(part_info("p.0", h), 0);
    EXPECT_EQ(h.value1, t.left.empty() ? h.value3 : ofs[t.left.front()])
        << "the header names the oldest entry held";
    // Pushes go on after a trim, at the next offset.
    ASSERT_EQ(push("p.0", {entry(10, 4)}), 1);
    // Trimming does not free offsets for reuse, even when no entry is left. The new entry lies at
    // H + 10 * (4 + O) in each case, so a position saved earlier never points at a newer entry.
    EXPECT_EQ(offsets("p.0").back(), ofs.back() + 4 + O);
  }
  EXPECT_EQ(call("p.0", "trim_part", f::op::trim_part{"other", 0, false}), -EINVAL);
  EXPECT_EQ(trim("missing", 0, false), -ENOENT);
}

// A trim at the part size or past it removes a part that takes no more
// pushes: a push that races with the trim and arrives after it is refused
// with -ENOENT instead of being stored in a part below the tail, where no
// listing would find it. A part that still takes pushes (the head) loses its
// entries and stays, taking pushes on.
TEST_F(ClsFifo, WholePartTrim) {
  const std::uint64_t max = 2048;
  struct Case {
    const char* name;
    bool full;
    std::uint64_t ofs;
    bool exclusive;
  };
  const Case cases[] = {
      {"full, at the part size", true, max, false},
      {"full, at the largest offset, exclusive", true, UINT64_MAX, true},
      {"not full, at the part size", false, max, false},
      {"not full, at the largest offset, exclusive", false, UINT64_MAX, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store.objects.clear();
    ASSERT_EQ(create_part("p.0", "tag", {max, 128, 0}), 0);
    ASSERT_EQ(push("p.0", {entry(0, 128), entry(1, 128)}), 2);
    if (c.full) {
      // It is the refused push that marks the part full, so the loop has to run until a push
      // fails; filling the last place would not be enough.
      while (push("p.0", {entry(3, 128)}) == 1) {
      }
      ASSERT_EQ(push("p.0", {entry(3, 128)}), -ERANGE);
    }
    const auto before = offsets("p.0");
    // The exclusive flag concerns an entry lying exactly at the offset. It does not keep a full
    // part from being removed.
    EXPECT_EQ(trim("p.0", c.ofs, c.exclusive), 0);
    if (c.full) {
      EXPECT_EQ(store.objects.count("p.0"), 0u);
      EXPECT_EQ(push("p.0", {entry(2, 128)}), -ENOENT);
      // The late push must not bring the object back: a part comes into being through the create
      // that goes with init_part.
      EXPECT_EQ(store.objects.count("p.0"), 0u);
    } else {
      EXPECT_TRUE(offsets("p.0").empty());
      ASSERT_EQ(push("p.0", {entry(2, 128)}), 1);
      // The emptied part keeps its place: the new entry follows the last trimmed one at the next
      // offset instead of starting again at H.
      EXPECT_EQ(offsets("p.0"), (std::vector<std::uint64_t>{before.back() + 128 + O}));
    }
  }

  // Every method on the removed part.
  store.objects.clear();
  ASSERT_EQ(create_part("p.0", "tag", {max, 128, 0}), 0);
  while (push("p.0", {entry(3, 128)}) == 1) {
  }
  ASSERT_EQ(trim("p.0", max, false), 0);
  f::part_header h;
  EXPECT_EQ(part_info("p.0", h), -ENOENT);
  f::op::list_part_reply reply;
  EXPECT_EQ(list_part("p.0", 0, 10, reply), -ENOENT);
  EXPECT_EQ(push("p.0", {entry(0, 4)}), -ENOENT);
  // A repeated trim reports -ENOENT, which a caller trimming whole parts can take as already done,
  // as the next test does.
  EXPECT_EQ(trim("p.0", max, false), -ENOENT);
  EXPECT_EQ(trim("p.0", 0, true), -ENOENT);
  // init_part alone does not make the part again, so a removed part stays removed unless a create
  // goes with it.
  EXPECT_EQ(call("p.0", "init_part", f::op::init_part{"tag", {max, 128, 0}}), -ENOENT);
  EXPECT_EQ(store.objects.count("p.0"), 0u);
  mem_context ctx(store, "p.0");
  EXPECT_EQ(ctx.remove(), -ENOENT);
}

// What the FIFO client does with the class, reduced to its calls: entries
// pushed one at a time move the head to a new part on -ERANGE; a listing reads
// part after part while a part is full; a trim trims the parts below the
// marker's part whole and the marker's part up to the marker. The class must
// give the outcomes the FIFO's own tests rely on.
TEST_F(ClsFifo, PartsAsTheFifoUsesThem) {
  const f::data_params params{2048, 128, 0};
  const std::uint64_t per_part = (2048 - H) / (128 + O);
  // Four parts filled to the last place and a single entry in a fifth. The head therefore ends at
  // part 4, and that part is the one not marked full.
  const std::uint64_t total = per_part * 4 + 1;
  auto oid = [](std::int64_t n) { return fmt::format("p.{}", n); };

  std::int64_t head = 0;
  ASSERT_EQ(create_part(oid(head), "tag", params), 0);
  for (std::uint32_t i = 0; i < total; ++i) {
    int r = push(oid(head), {entry(i, 128)});
    // The refused entry is sent again to the new part, so no value is lost or stored twice. The
    // refusal has also marked the old part full, which is what leads the reader below on to the
    // next part.
    if (r == -ERANGE) {
      ASSERT_EQ(create_part(oid(++head), "tag", params), 0);
      r = push(oid(head), {entry(i, 128)});
    }
    ASSERT_EQ(r, 1) << "entry " << i;
  }
  EXPECT_EQ(head, 4);

  // (part, offset) of each entry, and whether entries follow, read one at a
  // time after the previous position.
  struct position {
    std::int64_t part;
    std::uint64_t ofs;
  };
  // Reads on from the given offset in the first part and from 0 in each later one. A missing part
  // ends the search, and so does a part with no further entries that is not full, as it is still
  // the head. An empty but full part is stepped over.
  auto next = [&](position after, bool& more) -> std::optional<std::pair<position, std::uint32_t>> {
    for (position at = after;; at = {at.part + 1, 0}) {
      f::op::list_part_reply reply;
      if (list_part(oid(at.part), at.ofs, 1, reply) == -ENOENT) {
        more = false;
        return std::nullopt;
      }
      // A full part counts as having more even after its last entry, because the entry refused
      // there went on to the next part.
      more = reply.more || reply.part_full;
      if (!reply.entries.empty()) {
        return std::pair{position{at.part, reply.entries[0].offset}, value_of(reply.entries[0].data)};
      }
      if (!reply.part_full) return std::nullopt;
    }
  };
  std::vector<position> marks;
  position at{0, 0};
  for (std::uint32_t i = 0; i < total; ++i) {
    bool more = false;
    auto e = next(at, more);
    ASSERT_TRUE(e) << "entry " << i;
    EXPECT_EQ(e->second, i);
    // The last entry is alone in a part that is not full, so it is the one place where both flags
    // are false.
    EXPECT_EQ(more, i != total - 1) << "entry " << i;
    at = e->first;
    marks.push_back(at);
  }

  // Trim one entry at a time, not exclusive.
  std::int64_t tail = 0;
  for (std::uint32_t i = 0; i < total; ++i) {
    const position m = marks[i];
    for (; tail < m.part; ++tail) {
      // The parts below the marker's part are full, so a trim at the part size removes the objects
      // themselves instead of just emptying them.
      int r = trim(oid(tail), params.max_part_size, false);
      ASSERT_TRUE(r == 0 || r == -ENOENT);
    }
    ASSERT_EQ(trim(oid(m.part), m.ofs, false), 0);
    // A part is removed once the marker has moved into the next one. Trimming its last entry,
    // number per_part - 1 for part 0, empties it but leaves it there; entry per_part then removes
    // it.
    EXPECT_EQ(tail, static_cast<std::int64_t>(i / per_part));
  }
  EXPECT_EQ(tail, head);
  for (std::int64_t n = 0; n < tail; ++n) {
    f::part_header h;
    EXPECT_EQ(part_info(oid(n), h), -ENOENT) << "part " << n;
  }
  f::part_header h;
  // The last part has lost its only entry but was never marked full, so it stays and can take
  // further pushes.
  EXPECT_EQ(part_info(oid(tail), h), 0);
  // Starts as true so that the false checked below has to come from next().
  bool more = true;
  EXPECT_FALSE(next(marks.back(), more));
  EXPECT_FALSE(more);
}

}  // namespace
