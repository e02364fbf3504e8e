/*
 * Registers the pool environment before the tests run; GoogleTest then owns it.
 */
#include <gtest/gtest.h>

#include "quillet/http/test/HttpTestUtil.h"

namespace {
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new Quillet::Http::Test::PoolEnvironment());
}
