// A private view of the machine's /etc, /run (and so /var/run) and /var/log for tests of programs whose
// configuration and state paths are fixed (quorv reads /etc/quorv/logger.conf and keeps its state in
// /var/run/quorv and /var/log/quorv).
//
// enter_private_system_dirs() lays a throw-away overlay (on a tmpfs) over each of the three directories,
// inside the process's private mount namespace (private_namespace.hpp): what the test and the programs it
// starts write there vanishes with the process, and the machine's directories are never changed. Later
// calls do nothing.
#pragma once

#include <string>

namespace quorv::test {

// "" once the private directories are in place, else why not (tests skip then).
std::string enter_private_system_dirs();

}  // namespace quorv::test
