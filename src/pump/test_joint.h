// The pump tests' fixture: two loopback pairs; the test talks on
// outerA/outerB, the pump joins a/b.
#pragma once

#include <gtest/gtest.h>

#include "base/conn.h"

namespace vc::pump {

struct Joint {
  ConnPtr outerA, a, b, outerB;
  Joint() {
    auto p1 = tcpPair();
    auto p2 = tcpPair();
    EXPECT_TRUE(p1.ok() && p2.ok());
    outerA = std::move(p1->first);
    a = std::move(p1->second);
    b = std::move(p2->first);
    outerB = std::move(p2->second);
  }
};

}  // namespace vc::pump
