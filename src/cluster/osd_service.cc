/*
 * Holds the process-wide factory slot, created empty on first use.
 */
#include "cluster/osd_service.h"

namespace vesk::cluster {

osd_service_factory& registered_osd_service_factory() {
  static osd_service_factory f;
  return f;
}

}  // namespace vesk::cluster
