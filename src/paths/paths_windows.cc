#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "base/file.h"
#include "base/process.h"
#include "base/winstr_windows.h"
#include "paths/paths.h"
#include "paths/paths_sys.h"

namespace vc::paths {

Paths Default() {
  std::string pd = getEnv("ProgramData");
  return ForDir(joinPath(pd.empty() ? "C:\\ProgramData" : pd, "velcord"));
}

int groupId(const std::string&) {
  return -1;
}

int velcordGroup() {
  return -1;
}

namespace {

// Owner SYSTEM and Administrators; a protected access list (nothing
// inherited from above) of full access for both, inherited by everything
// inside.
constexpr wchar_t kStateDirSddl[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};

// A file's owner, with the descriptor that holds it.
struct Owner {
  std::unique_ptr<void, LocalFreer> sd;
  PSID sid = nullptr;
};

Result<Owner> ownerOf(const std::string& path) {
  std::wstring wide = widen(path);
  PSID sid = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &sid,
                                     nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return winError("read the owner of " + path, rc);
  Owner o;
  o.sd.reset(sd);
  o.sid = sid;
  return o;
}

std::string sidText(PSID sid) {
  wchar_t* s = nullptr;
  if (!::ConvertSidToStringSidW(sid, &s)) return "an unknown account";
  std::string out = narrow(s);
  ::LocalFree(s);
  return out;
}

bool isSystemOrAdmins(PSID sid) {
  return ::IsWellKnownSid(sid, WinLocalSystemSid) ||
         ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

// The user this process runs as, when it runs with the Administrators
// group in force (elevated); else empty.
std::vector<unsigned char> adminUserSid() {
  unsigned char adminsBuf[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof adminsBuf;
  BOOL member = FALSE;
  if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, adminsBuf, &size) ||
      !::CheckTokenMembership(nullptr, adminsBuf, &member) || !member)
    return {};
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD need = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &need);
  std::vector<unsigned char> buf(need);
  std::vector<unsigned char> out;
  if (need && ::GetTokenInformation(token, TokenUser, buf.data(), need, &need)) {
    PSID user = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
    DWORD len = ::GetLengthSid(user);
    out.assign(static_cast<unsigned char*>(user), static_cast<unsigned char*>(user) + len);
  }
  ::CloseHandle(token);
  return out;
}

bool sameSid(PSID a, const std::vector<unsigned char>& b) {
  return !b.empty() && ::EqualSid(a, const_cast<unsigned char*>(b.data()));
}

}  // namespace

Error checkOwner(const std::string& dir) {
  auto o = ownerOf(dir);
  if (!o) return o.error();
  if (isSystemOrAdmins(o->sid)) return {};
  // An administrator's own folder: what wine reports for every folder, and
  // what an elevated user's tools may have made.
  if (sameSid(o->sid, adminUserSid())) return {};
  return Error::format(
      "state directory %s is owned by %s, not Administrators or SYSTEM; refusing to use it "
      "(delete it and start again)",
      dir.c_str(), sidText(o->sid).c_str());
}

Error secureDir(const std::string& dir) {
  if (fileExists(dir)) {
    if (Error e = checkOwner(dir)) return e;
  }
  if (Error e = mkdirAll(dir, 0700)) return e;
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kStateDirSddl, SDDL_REVISION_1, &raw,
                                                              nullptr))
    return winError("protect " + dir, ::GetLastError());
  std::unique_ptr<void, LocalFreer> sd(raw);
  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  if (!::GetSecurityDescriptorOwner(raw, &owner, &defaulted) ||
      !::GetSecurityDescriptorDacl(raw, &present, &dacl, &defaulted))
    return winError("protect " + dir, ::GetLastError());
  std::wstring wide = widen(dir);
  // Reset on every start, so that what is made inside inherits it.
  DWORD rc = ::SetNamedSecurityInfoW(
      wide.data(), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      owner, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return winError("protect " + dir, rc);
  return {};
}

Error checkStateFiles(const std::string& dir) {
  auto dirOwner = ownerOf(dir);
  if (!dirOwner) return dirOwner.error();
  static const char* const kFiles[] = {"config.json", "node.key", "node.crt", "web-password"};
  for (const char* name : kFiles) {
    std::string path = joinPath(dir, name);
    if (!fileExists(path)) continue;
    auto o = ownerOf(path);
    if (!o) return o.error();
    // An elevated user's files are the user's own where Windows gives new
    // files their creator as owner.
    if (isSystemOrAdmins(o->sid) || ::EqualSid(o->sid, dirOwner->sid) ||
        sameSid(o->sid, adminUserSid()))
      continue;
    return Error::format(
        "%s is owned by %s, not Administrators, SYSTEM, this user or the owner of %s; refusing to "
        "use it "
        "(check who put it there, delete it and start again)",
        path.c_str(), sidText(o->sid).c_str(), dir.c_str());
  }
  return {};
}

namespace sys {

void removeStaleSocket(const std::string& socket) {
  ::DeleteFileW(widen(socket).c_str());
}

Error protectSocket(const std::string&) {
  // The state directory's access list, inherited, is the socket's.
  return {};
}

}  // namespace sys

StateLock::~StateLock() {
  ::CloseHandle(static_cast<HANDLE>(handle_));
}

Result<std::unique_ptr<StateLock>> LockState(const std::string& dir) {
  std::string path = joinPath(dir, "daemon.lock");
  std::wstring wide = widen(path);
  // Not inherited by the programs the node runs, which would keep the lock
  // after the node is gone.
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winError("open " + path, ::GetLastError());
  OVERLAPPED ov{};
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    DWORD code = ::GetLastError();
    ::CloseHandle(h);
    if (code == ERROR_LOCK_VIOLATION)
      return Error::make("another velcord daemon is running with the state directory " + dir +
                         " (stop it first, or give this one its own: velcord --dir DIR daemon)");
    return winError("lock " + path, code);
  }
  return std::unique_ptr<StateLock>(new StateLock(h));
}

}  // namespace vc::paths
