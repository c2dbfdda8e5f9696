/*
 * Prints a monitor command by parsing its JSON words into a map and looking up the prefix. Two
 * prefixes get a short form with one identifying field; other commands are printed word by word.
 */
#include "messages/MMonCommand.h"

#include <sstream>

#include "common/cmdparse.h"

void MMonCommand::print(std::ostream& out) const {
  using vesk::common::bad_cmd_get;
  using vesk::common::cmd_getval;
  vesk::common::cmdmap_t cmdmap;
  std::ostringstream errors;
  vesk::common::cmdmap_from_json(cmd, &cmdmap, errors);

  std::string prefix;
  bool prefix_ok = true;
  try {
    cmd_getval(cmdmap, "prefix", prefix);
  } catch (const bad_cmd_get&) {
    prefix_ok = false;
    prefix.clear();
  }

  out << "mon_command(";
  const char* shown = nullptr;  // the one field printed beside the prefix
  // Both commands also carry a value, so echoing their words would put it in the output.
  if (prefix_ok && prefix == "config set") {
    shown = "name";
  } else if (prefix_ok && prefix == "config-key set") {
    shown = "key";
  }
  if (shown) {
    std::string field;
    bool field_ok = true;
    try {
      cmd_getval(cmdmap, shown, field);
    } catch (const bad_cmd_get&) {
      // Only the field is dropped; the line still closes, as [{prefix=config set}].
      field_ok = false;
    }
    out << "[{prefix=" << prefix;
    if (field_ok) {
      out << ", " << shown << "=" << field;
    }
    out << "}]";
  } else {
    for (std::size_t i = 0; i < cmd.size(); ++i) {
      if (i) out << ' ';
      out << cmd[i];
    }
  }
  out << " v " << paxos_version << ")";
}
