// Monitor commands: the general call, application enabling and blocklisting.
#include <cerrno>
#include <memory>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "common/error_code.h"
#include "mon/MonClient.h"
#include "mon/mon_error.h"
#include "neotalvo/TALVO.h"
#include "neotalvo/detail/Client.h"
#include "neotalvo/detail/snaps_stats.h"
#include "osdc/Objecter.h"

namespace bs = boost::system;

namespace neotalvo {

namespace detail {

std::string json_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative, pass the test for values
    // below 0x20 and be escaped. As unsigned it is 195 and is copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

std::string application_enable_command(std::string_view pool, std::string_view app, bool force) {
  // Doubled braces stand for literal ones in a fmt string. The last placeholder takes either
  // nothing or a whole member with its leading comma, so the text stays valid JSON in both cases.
  return fmt::format(R"({{ "prefix": "osd pool application enable","pool": "{}", "app": "{}"{}}})",
                     json_escape(pool), json_escape(app),
                     force ? " ,\"yes_i_really_mean_it\": true" : "");
}

std::string blocklist_command(std::string_view addr, std::optional<std::chrono::seconds> expire,
                              bool older_form) {
  // An expiry of 60 seconds gives , "expire": "60.0" with the comma included; with no expiry the
  // member is left out altogether.
  const std::string suffix =
      expire ? fmt::format(", \"expire\": \"{}.0\"", static_cast<std::int64_t>(expire->count()))
             : std::string();
  if (older_form) {
    return fmt::format(R"({{"prefix": "osd blacklist", "blacklistop": "add", "addr": "{}"{}}})",
                       json_escape(addr), suffix);
  }
  return fmt::format(R"({{"prefix": "osd blocklist", "blocklistop": "add", "addr": "{}"{}}})",
                     json_escape(addr), suffix);
}

}  // namespace detail

void TALVO::mon_command(std::vector<std::string> command, const vesk::buffer::list& bl,
                        std::string* outs, vesk::buffer::list* outbl,
                        std::unique_ptr<SimpleOpComp> c) {
  impl->monitor_client.start_mon_command(
      command, bl,
      [c = std::move(c), outs, outbl](bs::error_code ec, std::string s,
                                      vesk::buffer::list b) mutable {
        // Both targets are written when the answer arrives, on failure too, and before the
        // completion is posted. They must therefore stay alive until the completion runs; a null
        // one is skipped.
        if (outs) *outs = std::move(s);
        if (outbl) *outbl = std::move(b);
        SimpleOpComp::post(std::move(c), ec);
      });
}

void TALVO::enable_application(std::string_view pool, std::string_view app, bool force,
                               std::unique_ptr<SimpleOpComp> c) {
  std::uint64_t features;
  {
    // The lock covers only the read of the monitor map and is released before any command is
    // started.
    std::scoped_lock l(impl->monitor_client.monc_lock);
    features = impl->monitor_client.monmap.get_required_features();
  }
  // Without this feature bit no command is sent, and the caller learns of it through the
  // completion as EOPNOTSUPP.
  if (!(features & VESK_MON_FEATURE_LUMINOUS)) {
    SimpleOpComp::post(std::move(c), vesk::to_error_code(-EOPNOTSUPP));
    return;
  }
  impl->monitor_client.start_mon_command(
      {detail::application_enable_command(pool, app, force)}, {},
      [c = std::move(c)](bs::error_code ec, std::string, vesk::buffer::list) mutable {
        SimpleOpComp::post(std::move(c), ec);
      });
}

void TALVO::blocklist_add(std::string_view client_address,
                          std::optional<std::chrono::seconds> expire,
                          std::unique_ptr<SimpleOpComp> c) {
  // Up to two attempts are made, the first in the current wording. The address is captured as an
  // owned string because the second is built after this call has returned, when the characters
  // behind the view may be gone.
  MonClient* monc = &impl->monitor_client;
  // The answer runs on the caller's executor, possibly after the handle and
  // its monitor client are gone. The engine shuts down before the monitor
  // client it relies on, so while the engine's gate lets the retry in, the
  // monitor client is there to take it.
  monc->start_mon_command(
      {detail::blocklist_command(client_address, expire, false)}, {},
      [monc, gate = impl->engine->gate, addr = std::string(client_address), expire,
       c = std::move(c)](bs::error_code ec, std::string, vesk::buffer::list) mutable {
        // Success and every error but invalid_argument are final. That one code is taken to mean
        // the wording was not understood, so an address refused with it is sent a second time too.
        if (ec != bs::errc::invalid_argument) {
          SimpleOpComp::post(std::move(c), ec);
          return;
        }
        // Being a local, the pass is held until this handler returns and so spans the second
        // start_mon_command call, not just the test.
        Objecter::GatePass pass(gate);
        if (!pass) {
          // What the monitor client answers a command once it shuts down.
          SimpleOpComp::post(std::move(c), make_error_code(monc_errc::shutting_down));
          return;
        }
        // Monitors of an earlier release know only the older wording.
        monc->start_mon_command(
            {detail::blocklist_command(addr, expire, true)}, {},
            [c = std::move(c)](bs::error_code ec, std::string, vesk::buffer::list) mutable {
              // The second answer is final whatever it is, so the caller sees its error and not
              // the invalid_argument of the first attempt.
              SimpleOpComp::post(std::move(c), ec);
            });
      });
}

}  // namespace neotalvo
