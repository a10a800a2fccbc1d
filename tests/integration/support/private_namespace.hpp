// Every integration test process runs in a mount namespace of its own, with / recursively private: its
// mounts (in-process FUSE mounts, tmpfs, overlays, and whatever the programs it starts mount) are copied
// into no namespace that another process creates meanwhile, so unmounting one really ends it.
//
// private_namespace.cpp, linked whole into every integration test, enters the namespace from a static
// initialiser: before main, so before any test environment or test mounts anything and before any
// thread starts (unshare(2) would move only the calling thread). A global test environment fails the
// run when a root process could not enter it; without root nothing is tried and the tests skip
// themselves.
#pragma once

#include <string>

namespace quorv::test {

// "" when the process is in its private mount namespace, else why not. Enters it on the first call;
// later calls answer the first one's result.
std::string enter_private_mount_namespace();

}  // namespace quorv::test
