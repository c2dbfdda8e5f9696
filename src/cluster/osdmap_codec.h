// The map codec of the daemon: cluster states as the OSD maps the clients
// decode.
#pragma once

#include <memory>

#include "cluster/cluster_state.h"

namespace vesk::cluster {
std::unique_ptr<map_codec> make_osdmap_codec();
}
