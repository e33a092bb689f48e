// The pool of idle multi handles: the warmest comes back first, and no more wait than it keeps.
#include "sdk/http/multi_pool.h"

#include <gtest/gtest.h>

#include <vector>

#include "sdk/http/http_client.h"

namespace sdk::detail {
namespace {

TEST(MultiPool, LendsTheLastGivenBackFirstAndKeepsNoMoreThanItsBound) {
  const HttpGlobal global;
  MultiPool pool({.maxConnects = 4, .maxIdle = 2});
  CURLM* last = nullptr;
  {
    std::vector<MultiPool::Lease> leases;
    for (int i = 0; i < 3; ++i) {
      leases.push_back(pool.take());
      ASSERT_TRUE(leases.back());
    }
    EXPECT_NE(leases[0].get(), leases[1].get()) << "one holder per handle";
    EXPECT_EQ(pool.idle(), 0u);
    last = leases[1].get();
    leases.pop_back();  // given back: the first of two kept
    leases.pop_back();  // the second, given back last
    EXPECT_EQ(pool.idle(), 2u);
  }  // the third is closed: two already wait
  EXPECT_EQ(pool.idle(), 2u);
  const MultiPool::Lease again = pool.take();
  EXPECT_EQ(again.get(), last);
  EXPECT_EQ(pool.idle(), 1u);
}

}  // namespace
}  // namespace sdk::detail
