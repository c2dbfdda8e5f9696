// Feeds hostile bytes to every parser of configuration input: a file's text,
// an argument list (as VESK_ARGS gives it), and each option's value parser.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::ostringstream sink;
  md_config_t conf;
  EntityName n;
  n.set(VESK_ENTITY_TYPE_CLIENT, "admin");
  conf.name = n;
  switch (mode % 3) {
    case 0:
      conf.parse_config_text(text, "fuzz.conf", &sink);
      break;
    case 1: {
      std::vector<std::string> args;
      std::size_t start = 0;
      for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\0') {
          args.emplace_back(text.substr(start, i - start));
          start = i + 1;
        }
      }
      conf.parse_argv(args, "VESK_ARGS", &sink);
      break;
    }
    default:
      for (const auto& opt : vesk::all_options()) {
        std::string err;
        vesk::parse_option_value(opt, text, &err);
      }
      conf.set_val(text.substr(0, text.find('=')),
                   text.find('=') == std::string_view::npos ? "" : text.substr(text.find('=') + 1),
                   &sink);
      break;
  }
  // Whatever was accepted must read back.
  for (const auto& opt : vesk::all_options()) conf.get_val_str(opt.name);
  return 0;
}
