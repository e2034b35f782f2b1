/*
 * Implements the file operations with the wide-character Win32 calls, passing paths through widen.
 * In a save, writeNewFile creates, flushes and closes the temporary, and renameReplace then moves
 * it over the target, trying again while another program holds that. Handle closes files on early
 * returns; the search handle in listDir is closed by hand.
 */
#include <windows.h>

#include <chrono>
#include <thread>

#include "base/file.h"
#include "base/file_sys.h"
#include "base/winstr_windows.h"

namespace vc {

namespace {

// A handle closed on every way out.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { close(); }
  // Two owners would close the same handle twice, so copying is ruled out.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  // CreateFileW signals failure with INVALID_HANDLE_VALUE, while some other Win32 calls return
  // null; both count as no handle.
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  // Lets a caller see whether closing worked. It resets h_, so the destructor or a second call
  // then does nothing.
  bool close() {
    if (!valid()) return true;
    bool ok = ::CloseHandle(h_) != 0;
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

bool notFound(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// Another program that holds the target open without sharing its deletion
// (a virus scanner, a backup agent, an editor) blocks a replace for a
// moment; this long at most.
constexpr int kReplaceAttempts = 20;
// No pause follows the last attempt, so 20 attempts sleep 19 times, 950 ms in all.
constexpr auto kReplaceRetryGap = std::chrono::milliseconds(50);

}  // namespace

namespace fsys {

const char kPathSeparators[] = "\\/";

Error writeNewFile(const std::string& path, const std::string& data, mode_t /*perm*/) {
  // The permission is the state directory's access list, inherited.
  std::wstring wide = widen(path);
  // CREATE_NEW fails on an existing name, and a share mode of 0 keeps other programs from opening
  // the half-written file.
  Handle h(::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr));
  if (!h.valid()) return winError("create " + path, ::GetLastError());
  Error err;
  size_t off = 0;
  while (!err && off < data.size()) {
    // WriteFile takes a 32-bit length, so the data goes out in pieces of at most 1 MiB: 2.5 MiB
    // takes three calls when each piece is written whole.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1 << 20));
    DWORD wrote = 0;
    if (!::WriteFile(h.get(), data.data() + off, chunk, &wrote, nullptr)) {
      err = winError("write " + path, ::GetLastError());
      break;
    }
    off += wrote;
  }
  if (!err && !::FlushFileBuffers(h.get())) err = winError("sync " + path, ::GetLastError());
  if (!h.close() && !err) err = winError("close " + path, ::GetLastError());
  // Only after the close: the handle shares nothing, so deleting while it is open would fail.
  if (err) ::DeleteFileW(wide.c_str());
  return err;
}

void syncDir(const std::string&) {
  // MOVEFILE_WRITE_THROUGH has made the replace durable already.
}

void removeFile(const std::string& path) {
  ::DeleteFileW(widen(path).c_str());
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  std::wstring pattern = widen(joinPath(dir, "*"));
  WIN32_FIND_DATAW fd;
  HANDLE h = ::FindFirstFileW(pattern.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return names;
  // FindFirstFileW has already filled fd with the first entry, so the loop stores a name before
  // asking for the next.
  do {
    names.push_back(narrow(fd.cFileName));
  } while (::FindNextFileW(h, &fd));
  ::FindClose(h);
  return names;
}

}  // namespace fsys

Error mkdirAll(const std::string& dir, mode_t perm) {
  if (dir.empty()) return {};
  std::wstring wide = widen(dir);
  DWORD attr = ::GetFileAttributesW(wide.c_str());
  if (attr != INVALID_FILE_ATTRIBUTES) {
    if (attr & FILE_ATTRIBUTE_DIRECTORY) return {};
    return Error::make("mkdir " + dir + ": not a directory");
  }
  // With neither directory there, C:\a\b recurses to C:\a, whose parent C: ends the climb; then a
  // and b are made in turn.
  std::string parent = dirName(dir);
  // Up to a drive ("C:") or a root, which exist or cannot be made.
  bool top = parent == dir || parent == "." || parent.size() <= 1 ||
             (parent.size() == 2 && parent[1] == ':');
  if (!top) {
    if (Error e = mkdirAll(parent, perm)) return e;
  }
  // Another process may have made dir since the check above, which counts as success.
  if (!::CreateDirectoryW(wide.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
    return winError("mkdir " + dir, ::GetLastError());
  return {};
}

Error renameReplace(const std::string& from, const std::string& to) {
  std::wstring wfrom = widen(from);
  std::wstring wto = widen(to);
  DWORD code = 0;
  for (int attempt = 1;; attempt++) {
    if (::MoveFileExW(wfrom.c_str(), wto.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return {};
    code = ::GetLastError();
    // Other codes end the loop at once. A lasting refusal, such as missing rights, can give the
    // same code and then uses up all attempts.
    bool held = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
    if (!held || attempt == kReplaceAttempts) break;
    std::this_thread::sleep_for(kReplaceRetryGap);
  }
  return winError("rename " + from, code);
}

bool fileExists(const std::string& path) {
  return ::GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<std::chrono::system_clock::time_point> modTime(const std::string& path) {
  std::wstring wide = widen(path);
  WIN32_FILE_ATTRIBUTE_DATA fa;
  if (!::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &fa))
    return winError("stat " + path, ::GetLastError());
  // FILETIME counts 100 ns steps since 1601-01-01.
  constexpr uint64_t kUnixEpoch = 116444736000000000ULL;
  uint64_t ticks =
      (uint64_t{fa.ftLastWriteTime.dwHighDateTime} << 32) | fa.ftLastWriteTime.dwLowDateTime;
  // Signed, so that times before 1970 come out negative. 10,000,000 ticks past kUnixEpoch become
  // 1,000,000,000 ns, one second.
  auto since = std::chrono::nanoseconds((static_cast<int64_t>(ticks - kUnixEpoch)) * 100);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

Result<std::string> readFile(const std::string& path) {
  std::wstring wide = widen(path);
  // Shared for writing and deletion, so that reading never holds up a save.
  Handle h(::CreateFileW(wide.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    DWORD code = ::GetLastError();
    if (notFound(code))
      return Error::withCause("open " + path + ": no such file or directory", ErrNotExist);
    return winError("open " + path, code);
  }
  // A named pipe or a device planted where a file belongs is not read.
  if (::GetFileType(h.get()) != FILE_TYPE_DISK)
    return Error::make("open " + path + ": not a regular file");
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr))
      return winError("read " + path, ::GetLastError());
    // For a disk file, a successful read of 0 bytes means the end.
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace vc
