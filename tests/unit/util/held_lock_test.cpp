// Project lock guards carry the held-lock mark exactly while they hold their
// mutex, so that a wait under them is caught.
#include "util/held_lock.h"

#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>

#include "util/eventloop.h"
#include "util/offload.h"

namespace {

TEST(HeldLock, MarksWhileHeldAndNotAfterLettingGo) {
    std::mutex mutex;
    std::shared_mutex shared;
    EXPECT_EQ(wait_locks_held(), 0);
    {
        HeldLock guard(mutex);
        EXPECT_EQ(wait_locks_held(), 1);
        EXPECT_FALSE(mutex.try_lock());
        guard.unlock();
        EXPECT_EQ(wait_locks_held(), 0);
        EXPECT_TRUE(mutex.try_lock());  // really free
        mutex.unlock();
        guard.lock();
        EXPECT_EQ(wait_locks_held(), 1);
        {
            HeldSharedLock reader(shared);
            EXPECT_EQ(wait_locks_held(), 2);
            EXPECT_FALSE(shared.try_lock());
        }
        EXPECT_EQ(wait_locks_held(), 1);
    }
    EXPECT_EQ(wait_locks_held(), 0);
    {
        HeldLock guard(mutex);
        guard.unlock();
    }  // a guard that let go leaves nothing marked
    EXPECT_EQ(wait_locks_held(), 0);
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

#ifndef NDEBUG
TEST(HeldLockDeath, OffloadingUnderAHeldLockIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static std::mutex mutex;
    EXPECT_EXIT(
        {
            HeldLock guard(mutex);
            offload(OffloadKind::Disk, [] {});
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(
        {
            EventLoop loop(256 * 1024);
            loop.spawn([] {
                HeldLock guard(mutex);
                offload(OffloadKind::Dns, [] {});
            });
            loop.run_until_idle();
        },
        ::testing::ExitedWithCode(1), "");
}
#endif

}  // namespace
