// Pure pieces of the statistics and monitor-command calls, apart so that they
// can be tested without a cluster.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "mon/stat_types.h"
#include "neotalvo/TALVO.h"

namespace neotalvo::detail {

// The API's figures of one pool record. Counters are summed exactly; a
// negative counter (which no pool can truly have) counts as 0.
PoolStats to_pool_stats(const pool_stat_t& st, bool per_pool);

// s with '"', '\\' and control characters escaped for a JSON string; any
// other byte stays as it is, so ordinary names come out unchanged.
std::string json_escape(std::string_view s);

std::string application_enable_command(std::string_view pool, std::string_view app, bool force);
// The current form, or the older one the monitors of earlier releases know.
std::string blocklist_command(std::string_view addr, std::optional<std::chrono::seconds> expire,
                              bool older_form);

}  // namespace neotalvo::detail
