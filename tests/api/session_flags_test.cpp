#include <gtest/gtest.h>

#include "vemostream.h"
#include "api/session_flags.h"

TEST(SessionFlags, TransferringDataReadsTheFlag) {
    EXPECT_EQ(TransferringData(), 0);
    api::transferring.store(1);
    EXPECT_EQ(TransferringData(), 1);
    api::transferring.store(0);
    EXPECT_EQ(TransferringData(), 0);
}
