/*
 * Erases the controller's entry from the shared Opal state to model a power loss; state that is
 * not an object is left as it is.
 */
#include "hostsim/opal_drive.h"
#include "hostsim/testing.h"

namespace hostsim {

void opal_power_cycle(Host& host, const std::string& controller_id) {
  host.update_state(kOpalState, [&](json& st) {
    if (st.is_object()) st.erase(controller_id);
  });
}

}  // namespace hostsim
