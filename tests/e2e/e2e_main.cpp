// The main of every end-to-end program: outside the harness it runs itself again inside
// (harness.hpp); inside it runs the tests.
#include <cstdlib>

#include <gtest/gtest.h>

#include "e2e/harness.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
#ifdef QUARN_E2E_LIBEXEC
  // The harness shows this folder of built helpers at their installed path.
  ::setenv("HARNESS_LIBEXEC", QUARN_E2E_LIBEXEC, 1);
#endif
  if (auto rc = quarn::e2e::Enter(argc, argv)) return *rc;
  return RUN_ALL_TESTS();
}
