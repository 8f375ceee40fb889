// The termination-signal handling the daemon and the helper share: a signal
// stops the loop, is remembered, and wakes the loop from inside the handler.
#include <csignal>

#include <atomic>

#include <gtest/gtest.h>

#include "kova_stop_signals.h"

namespace {

std::atomic<int> g_wakes{0};
void count_wake() { ++g_wakes; }

TEST(StopSignalsTest, EachTerminationSignalStopsTheLoopAndWakesIt) {
    for (int signum : {SIGTERM, SIGINT, SIGABRT}) {
        SCOPED_TRACE(signum);
        g_wakes = 0;
        kova_stop_signals_install(count_wake);
        ASSERT_TRUE(kova_stop_signals_running());
        ASSERT_EQ(raise(signum), 0);  // delivered to this thread before raise returns
        EXPECT_FALSE(kova_stop_signals_running());
        EXPECT_EQ(kova_stop_signals_number(), signum);
        EXPECT_EQ(g_wakes.load(), 1);
    }
}

TEST(StopSignalsTest, WithoutAWakeFunctionTheSignalIsStillRecorded) {
    kova_stop_signals_install(nullptr);
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_FALSE(kova_stop_signals_running());
    EXPECT_EQ(kova_stop_signals_number(), SIGTERM);
}

}  // namespace
