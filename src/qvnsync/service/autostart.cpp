/*
 * Switches starting at sign-in on or off by writing or removing the platform's login entry under
 * NAME.
 */
#include "qvnsync/service/autostart.h"

#include "qvnsync/platform/autostart.h"

namespace qvn::autostart {

std::vector<std::string> _exe() { return {platform::running_executable(), "--tray"}; }

void set_enabled(bool on) {
  if (on) platform::write_login_entry(NAME, _exe());
  else platform::remove_login_entry(NAME);
}

}  // namespace qvn::autostart
