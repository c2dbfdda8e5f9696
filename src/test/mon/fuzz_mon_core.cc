// Feeds the monitor's state machine with messages decoded from the input, as a
// peer could send them, interleaved with OSD boots and publications: nothing
// may crash, and every answer must encode.
//
// input := record*
// record := u8 kind, u16 length, length bytes (the message payload, or for
//           some kinds a command's JSON text)
#include <cstddef>
#include <cstdint>

#include "cluster/mon_core.h"
#include "cluster/osdmap_codec.h"
#include "messages/MAuth.h"
#include "messages/MGetPoolStats.h"
#include "messages/MMonCommand.h"
#include "messages/MMonGetVersion.h"
#include "messages/MMonSubscribe.h"
#include "messages/MPoolOp.h"
#include "messages/MStatfs.h"

using namespace vesk::cluster;

namespace {

Message::ref make(std::uint8_t kind) {
  switch (kind % 9) {
    case 0: return vesk::make_message<MAuth>();
    case 1: return vesk::make_message<MMonSubscribe>();
    case 2: return vesk::make_message<MMonGetVersion>();
    case 3: return vesk::make_message<MPoolOp>();
    case 4: return vesk::make_message<MGetPoolStats>();
    case 5: return vesk::make_message<MStatfs>();
    case 6: return vesk::make_message<MMonCommand>();
  }
  return {};
}

// Accepts every relayed test command, so that their checks are reached.
struct accepting_hooks : osd_test_hooks {
  int hold_replies(int, std::optional<std::string>, std::string&) override { return 0; }
  int release_replies(int, std::string&) override { return 0; }
  int drop_connections(int, std::uint64_t, std::string&) override { return 0; }
  int next_eagain(std::string, std::string&) override { return 0; }
  int next_redirect(std::string, std::int64_t, std::string, std::string, std::string&) override {
    return 0;
  }
  int fail_calls(std::string, std::string, std::uint32_t, int, std::string&) override { return 0; }
  int backoff_block(int, std::int64_t, std::uint32_t, std::string&) override { return 0; }
  int backoff_unblock(int, std::string&) override { return 0; }
  int delay_ping_replies(int, std::int64_t, std::string&) override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MonitorCore::options o;
  o.mon_addr = "127.0.0.1:1";  // the fsid stays zero, so requests can name it
  MonitorCore core(o, make_osdmap_codec());
  accepting_hooks hooks;
  core.set_osd_test_hooks(&hooks);
  core.open_session(1);
  outbox out;
  core.handle(1, *vesk::make_message<MAuth>(), out);
  core.open_session(2);
  std::size_t pos = 0;
  int commits = 0;
  while (pos + 3 <= size && commits < 64) {
    const std::uint8_t kind = data[pos];
    const std::size_t len = std::min<std::size_t>(data[pos + 1] | (data[pos + 2] << 8), size - pos - 3);
    const auto* body = reinterpret_cast<const char*>(data + pos + 3);
    pos += 3 + len;
    const std::uint64_t sid = 1 + (kind >> 7);
    if (kind % 9 == 7) {
      core.osd_boot(kind % 4, "127.0.0.1:7000/1", out);
    } else if (kind % 9 == 8) {
      core.publish(out);
    } else if (kind % 9 == 6 && (kind & 0x40)) {
      // A command text as it is, to reach the command parser directly.
      auto m = vesk::make_message<MMonCommand>();
      m->cmd.emplace_back(body, len);
      core.handle(sid, *m, out);
    } else {
      Message::ref m = make(kind);
      vesk::buffer::list bl;
      bl.append(body, len);
      m->set_payload(std::move(bl));
      try {
        m->decode_payload();
      } catch (const std::exception&) {
        continue;
      }
      core.handle(sid, *m, out);
    }
    commits = static_cast<int>(core.committed_epoch());
    (void)core.take_publish_delay();
    for (auto& [s, d] : core.take_first_map_delays()) core.release_first_map(s, out);
    for (auto& [s, r] : out) r->encode(0);
    out.clear();
  }
  return 0;
}
