#include "backend/linux_client.h"
#include "backend/linux_host.h"
#include "backend/select.h"

namespace vc::backend {

Backends platformBackends() {
  return {NewLinuxHost(), NewLinuxClient()};
}

}  // namespace vc::backend
