/*
 * Locks the first byte of the file, waiting if needed, and leaves the handle open on success,
 * since closing it would release the lock before the process ends.
 */
#include <windows.h>

#include <filesystem>

#include "lock.h"

bool lockForLife(const std::string& path) {
  std::wstring wide = std::filesystem::u8path(path).wstring();
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED ov{};
  return ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &ov) != 0;
}
