/*
 * Checks that the error text lookup links and knows code -10.
 */
#include <gtest/gtest.h>
#include "run/ErrorCodes.h"
TEST(Smoke, Builds) { EXPECT_STREQ(j45x::strErrorText(-10), "Invalid parameter"); }
