#pragma once
// The system's trusted root certificates, for a TLS library that cannot add
// further roots to the system's own (libcurl on Schannel takes one set of
// roots, which then replaces the system's).

#include <string>

namespace qvn::platform {

// Every certificate of the system's root store ("ROOT", as the current user
// sees it) as PEM, one after another; empty when the store cannot be opened.
// Windows only.
std::string system_root_certs_pem();

}  // namespace qvn::platform
