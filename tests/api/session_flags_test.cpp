#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "vemostream.h"
#include "api/session_flags.h"

namespace {

TEST(SessionFlags, TransferringDataReadsTheFlag) {
    EXPECT_EQ(TransferringData(), 0);
    api::transferring.store(1);
    EXPECT_EQ(TransferringData(), 1);
    // Any non-zero byte is set.
    api::transferring.store(0x80);
    EXPECT_EQ(TransferringData(), 1);
    api::transferring.store(0);
    EXPECT_EQ(TransferringData(), 0);
}

TEST(SessionFlags, StopStreamClearsOnlyKeepStreaming) {
    api::keepStreaming.store(1);
    api::transferring.store(1);
    StopStream();
    EXPECT_EQ(api::keepStreaming.load(), 0);
    EXPECT_EQ(TransferringData(), 1);
    api::transferring.store(0);
    // With no session running a stop leaves nothing behind.
    StopStream();
    EXPECT_EQ(api::keepStreaming.load(), 0);
    EXPECT_EQ(TransferringData(), 0);
}

// Host threads call the two exports at any time while the session's thread
// sets and clears the flags; under ThreadSanitizer this shows that every
// access is atomic, and the answers are only ever 0 or 1.
TEST(SessionFlags, ExportsFromSeveralThreadsWhileTheSessionTogglesTheFlags) {
    constexpr int kRounds = 20000;
    std::atomic<bool> sessionDone{false};
    std::thread session([&] {
        for (int i = 0; i < kRounds; ++i) {
            api::transferring.store(1);
            api::keepStreaming.store(1);
            api::keepStreaming.store(0);
            api::transferring.store(0);
        }
        sessionDone.store(true);
    });
    std::vector<std::thread> hosts;
    std::atomic<int> badAnswers{0};
    for (int t = 0; t < 4; ++t)
        hosts.emplace_back([&, t] {
            do {
                int const answer = TransferringData();
                if (answer != 0 && answer != 1) badAnswers.fetch_add(1);
                if (t % 2 == 0) StopStream();
            } while (!sessionDone.load());
        });
    session.join();
    for (std::thread& host : hosts) host.join();
    EXPECT_EQ(badAnswers.load(), 0);
    EXPECT_EQ(TransferringData(), 0);
    StopStream();
    EXPECT_EQ(api::keepStreaming.load(), 0);
}

}  // namespace
