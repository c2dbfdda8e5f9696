// Records that come back from the network: addresses, watcher and snapshot
// listings, placement-group listings, string containers and scrub reports.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include <boost/container/flat_map.hpp>
#include <boost/container/flat_set.hpp>

#include "include/neotalvo_entry.h"
#include "include/talvo_types.h"
#include "msg/msg_types.h"
#include "osd/osd_types.h"
#include "osd/scrub_types.h"
#include "test/osd/codec_check.h"

using namespace records_test;

namespace {

// The text may leave out port and nonce, which then read as 0. A parse failure is recorded with
// the text but does not stop the caller, so the address is still returned. The type is set after
// parsing, so it is the argument that decides it, legacy unless the caller says otherwise.
entity_addr_t ipv4(const char* text, uint32_t type = entity_addr_t::TYPE_LEGACY) {
  entity_addr_t a;
  EXPECT_TRUE(a.parse(text)) << text;
  a.set_type(type);
  return a;
}

// The record comes in by value, so a caller can pass one that already holds data and see whether
// decoding clears it, while its own copy stays as it was. The bytes must be consumed to the last
// one; anything left over fails the test.
template <class T>
T decode_into(T v, std::string_view bytes) {
  list bl = flat(bytes);
  auto p = bl.cbegin();
  vesk::decode(v, p);
  EXPECT_TRUE(p.end());
  return v;
}

// Compares the whole address union, not just the part the current family uses, so leftovers of a
// longer address beyond a shorter one also count as not zero.
bool sockaddr_zero(const entity_addr_t& a) {
  static const char zero[sizeof(a.u)] = {};
  return std::memcmp(&a.u, zero, sizeof(a.u)) == 0;
}

// A legacy address: marker 0, three ignored bytes, nonce, 128 bytes of
// storage starting with the given bytes.
std::string legacy(uint32_t nonce, std::string_view storage_head) {
  std::string s(1, '\0');
  s += unhex("aa bbbb");
  s.append(reinterpret_cast<const char*>(&nonce), 4);
  std::string storage(storage_head);
  // Padding to 128 makes the record 1 + 3 + 4 + 128 = 136 bytes whatever the head holds. The
  // truncated case in the error table cuts it to 100, which falls inside the storage.
  storage.resize(128, '\0');
  return s + storage;
}

}  // namespace

// ---- entity names and addresses ---------------------------------------------------------

TEST(EntityName, PrinterAndCodec) {
  EXPECT_EQ(printed(entity_name_t::CLIENT(4)), "client.4");
  // A negative number has no printable id and shows as a question mark; a type without a name, as
  // 0x40 below, still prints its number.
  EXPECT_EQ(printed(entity_name_t::OSD(-1)), "osd.?");
  EXPECT_EQ(printed(entity_name_t::MON(0)), "mon.0");
  EXPECT_EQ(printed(entity_name_t(0x40, 2)), "unknown.2");
  EXPECT_STREQ(vesk_entity_type_name(VESK_ENTITY_TYPE_MGR), "mgr");
  // One byte of type, then the number in eight bytes, low byte first, with no version or length in
  // front.
  check_both_ways(entity_name_t::CLIENT(4), unhex("08 0400000000000000"));
}

// After the marker come version, compat and a four-byte length, then type, nonce and elen at four
// bytes each, then the socket address. With IPv4 the length is 12 + 16 = 28 (0x1c). The family
// goes low byte first, the port high byte first.
TEST(EntityAddr, CodecTable) {
  // 1.2.3.4:6789 (0x1a85, network order on the wire as in the socket address).
  check_both_ways(ipv4("1.2.3.4:6789/5", entity_addr_t::TYPE_V2),
                  unhex("01 01 01 1c000000 02000000 05000000 10000000 0200 1a85 01020304"
                        "0000000000000000"));
  // A blank address has elen 0 and no socket address bytes at all, so the length is just the 12
  // bytes (0x0c) of type, nonce and elen.
  check_both_ways(entity_addr_t(), unhex("01 01 01 0c000000 00000000 00000000 00000000"));
  entity_addr_t v6;
  ASSERT_TRUE(v6.parse("[::1]:6800/7"));
  std::string bytes = encoded(v6);
  // Marker, then six bytes of version, compat and length, then type, nonce and elen, then the
  // 28-byte IPv6 socket address: 47 in all.
  EXPECT_EQ(bytes.size(), 1u + 6 + 12 + 28);
  check_both_ways(v6, bytes);
}

// Each input breaks one rule, with the other lengths kept consistent so that the intended check is
// the one that answers. For inet elen 17 the struct length is 12 + 17 = 29 (0x1d), so nothing is
// cut short and the family's own limit of 16 must refuse it. An elen of 1 cannot even hold the
// two-byte family.
TEST(EntityAddr, DecodeErrorTable) {
  // Version and length errors carry the full signature of the decoding method, so renaming the
  // method, its class or the buffer type changes the expected text.
  const std::string sig = "void entity_addr_t::decode(vesk::buffer::list::const_iterator&)";
  struct {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"marker 2", unhex("02 01 01 0c000000 00000000 00000000 00000000"), "entity_addr_t marker != 1"},
      {"compat 2", unhex("01 01 02 0c000000 00000000 00000000 00000000"),
       sig + " no longer understand old encoding version 1 < 2"},
      {"length past input", unhex("01 01 01 0d000000 00000000 00000000 00000000"),
       sig + " decode past end of struct encoding"},
      {"elen 1", unhex("01 01 01 0d000000 00000000 00000000 01000000 02"),
       "elen smaller than family len"},
      {"inet elen 17", unhex("01 01 01 1d000000 00000000 00000000 11000000 0200 1a85 01020304"
                             "000000000000000000"),
       "elen exceeds sockaddr len"},
      {"inet6 elen 29", unhex("01 01 01 29000000 00000000 00000000 1d000000 0a00" +
                              std::string(27 * 2, '0')),
       "elen exceeds sockaddr len"},
      {"elen past the struct", unhex("01 01 01 0e000000 00000000 00000000 10000000 0200 0000"),
       "end_of_buffer"},
      {"inet elen 16", unhex("01 01 01 1c000000 00000000 00000000 10000000 0200 1a85 01020304"
                             "0000000000000000"),
       ""},
      {"legacy truncated storage", legacy(1, unhex("0002")).substr(0, 100), "end_of_buffer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error<entity_addr_t>(c.bytes), c.error) << c.name;
  }
}

TEST(EntityAddr, EmptyLengthClearsAReusedRecord) {
  // elen 0 into a record that held an address: no stale bytes survive.
  entity_addr_t a = decode_into(ipv4("9.9.9.9:1/1"),
                                unhex("01 01 01 0c000000 00000000 07000000 00000000"));
  EXPECT_TRUE(sockaddr_zero(a));
  EXPECT_EQ(a.get_nonce(), 7u);
  EXPECT_EQ(a, entity_addr_t(0, 7));
  // A shorter address leaves nothing of a longer one behind it.
  entity_addr_t v6;
  ASSERT_TRUE(v6.parse("[fe80::1]:5/1"));
  // The record holds a 28-byte IPv6 address and receives a 16-byte IPv4 one, so 12 old bytes lie
  // beyond what the input supplies.
  entity_addr_t b = decode_into(v6, encoded(ipv4("1.2.3.4:6789/5")));
  EXPECT_EQ(b, ipv4("1.2.3.4:6789/5"));
}

TEST(EntityAddr, UnknownFamilyTravelsUnchanged) {
  // Family 1 with two bytes of address: kept as sent, and re-sent whole.
  entity_addr_t a = decode_into(entity_addr_t(), unhex("01 01 01 10000000 00000000 03000000"
                                                       "04000000 0100 abcd"));
  // The input is 23 bytes long, with elen 4. Encoding it again gives 47, because an address of
  // unknown family is sent at the full 28 bytes, its unused tail included.
  EXPECT_EQ(a.get_family(), 1);
  check_both_ways(a, encoded(a));
  EXPECT_EQ(encoded(a).size(), 1u + 6 + 12 + 28);
}

TEST(EntityAddr, LegacyForm) {
  // This form has no type field, so the decoder supplies the legacy type itself. The family stands
  // high byte first here (00 02), the reverse of the newer form.
  entity_addr_t a = decode_into(entity_addr_t(), legacy(5, unhex("0002 1a85 01020304")));
  EXPECT_EQ(a.get_type(), entity_addr_t::TYPE_LEGACY);
  EXPECT_EQ(a.get_family(), AF_INET);
  EXPECT_EQ(a.get_port(), 6789);
  EXPECT_EQ(printed(a), "1.2.3.4:6789/5");

  // Family 0 means no address, even though port and IP bytes follow it in the storage. Those bytes
  // must not be kept, nor those of the address the record held before.
  entity_addr_t z = decode_into(ipv4("9.9.9.9:1/1"), legacy(3, unhex("0000 1a85 01020304")));
  EXPECT_EQ(z.get_type(), entity_addr_t::TYPE_NONE);
  EXPECT_TRUE(sockaddr_zero(z));

  // After family 10 and the port come four zero bytes of flow information, then the 16 address
  // bytes: 15 zeros and a 01, which is ::1.
  entity_addr_t v6 = decode_into(entity_addr_t(), legacy(2, unhex("000a 1a85 00000000" +
                                                                  std::string(30, '0') + "01")));
  EXPECT_EQ(v6.get_family(), AF_INET6);
  EXPECT_EQ(printed(v6), "[::1]:6789/2");

  // A family this system does not know gives no address, fresh or reused.
  entity_addr_t u = decode_into(ipv4("9.9.9.9:1/1"), legacy(4, unhex("0001 ffff")));
  // Unlike the newer form, which keeps an unknown family as sent, the legacy form drops it and
  // leaves type none with a zeroed address.
  EXPECT_EQ(u.get_type(), entity_addr_t::TYPE_NONE);
  EXPECT_TRUE(sockaddr_zero(u));
}

TEST(EntityAddr, PrintParseAndOrder) {
  EXPECT_EQ(printed(entity_addr_t()), "-");
  EXPECT_EQ(printed(ipv4("10.0.0.1:6800/123")), "10.0.0.1:6800/123");
  EXPECT_EQ(printed(ipv4("10.0.0.1")), "10.0.0.1:0/0");
  entity_addr_t v6;
  ASSERT_TRUE(v6.parse("[::1]:6800/9"));
  EXPECT_EQ(printed(v6), "[::1]:6800/9");
  // A bare socket address has no nonce, so the part after the slash is missing here; a null
  // pointer prints the same dash as a blank address.
  EXPECT_EQ(printed(v6.get_sockaddr()), "[::1]:6800");
  EXPECT_EQ(printed(static_cast<const sockaddr*>(nullptr)), "-");
  // Parsing is all or nothing. Several of these inputs start with a good IP and fail later, such
  // as port 70000, which is past 65535, so the target may be changed only once the whole text has
  // been accepted.
  for (const char* bad : {"", "1.2.3", "1.2.3.4:", "1.2.3.4:70000", "1.2.3.4/x", "[::1", "[::1]x",
                          "1.2.3.4:1/2/3", "host:1"}) {
    entity_addr_t a = ipv4("7.7.7.7:7/7");
    EXPECT_FALSE(a.parse(bad)) << bad;
    EXPECT_EQ(a, ipv4("7.7.7.7:7/7")) << bad;
  }
  // With IP and port equal, the nonce decides the order.
  EXPECT_TRUE(ipv4("1.1.1.1:1/1") < ipv4("1.1.1.1:1/2"));
  EXPECT_EQ(std::hash<entity_addr_t>{}(ipv4("1.1.1.1:1/1")),
            std::hash<entity_addr_t>{}(ipv4("1.1.1.1:1/1")));
  EXPECT_TRUE(entity_addr_t().is_blank_ip());
  EXPECT_TRUE(ipv4("0.0.0.0:5").is_blank_ip());
  EXPECT_FALSE(ipv4("1.0.0.0:5").is_blank_ip());
}

TEST(EntityAddr, VectorAndInstance) {
  entity_addrvec_t one(ipv4("1.2.3.4:1/2"));
  // A single address prints without brackets, while an empty vector and one of two or more print
  // with them.
  EXPECT_EQ(printed(one), "1.2.3.4:1/2");
  entity_addrvec_t two;
  two.v = {ipv4("1.2.3.4:1/2"), ipv4("5.6.7.8:3/4")};
  EXPECT_EQ(printed(two), "[1.2.3.4:1/2,5.6.7.8:3/4]");
  EXPECT_EQ(printed(entity_addrvec_t()), "[]");
  check_both_ways(two, encoded(two));
  // The count claims over four billion addresses with four bytes of input left, so decoding must
  // run out of input.
  EXPECT_EQ(decode_error<entity_addrvec_t>(unhex("01 01 08000000 ffffffff 00000000")),
            "end_of_buffer");

  entity_inst_t i(entity_name_t::CLIENT(4), ipv4("1.2.3.4:6789/5"));
  EXPECT_EQ(printed(i), "client.4 1.2.3.4:6789/5");
  // The instance has no version or length of its own: the nine bytes of the name are followed
  // directly by the encoded address.
  check_both_ways(i, unhex("08 0400000000000000") + encoded(i.addr));
}

// ---- watchers ---------------------------------------------------------------------------

TEST(Watchers, ItemVersions) {
  // The length is 9 for the name, 8 for the cookie, 4 for the timeout and 35 for the IPv4 address
  // with its own header: 56, or 0x38. Version 1 ends before the address, hence 21, or 0x15.
  watch_item_t w(entity_name_t::CLIENT(4), 77, 30, ipv4("1.2.3.4:6789/5"));
  check_both_ways(w, unhex("02 01 38000000 08 0400000000000000 4d00000000000000 1e000000") +
                         encoded(w.addr));
  // Version 1 carries no address; the record's address stays zero.
  watch_item_t v1 = decode_into(watch_item_t(),
                                unhex("01 01 15000000 08 0400000000000000 4d00000000000000 1e000000"));
  EXPECT_EQ(v1.name, entity_name_t::CLIENT(4));
  EXPECT_EQ(v1.cookie, 77u);
  EXPECT_EQ(v1.timeout_seconds, 30u);
  EXPECT_TRUE(sockaddr_zero(v1.addr));
  // Also when the record held a watcher before.
  watch_item_t reused = decode_into(w, unhex("01 01 15000000 08 0400000000000000 4d00000000000000"
                                             "1e000000"));
  // Starting from a filled record shows that the decoder itself resets the address when the input
  // has none, rather than relying on a fresh object.
  EXPECT_EQ(reused.addr, entity_addr_t());
  // The input ends right after its header, yet the error is about the version: compatibility is
  // checked before the body is looked at. In the text, 2 is the version this decoder knows and 3
  // is what the input demands.
  EXPECT_EQ(decode_error<watch_item_t>(unhex("02 03 15000000")),
            "void watch_item_t::decode(vesk::buffer::list::const_iterator&) no longer understand "
            "old encoding version 2 < 3");
}

TEST(Watchers, ListReplacesEntries) {
  obj_list_watch_response_t r;
  r.entries.emplace_back(entity_name_t::CLIENT(4), 1, 30, ipv4("1.2.3.4:1/1"));
  r.entries.emplace_back(entity_name_t::CLIENT(5), 2, 0, entity_addr_t());
  std::string bytes = encoded(r);
  check_both_ways(r, bytes);
  obj_list_watch_response_t old;
  // Five entries are in place and two are decoded, so comparing with the original shows that the
  // surplus ones are gone.
  old.entries.resize(5);
  EXPECT_EQ(decode_into(old, bytes), r);
  const std::string sig =
      "void obj_list_watch_response_t::decode(vesk::buffer::list::const_iterator&)";
  EXPECT_EQ(decode_error<obj_list_watch_response_t>(unhex("01 02 04000000 00000000")),
            sig + " no longer understand old encoding version 1 < 2");
  // The length says 5 while four bytes follow, which is refused before the entries are read.
  EXPECT_EQ(decode_error<obj_list_watch_response_t>(unhex("01 01 05000000 00000000")),
            sig + " decode past end of struct encoding");
  EXPECT_EQ(decode_error<obj_list_watch_response_t>(unhex("01 01 08000000 ffffffff 00000000")),
            "end_of_buffer");
}

// ---- snapshots ---------------------------------------------------------------------------

TEST(Snapshots, CloneTable) {
  // The length 0x38 is 56: 8 for the id, 4 + 16 for two snapshot ids, 4 + 16 for one overlap pair
  // of offset and length, and 8 for the size. 4096 travels as 0x1000, low byte first.
  clone_info c;
  c.cloneid = 4;
  c.snaps = {3, 4};
  c.overlap = {{0, 4096}};
  c.size = 8192;
  check_both_ways(c, unhex("01 01 38000000 0400000000000000"
                           "02000000 0300000000000000 0400000000000000"
                           "01000000 0000000000000000 0010000000000000"
                           "0020000000000000"));
  EXPECT_EQ(decode_error<clone_info>(unhex("01 02 00000000")),
            "void clone_info::decode(vesk::buffer::list::const_iterator&) no longer understand "
            "old encoding version 1 < 2");
}

TEST(Snapshots, ListVersionsAndReuse) {
  obj_list_snap_response_t r;
  r.clones.resize(2);
  r.clones[0].cloneid = 1;
  r.clones[0].snaps = {1};
  r.clones[1].cloneid = VESK_NOSNAP;
  r.clones[1].size = 10;
  r.seq = 9;
  std::string bytes = encoded(r);
  check_both_ways(r, bytes);

  // Decoding into a record with more clones leaves exactly the decoded ones.
  obj_list_snap_response_t big;
  // The old record has more clones than the input, and its first one has three snapshot ids
  // against one in the input, so both the outer and the inner list have something stale to lose.
  big.clones.resize(7);
  big.clones[0].snaps = {5, 6, 7};
  EXPECT_EQ(decode_into(big, bytes), r);

  // Version 1 has no sequence: it reads as head.
  obj_list_snap_response_t v1 = decode_into(obj_list_snap_response_t(), unhex("01 01 04000000 00000000"));
  EXPECT_TRUE(v1.clones.empty());
  // The sequence has to be set to this value when the input lacks it, so that old senders give a
  // defined result.
  EXPECT_EQ(v1.seq, VESK_NOSNAP);
  EXPECT_EQ(decode_error<obj_list_snap_response_t>(unhex("02 03 00000000")),
            "void obj_list_snap_response_t::decode(vesk::buffer::list::const_iterator&) no "
            "longer understand old encoding version 2 < 3");
}

// In the first input the count is followed by just the eight bytes of the sequence. In the second,
// eight bytes remain after the count, room for one snapshot id. A count therefore has to be held
// against the remaining input before memory is sized by it.
TEST(Snapshots, HostileCloneCountDoesNotAllocate) {
  // Four billion clones in a 12-byte body: refused before resizing.
  EXPECT_EQ(decode_error<obj_list_snap_response_t>(unhex("02 02 0c000000 ffffffff 0000000000000000")),
            "end_of_buffer");
  // Snapshot ids inside a clone likewise.
  EXPECT_EQ(decode_error<clone_info>(unhex("01 01 14000000 0000000000000000 ffffffff 00000000"
                                           "00000000")),
            "end_of_buffer");
}

// ---- placement-group listings ---------------------------------------------------------------

TEST(Listing, EntriesBothTypes) {
  pg_nls_response_template<neotalvo::Entry> r;
  r.handle = hobject_t(object_t("next"), "", VESK_NOSNAP, 0x10, 3, "");
  r.entries = {{"", "a", ""}, {"ns", "b", "key"}};
  std::string bytes = encoded(r);
  std::string want = encoded(r.handle) +
                     unhex("02000000"
                           "00000000 01000000 61 00000000"
                           "02000000 6e73 01000000 62 03000000 6b6579");
  // Puts version, compat and the length in front of the body. The length is written as one byte
  // and three zeros, which is right only while the body stays under 256 bytes, so larger entries
  // need a different way to build it.
  want = unhex("01 01") + std::string(1, static_cast<char>(want.size())) + std::string(3, '\0') + want;
  EXPECT_EQ(hex(bytes), hex(want));
  // Runs the same bytes through either entry type, which must therefore agree on the wire format:
  // namespace, object name, then locator, each with a four-byte length. A fatal assertion in here
  // leaves just the lambda, and the next type is still checked.
  auto check = [&](auto d) {
    d.entries.resize(3);  // replaced, not appended to
    d = decode_into(d, bytes);
    EXPECT_EQ(d.handle, r.handle);
    ASSERT_EQ(d.entries.size(), 2u);
    EXPECT_EQ(d.entries[1].nspace, "ns");
    EXPECT_EQ(d.entries[1].oid, "b");
    EXPECT_EQ(d.entries[1].locator, "key");
    EXPECT_EQ(printed(d.entries[1]), "ns/b@key");
    // An empty namespace drops its slash and an empty locator its at sign, leaving the bare object
    // name.
    EXPECT_EQ(printed(d.entries[0]), "a");
  };
  check(pg_nls_response_template<neotalvo::Entry>());
  check(pg_nls_response_template<libtalvo::ListObjectImpl>());
}

TEST(Listing, BothWaysOverSegments) {
  pg_nls_response_template<libtalvo::ListObjectImpl> r;
  r.handle = hobject_t(object_t("n"), "", 1, 2, 3, "");
  r.entries = {{"", "a", ""}, {"ns", "b", "key"}};
  // The test above encodes from the other entry type and only decodes into this one; here this
  // type does the encoding too.
  check_both_ways(r, encoded(r));
}

TEST(EveryDecoder, EmptyInputIsEndOfBuffer) {
  // The argument serves only to name the type, and its value is not used. A type with a new
  // decoder needs a line of its own below, as nothing collects them automatically.
  auto empty = [](auto v) { return decode_error<decltype(v)>(""); };
  EXPECT_EQ(empty(entity_addr_t()), "end_of_buffer");
  EXPECT_EQ(empty(entity_addrvec_t()), "end_of_buffer");
  EXPECT_EQ(empty(entity_inst_t()), "end_of_buffer");
  EXPECT_EQ(empty(watch_item_t()), "end_of_buffer");
  EXPECT_EQ(empty(obj_list_watch_response_t()), "end_of_buffer");
  EXPECT_EQ(empty(clone_info()), "end_of_buffer");
  EXPECT_EQ(empty(obj_list_snap_response_t()), "end_of_buffer");
  EXPECT_EQ(empty(pg_nls_response_template<neotalvo::Entry>()), "end_of_buffer");
  EXPECT_EQ(empty(pg_nls_response_template<libtalvo::ListObjectImpl>()), "end_of_buffer");
  EXPECT_EQ(empty(boost::container::flat_set<std::string>()), "end_of_buffer");
  EXPECT_EQ(empty(boost::container::flat_map<std::string, vesk::buffer::list>()), "end_of_buffer");
  EXPECT_EQ(empty(std::vector<std::string>()), "end_of_buffer");
  EXPECT_EQ(empty(scrub_ls_arg_t()), "end_of_buffer");
  EXPECT_EQ(empty(scrub_ls_result_t()), "end_of_buffer");
  EXPECT_EQ(empty(inconsistent_obj_wrapper()), "end_of_buffer");
  EXPECT_EQ(empty(inconsistent_snapset_wrapper()), "end_of_buffer");
  EXPECT_EQ(empty(spg_t()), "end_of_buffer");
  EXPECT_EQ(empty(pg_t()), "end_of_buffer");
  EXPECT_EQ(empty(osd_reqid_t()), "end_of_buffer");
  EXPECT_EQ(empty(hobject_t()), "end_of_buffer");
  EXPECT_EQ(empty(object_locator_t()), "end_of_buffer");
  EXPECT_EQ(empty(std::vector<snapid_t>()), "end_of_buffer");
  EXPECT_EQ(empty(std::vector<std::pair<uint64_t, uint64_t>>()), "end_of_buffer");
}

TEST(Listing, EmptyReplyStillSetsTheHandle) {
  pg_nls_response_template<neotalvo::Entry> r;
  r.handle = hobject_t::get_max();
  pg_nls_response_template<neotalvo::Entry> d;
  // The leftover entry makes the check for emptiness meaningful: a count of zero must still clear
  // the list.
  d.entries = {{"x", "y", "z"}};
  d = decode_into(d, encoded(r));
  EXPECT_TRUE(d.handle.is_max());
  EXPECT_TRUE(d.entries.empty());
}

TEST(Listing, ErrorTexts) {
  const std::string tail = " no longer understand old encoding version 1 < 2";
  // The message spells out the template argument, so the two entry types have different texts, and
  // moving either type to another namespace changes its text.
  EXPECT_EQ(decode_error<pg_nls_response_template<neotalvo::Entry>>(unhex("01 02 00000000")),
            "void pg_nls_response_template<T>::decode(vesk::buffer::list::const_iterator&) [with T "
            "= neotalvo::Entry; vesk::buffer::list::const_iterator = "
            "vesk::buffer::list::iterator_impl<true>]" +
                tail);
  EXPECT_EQ(decode_error<pg_nls_response_template<libtalvo::ListObjectImpl>>(unhex("01 02 00000000")),
            "void pg_nls_response_template<T>::decode(vesk::buffer::list::const_iterator&) [with T "
            "= libtalvo::ListObjectImpl; vesk::buffer::list::const_iterator = "
            "vesk::buffer::list::iterator_impl<true>]" +
                tail);
  // A handle with the max flag on another id is refused.
  std::string broken_max = unhex("01 01 21000000 00000000 00000000 0000000000000000 00000000 01"
                                 "0100000000000000 00000000");
  // All 33 (0x21) bytes of the handle are present and the entry count after it is zero, so the
  // refusal can only come from what the handle says, not from a short input.
  std::string body = broken_max + unhex("00000000");
  std::string reply = unhex("01 01") + std::string(1, static_cast<char>(body.size())) +
                      std::string(3, '\0') + body;
  EXPECT_EQ(decode_error<pg_nls_response_template<neotalvo::Entry>>(reply),
            "hobject_t with max set is not the maximum id");
  // A count beyond the input.
  std::string handle = encoded(hobject_t());
  // The count is 0x0fffffff, and 12 bytes follow it. An entry needs at least 12, for three empty
  // strings, so one would fit and the rest cannot.
  body = handle + unhex("ffffff0f 00000000 00000000 00000000");
  reply = unhex("01 01") + std::string(1, static_cast<char>(body.size())) + std::string(3, '\0') + body;
  EXPECT_EQ(decode_error<pg_nls_response_template<neotalvo::Entry>>(reply), "end_of_buffer");
}

// ---- string containers ----------------------------------------------------------------------

TEST(Containers, SetsSortAndDropDuplicates) {
  using S = boost::container::flat_set<std::string>;
  // The input is b, a, b: it comes out sorted with one b, and the old element is gone.
  S s = decode_into(S{"old"}, unhex("03000000 01000000 62 01000000 61 01000000 62"));
  EXPECT_EQ(s, (S{"a", "b"}));
  check_both_ways(S{"a", "bc"}, unhex("02000000 01000000 61 02000000 6263"));
  EXPECT_EQ(decode_error<S>(unhex("ffffffff 00000000")), "end_of_buffer");
}

TEST(Containers, MapKeepsFirstValueAndSharesMemory) {
  using M = boost::container::flat_map<std::string, vesk::buffer::list>;
  // The key k arrives twice, with 1 and then 2; the later value is dropped, not written over the
  // first.
  M m = decode_into(M{}, unhex("02000000 01000000 6b 01000000 31 01000000 6b 01000000 32"));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m["k"].to_str(), "1");
  // Values refer to the reply's memory.
  list reply = flat(unhex("01000000 01000000 6b 04000000 76616c75"));
  auto p = reply.cbegin();
  M shared;
  vesk::decode(shared, p);
  // Comparing the raw buffers rather than the text is what shows that the value was not copied out
  // of the reply.
  EXPECT_EQ(shared["k"].front().get_raw(), reply.front().get_raw());
  // The value claims five bytes and one is left.
  EXPECT_EQ(decode_error<M>(unhex("02000000 01000000 6b 05000000 31")), "end_of_buffer");
}

TEST(Containers, FragmentedLargeRemainderDecodesTheSame) {
  // Over a page, spread over segments: read field by field, same result.
  std::vector<std::string> v;
  for (int i = 0; i < 600; ++i) v.push_back("entry-" + std::to_string(i));
  std::string bytes = encoded(v);
  // Guards the premise of the test: if the entries were made fewer or shorter, the input could
  // drop to a page or less and no longer reach the case meant here. It is 7694 bytes now.
  ASSERT_GT(bytes.size(), 4096u);
  using V = std::vector<std::string>;
  EXPECT_EQ(decoded<V>(fragmented(bytes, 7)), v);
  EXPECT_EQ(decoded<V>(flat(bytes)), v);
  using S = boost::container::flat_set<std::string>;
  // A set and a vector of strings share one wire format, so the same bytes serve for both. The
  // names are all different, so none is dropped, though the set orders entry-10 before entry-2.
  EXPECT_EQ(decoded<S>(fragmented(bytes, 5)).size(), 600u);
  using M = boost::container::flat_map<std::string, vesk::buffer::list>;
  M m;
  for (int i = 0; i < 300; ++i) m["key-" + std::to_string(i)].append(std::string(20, 'v'));
  std::string mbytes = encoded(m);
  EXPECT_EQ(decoded<M>(fragmented(mbytes, 9)), m);
  check_both_ways(V{"x", ""}, unhex("02000000 01000000 78 00000000"));
}

// ---- scrub reports -----------------------------------------------------------------------

TEST(Scrub, RoundTripsAndCopies) {
  scrub_ls_arg_t arg{7, 1, {"obj", "ns", "loc", 3}, 100};
  // The expected bytes come from the encoder itself, here and below, so this holds encoding and
  // decoding to each other and not to a fixed layout.
  check_both_ways(arg, encoded(arg));

  inconsistent_obj_wrapper o;
  o.errors = 0x4;
  o.object = {"obj", "", "", VESK_NOSNAP};
  o.version = 12;
  libtalvo::shard_info_t s;
  s.errors = 1;
  s.attrs["_"].append(std::string_view("oi"));
  s.size = 4096;
  s.data_digest = 0xdeadbeef;
  s.primary = true;
  o.shards[{1, -1}] = s;
  // A shard left at its defaults goes along with a filled one, so empty fields and an empty
  // attribute map are covered too.
  o.shards[{2, -1}] = libtalvo::shard_info_t{};
  o.union_errors = 1;
  check_both_ways(o, encoded(o));

  inconsistent_snapset_wrapper ss;
  ss.errors = 2;
  ss.object = {"obj", "ns", "", VESK_SNAPDIR};
  ss.clones = {1, 2};
  ss.missing = {2};
  ss.ss_bl.append(std::string_view("snapset"));
  check_both_ways(ss, encoded(ss));

  scrub_ls_result_t res;
  res.interval = 5;
  res.vals.emplace_back();
  // Each value of the result is a buffer holding one complete encoded report, with its own header.
  // Encoding appends, so every report gets a fresh buffer first.
  o.encode(res.vals.back());
  res.vals.emplace_back();
  o.encode(res.vals.back());
  check_both_ways(res, encoded(res));

  // What the scrub listing does with them: decode each and append copies.
  std::vector<libtalvo::inconsistent_obj_t> objs;
  for (const auto& b : res.vals) {
    inconsistent_obj_wrapper w;
    auto p = b.cbegin();
    w.decode(p);
    // The vector holds the base type, so just that part of the wrapper is copied. The copy has to
    // stand on its own, since the wrapper ends with this pass of the loop.
    objs.push_back(w);
  }
  ASSERT_EQ(objs.size(), 2u);
  // The cast selects the comparison of the base type, as the stored copies no longer have the
  // wrapper around them.
  EXPECT_EQ(objs[1], static_cast<const libtalvo::inconsistent_obj_t&>(o));
  std::vector<libtalvo::inconsistent_snapset_t> sets(3, ss);
  // Erasing the first element moves the other two down by assignment, so the last one left has
  // been assigned to, not just constructed.
  sets.erase(sets.begin());
  EXPECT_EQ(sets.back(), static_cast<const libtalvo::inconsistent_snapset_t&>(ss));
}

TEST(Scrub, HostileCounts) {
  // An object report claiming four billion copies.
  std::string body = unhex("0000000000000000 00000000 00000000 00000000 0000000000000000"
                           "0000000000000000 ffffffff 0000000000000000");
  // The body is 48 bytes, so one length byte is enough. The count of shards is followed by eight
  // bytes, far too few for what it claims.
  std::string bytes = unhex("01 01") + std::string(1, static_cast<char>(body.size())) +
                      std::string(3, '\0') + body;
  EXPECT_EQ(decode_error<inconsistent_obj_wrapper>(bytes), "end_of_buffer");
  // The length of 8 covers the interval and the count, and not a single byte of a value follows.
  EXPECT_EQ(decode_error<scrub_ls_result_t>(unhex("01 01 08000000 00000000 ffffffff")),
            "end_of_buffer");
}
