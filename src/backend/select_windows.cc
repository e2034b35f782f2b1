/*
 * Builds the Windows pair; the state directory is ignored here.
 */
#include "backend/select.h"
#include "backend/windows.h"

namespace vc::backend {

Backends platformBackends(const std::string&) {
  return {std::make_unique<WinHost>(), std::make_unique<WinClient>()};
}

}  // namespace vc::backend
