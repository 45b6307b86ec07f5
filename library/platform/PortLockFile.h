// The lock files that keep two processes of ours from talking to one device
// at once: one file per port, locked with flock(2) while a device object of
// the process has the device on that port. The holder writes its process ID
// into the file, so that a process that finds the port taken can say who
// holds it.
#pragma once

#include <string>

#include "platform/Platform.h"

namespace zel::platform {

// Where the lock files of USB devices live: every user's processes (the
// launcher's, a shell's, root's) must see the same ones.
inline constexpr char kSystemLockRoot[] = "/run/lock";
inline constexpr char kLockFolderName[] = "zel-fwtool";

// Takes the lock file `file`; every holder in this process shares one lock.
// A file that cannot be opened or locked for another reason than another
// holder gives a lock that protects nothing: the device is not refused for
// want of a lock file.
ZEL_API PortLockResult LockPortFile(const std::string& file);

// The folder of lock files: ROOT/zel-fwtool, created with mode 1777 when
// missing so that every user can lock there; RUNTIME/zel-fwtool (mode 0700)
// only when that cannot be written. Empty when neither can be.
ZEL_API std::string ChooseLockFolder(const std::string& root, const std::string& runtimeDir);

// FOLDER/PORT.lock.
ZEL_API std::string PortLockFileName(const std::string& folder, const std::wstring& portPath);

}  // namespace zel::platform
