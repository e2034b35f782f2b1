/*
 * Refuses sharing on a node where it is turned off, and finds the text that tells a user why
 * sharing or attaching cannot work. The wrapper reports its refusal through the same availability
 * interface that the two lookups query.
 */
#include "backend/backend.h"

#include <utility>

namespace vc::backend {

const char kSharingOffText[] =
    "Sharing is turned off on this computer. To share its devices, open Settings, Apps, velcord, "
    "Modify, tick \"Share this computer's USB devices\" and choose Change.";

namespace {

class SharingOffBackend : public HostBackend, public Availability {
 public:
  explicit SharingOffBackend(std::unique_ptr<HostBackend> inner) : inner_(std::move(inner)) {}

  // An error, since an empty list would claim that no devices exist.
  Result<std::vector<HostDevice>> Devices() override { return Error::make(kSharingOffText); }
  Error Prepare(const std::string&) override { return Error::make(kSharingOffText); }
  // Needs no null check because SharingOff never wraps a null backend.
  Error Release(const std::string& busid) override { return inner_->Release(busid); }
  Error Export(const Context&, ConnPtr conn, const std::string&) override {
    // This call owns conn even when refusing, so the peer sees it close instead of waiting for a
    // reply.
    if (conn) conn->close();
    return Error::make(kSharingOffText);
  }
  std::string Missing() override { return kSharingOffText; }
  Availability* availability() override { return this; }

 private:
  std::unique_ptr<HostBackend> inner_;
};

}  // namespace

std::unique_ptr<HostBackend> SharingOff(std::unique_ptr<HostBackend> inner) {
  // Null stays null, so shareMissing still reports an unsupported platform rather than sharing
  // turned off.
  if (!inner) return nullptr;
  return std::make_unique<SharingOffBackend>(std::move(inner));
}

const char kShareUnsupportedText[] = "Sharing is not supported on this platform.";
const char kAttachUnsupportedText[] =
    "Using devices from other machines is not supported on this platform.";

std::string shareMissing(HostBackend* host) {
  if (!host) return kShareUnsupportedText;
  Availability* a = host->availability();
  // A backend without this capability counts as ready.
  return a ? a->Missing() : std::string();
}

std::string attachMissing(ClientBackend* client) {
  if (!client) return kAttachUnsupportedText;
  Availability* a = client->availability();
  return a ? a->Missing() : std::string();
}

}  // namespace vc::backend
