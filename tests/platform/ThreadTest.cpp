/*
 * Checks that startDetachedThread gives a thread at least the stack size asked for. It also checks
 * that a Signal times out while unset and wakes once a Thread sets it. Finally, newUUIDString must
 * yield distinct 36-character strings with dashes at 8, 13, 18 and 23 and only digits and
 * uppercase A to F elsewhere.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <memory>

#include "platform/Thread.h"
#include "platform/UUID.h"

using namespace std::chrono_literals;

TEST(Thread, DetachedThreadGetsTheStackSizeItAskedFor) {
    // Shared ownership keeps the result and the signal alive for the detached thread even if the
    // test returns first.
    auto size = std::make_shared<std::size_t>(0);
    auto done = std::make_shared<platform::Signal>();
    platform::startDetachedThread(4u << 20, [size, done] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, size.get());
        pthread_attr_destroy(&attr);
        done->set();
    });
    ASSERT_TRUE(done->waitFor(10s));
    // At least 4 MiB, since the stack may be rounded up.
    EXPECT_GE(*size, 4u << 20);
}

TEST(Thread, SignalWaitTimesOutAndWakes) {
    platform::Signal s;
    EXPECT_FALSE(s.waitFor(20ms));
    platform::Thread t(256 * 1024, [&] { s.set(); });
    EXPECT_TRUE(s.waitFor(10s));
    // Joining before isSet ensures the thread has finished with s.
    t.join();
    EXPECT_TRUE(s.isSet());
}

TEST(UUID, UpperCaseStandardForm) {
    std::string a = platform::newUUIDString(), b = platform::newUUIDString();
    ASSERT_EQ(a.size(), 36u);
    EXPECT_NE(a, b);
    for (size_t i = 0; i < a.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) EXPECT_EQ(a[i], '-');
        else EXPECT_TRUE(isdigit(static_cast<unsigned char>(a[i])) || (a[i] >= 'A' && a[i] <= 'F')) << a;
    }
}
