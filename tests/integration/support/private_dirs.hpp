// A private view of the machine's /etc, /run (and so /var/run) and /var/log for tests of programs whose
// configuration and state paths are fixed (quorv reads /etc/quorv/logger.conf and keeps its state in
// /var/run/quorv and /var/log/quorv).
//
// enter_private_system_dirs() moves the calling process into a mount namespace of its own and lays a
// throw-away overlay (on a tmpfs) over each of the three directories: what the test and the programs it
// starts write there vanishes with the process, and the machine's directories are never changed. Mounts
// made afterwards (FUSE, lindra) live in that namespace too, so the test sees them and nobody else does.
// Call it before starting threads (first thing in a test); later calls do nothing.
#pragma once

#include <string>

namespace quorv::test {

// "" once the private directories are in place, else why not (tests skip then).
std::string enter_private_system_dirs();

}  // namespace quorv::test
