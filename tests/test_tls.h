// Keys, certificates and TLS settings for tests that need a real tunnel.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/tls.h"
#include "identity/identity.h"
#include "test_util.h"

namespace vc::testing {

// A node identity created in its own folder below d.
inline identity::Identity makeIdentity(const TempDir& d, const std::string& name) {
  std::string dir = d.file(name);
  std::filesystem::create_directories(dir);
  auto r = identity::LoadOrCreateReport(dir, name);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r->id;
}

// One side of a node-like tunnel with a fresh key that accepts any peer key.
inline TlsConfig nodeTlsConfig(bool server, const std::string& name) {
  auto key = identity::generateKey();
  auto der = identity::selfSign(key->get(), name);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  TlsConfig c;
  c.server = server;
  c.key = *key;
  c.cert = adoptX509(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  c.alpn = {"velcord/1"};
  c.requireClientCert = server;
  c.verifyPeer = [](X509*) { return Error(); };
  return c;
}

}  // namespace vc::testing
