// What the daemon command asks of the system besides its stop and its
// service manager.
#pragma once

namespace vc::cmd {

// Keeps what ended sessions freed from staying resident: glibc keeps a
// heap (arena) per thread that allocated, up to eight per core, and the
// data path allocates only when a direction wakes up, so two suffice.
// Nothing where the allocator has no such heaps.
void limitAllocatorArenas();

// Root on Linux, an elevated process on Windows: a permission problem is
// then not the user's to fix by asking for more.
bool runningPrivileged();

}  // namespace vc::cmd
