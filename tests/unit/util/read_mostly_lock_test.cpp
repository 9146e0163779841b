#include "util/read_mostly_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace {

// Readers and writers in turns on several threads: a reader never sees a
// write half made, and a writer is never in while anyone else is.
TEST(ReadMostlyLock, WritersAreAloneAndReadersSeeWholeWrites) {
    struct Case {
        int readers;
        int writers;
    } cases[] = {{1, 1}, {4, 1}, {3, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.readers) + " readers, " + std::to_string(c.writers) +
                     " writers");
        ReadMostlyLock lock;
        long first = 0, second = 0;  // equal whenever no writer is in
        std::atomic<int> readers_in{0}, writers_in{0};
        std::atomic<int> faults{0};
        std::vector<std::thread> threads;
        for (int r = 0; r < c.readers; r++)
            threads.emplace_back([&] {
                for (int n = 0; n < 20000; n++) {
                    lock.lock_shared();
                    readers_in.fetch_add(1);
                    if (writers_in.load() != 0 || first != second) faults++;
                    if (n % 7 == 0) {
                        // Taken again by a thread that holds it.
                        lock.lock_shared();
                        if (first != second) faults++;
                        lock.unlock_shared();
                    }
                    readers_in.fetch_sub(1);
                    lock.unlock_shared();
                }
            });
        for (int w = 0; w < c.writers; w++)
            threads.emplace_back([&] {
                for (int n = 0; n < 2000; n++) {
                    lock.lock();
                    if (writers_in.fetch_add(1) != 0 || readers_in.load() != 0) faults++;
                    EXPECT_TRUE(lock.written_here());
                    first++;
                    std::this_thread::yield();
                    second++;
                    writers_in.fetch_sub(1);
                    lock.unlock();
                }
            });
        for (std::thread &thread : threads) thread.join();
        EXPECT_EQ(faults, 0);
        EXPECT_EQ(first, 2000L * c.writers);
        EXPECT_EQ(second, first);
        EXPECT_FALSE(lock.written_here());
    }
}

// A thread that holds the read lock takes it again while a writer waits for
// it, and the writer's own thread reads what it holds: neither waits for
// ever.
TEST(ReadMostlyLock, AReaderTakesItAgainWhileAWriterWaits) {
    ReadMostlyLock lock;
    lock.lock();
    lock.lock_shared();
    EXPECT_TRUE(lock.written_here());
    lock.unlock_shared();
    lock.unlock();
    EXPECT_FALSE(lock.written_here());

    for (int round = 0; round < 200; round++) {
        lock.lock_shared();
        std::atomic<bool> writer_in{false};
        std::thread writer([&] {
            lock.lock();
            writer_in = true;
            lock.unlock();
        });
        for (int n = 0; n < round % 10; n++) std::this_thread::yield();
        lock.lock_shared();
        EXPECT_FALSE(writer_in);
        lock.unlock_shared();
        EXPECT_FALSE(writer_in);
        lock.unlock_shared();
        writer.join();
        EXPECT_TRUE(writer_in);
    }
}

// Readers counting with plain stores (in a slot of their own) and, past the
// owned slots, with atomic ones (in a shared slot) meet writers. The readers
// hold no other synchronisation inside: a reader let in beside a writer sees
// the two values apart.
TEST(ReadMostlyLock, ReadersInOwnedAndSharedSlotsNeverMeetAWriter) {
    struct Case {
        int readers;
        int writers;
    } cases[] = {{2, 1}, {24, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.readers) + " readers, " + std::to_string(c.writers) +
                     " writers");
        constexpr int kReads = 20000, kWrites = 2000;
        ReadMostlyLock lock;
        std::atomic<long> first{0}, second{0};
        std::atomic<bool> writing{false};
        std::atomic<int> faults{0}, owners{0};
        std::latch all_in(c.readers);
        std::vector<std::thread> threads;
        for (int r = 0; r < c.readers; r++)
            threads.emplace_back([&] {
                lock.lock_shared();
                lock.unlock_shared();
                if (ReadMostlyLock::owns_slot()) owners++;
                // Every reader keeps its slot until all have one.
                all_in.arrive_and_wait();
                for (int n = 0; n < kReads; n++) {
                    lock.lock_shared();
                    // Read for a while: a writer let in meanwhile shows.
                    long seen = first.load(std::memory_order_relaxed);
                    for (int look = 0; look < 32; look++)
                        if (writing.load(std::memory_order_relaxed) ||
                            first.load(std::memory_order_relaxed) != seen ||
                            second.load(std::memory_order_relaxed) != seen)
                            faults++;
                    lock.unlock_shared();
                }
            });
        for (int w = 0; w < c.writers; w++)
            threads.emplace_back([&] {
                for (int n = 0; n < kWrites; n++) {
                    lock.lock();
                    writing.store(true, std::memory_order_relaxed);
                    first.store(first.load(std::memory_order_relaxed) + 1,
                                std::memory_order_relaxed);
                    std::this_thread::yield();
                    second.store(second.load(std::memory_order_relaxed) + 1,
                                 std::memory_order_relaxed);
                    writing.store(false, std::memory_order_relaxed);
                    lock.unlock();
                }
            });
        for (std::thread &thread : threads) thread.join();
        EXPECT_EQ(faults, 0);
        EXPECT_EQ(first, long{c.writers} * kWrites);
        EXPECT_EQ(second, first);
        if (!ReadMostlyLock::plain_readers())
            EXPECT_EQ(owners, 0);
        else if (c.readers > 16)
            EXPECT_LT(owners, c.readers);
        else
            EXPECT_EQ(owners, c.readers);
    }
}

// A thread's slot is given back when it ends: threads that come and go one
// after another each get one, and a writer afterwards is not held up by
// counts they left.
TEST(ReadMostlyLock, EndedThreadsGiveTheirSlotsBack) {
    if (!ReadMostlyLock::plain_readers()) GTEST_SKIP() << "no process-wide barrier here";
    ReadMostlyLock lock;
    for (int n = 0; n < 40; n++) {
        bool owned = false;
        std::thread([&] {
            lock.lock_shared();
            lock.lock_shared();
            owned = ReadMostlyLock::owns_slot();
            lock.unlock_shared();
            lock.unlock_shared();
        }).join();
        EXPECT_TRUE(owned) << "thread " << n;
    }
    lock.lock();
    EXPECT_TRUE(lock.written_here());
    lock.unlock();
}

}  // namespace
