/*
 * Generates, parses and prints UUIDs through Boost.
 */
#include "include/uuid.h"

#include <ostream>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

uuid_d uuid_d::generate_random() {
  // One generator per thread, so concurrent callers share no generator state and need no lock.
  thread_local boost::uuids::random_generator gen;
  uuid_d u;
  u.uuid = gen();
  return u;
}

bool uuid_d::parse(std::string_view s) {
  try {
    // Assigned only once parsing has succeeded, so a malformed string leaves the old value.
    uuid = boost::uuids::string_generator()(s.begin(), s.end());
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

std::string uuid_d::to_string() const { return boost::uuids::to_string(uuid); }

std::ostream& operator<<(std::ostream& out, const uuid_d& u) { return out << u.to_string(); }
