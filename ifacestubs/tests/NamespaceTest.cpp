// The IDL module Calpeno and the foundation library share one C++ namespace:
// both sets of declarations must live side by side in one unit.
#include "basekit/Base/SmartPtr.h"
#include "basekit/Base/Text/StringUtils.h"
#include "basekit/OS/FileInfo.h"
#include "ifacestubs/Calpeno.h"

#include <gtest/gtest.h>

TEST(SharedNamespace, IdlAndFoundationNamesCoexist) {
  Calpeno::DateTime when{1, 2};
  Calpeno::Internal failure("reason");
  EXPECT_EQ(2u, when.dtTime);
  EXPECT_STREQ("reason", failure.Reason.in());
}
