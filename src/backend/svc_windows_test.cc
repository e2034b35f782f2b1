#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/windows.h"
#include "base/winstr_windows.h"

namespace vc::backend {
namespace {

// The names of the services in state, as the service control manager
// lists them.
std::vector<std::string> servicesIn(DWORD state) {
  std::vector<std::string> out;
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
  if (!scm) return out;
  DWORD need = 0, count = 0, resume = 0;
  ::EnumServicesStatusExW(scm, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, state, nullptr, 0, &need,
                          &count, &resume, nullptr);
  std::vector<BYTE> buf(need);
  resume = 0;
  if (::EnumServicesStatusExW(scm, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, state, buf.data(),
                              static_cast<DWORD>(buf.size()), &need, &count, &resume, nullptr)) {
    auto* s = reinterpret_cast<ENUM_SERVICE_STATUS_PROCESSW*>(buf.data());
    for (DWORD i = 0; i < count; i++) {
      if (s[i].ServiceStatusProcess.dwCurrentState == SERVICE_RUNNING || state != SERVICE_ACTIVE)
        out.push_back(narrow(s[i].lpServiceName));
    }
  }
  ::CloseServiceHandle(scm);
  return out;
}

// Running exactly when the service control manager lists the service as
// running; a service it does not know is not running.
TEST(SystemServiceManager, AsksTheServiceControlManager) {
  auto m = systemServiceManager();
  EXPECT_FALSE(m->running("velcord-test-no-such-service"));
  EXPECT_FALSE(m->running("bad\xff"));
  auto running = servicesIn(SERVICE_ACTIVE);
  ASSERT_FALSE(running.empty()) << "no running service to ask about";
  for (const auto& name : running) EXPECT_TRUE(m->running(name)) << name;
  auto stopped = servicesIn(SERVICE_INACTIVE);
  ASSERT_FALSE(stopped.empty()) << "no stopped service to ask about";
  for (const auto& name : stopped) EXPECT_FALSE(m->running(name)) << name;
}

}  // namespace
}  // namespace vc::backend
