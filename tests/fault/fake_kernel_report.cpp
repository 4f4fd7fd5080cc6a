// SPDX-License-Identifier: MIT
// In the fault tests, what the library does wrong against the fake kernel is
// a failure of the running test.
#include "fake_kernel.h"

#include <gtest/gtest.h>

void fake_kernel::report(const char* what)
{
    ADD_FAILURE() << what;
}
