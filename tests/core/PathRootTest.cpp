#include <gtest/gtest.h>

#include "core/PathRoot.h"
#include "tests/support/TempRoot.h"

TEST(PathRoot, AppliesRootToAbsolutePathsOnly)
{
    TempRoot root;
    EXPECT_EQ(PathRoot::apply("/qv/settings"), root.path() + "/qv/settings");
    EXPECT_EQ(PathRoot::apply("relative/x"), "relative/x");
}
