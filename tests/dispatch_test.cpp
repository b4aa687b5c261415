/*
 * Tests the dispatcher's run loop over pairs of non-blocking sockets: registration, read and write
 * interest for each descriptor, the order callbacks run in, the timeout handler, and the refusal
 * of descriptors it cannot use. Every test gets a fresh dispatcher and a log capture from the
 * fixture. Callbacks append to a shared event list and switch their own interest off, so
 * dispatch_run returns -2 once nothing is left enabled. Stderr is captured around each run because
 * the loop prints why it ended there.
 */
#include "dispatch.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

// A connected socket pair, both ends non-blocking.
struct Pair {
    int a, b;
    Pair()
    {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        a = sv[0];
        b = sv[1];
        // Both ends must be non-blocking because registration refuses a blocking descriptor with
        // -3. It also lets drain's reads stop with an error on an empty socket instead of waiting.
        fcntl(a, F_SETFL, O_NONBLOCK);
        fcntl(b, F_SETFL, O_NONBLOCK);
    }
    ~Pair()
    {
        close(a);
        close(b);
    }
};

// This is shared by every callback, and the fixture clears it before each test so earlier runs
// leave nothing behind.
std::vector<std::string> events;  // what the callbacks saw, in order

struct Fixture : ::testing::Test {
    Fixture()
    {
        events.clear();
        dispatch_init(&d);
    }
    ~Fixture() override { dispatch_free(d); }
    zqtest::LogCapture log;
    dispatch *d = nullptr;
};

using DispatchTest = Fixture;
using DispatchDeathTest = Fixture;

// The loop ends when read returns 0 at end of stream or -1 once a non-blocking socket is empty.
// Consuming the data keeps the descriptor from staying readable.
void drain(int fd)
{
    char buf[64];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

// Reads what is there, records it, and stops all interest so the loop ends.
void read_and_stop(int fd, dispatch *d, void *data)
{
    drain(fd);
    events.push_back(std::string("read ") + static_cast<const char *>(data));
    // Turning read interest off is what lets dispatch_run find nothing enabled and return.
    dispatch_set_read(d, fd, 0);
}

void write_and_stop(int fd, dispatch *d, void *data)
{
    events.push_back(std::string("write ") + static_cast<const char *>(data));
    dispatch_set_write(d, fd, 0);
}

TEST_F(DispatchTest, EndsWhenNothingIsLeftToWaitFor)
{
    testing::internal::CaptureStderr();
    // A dispatcher with no registrations at all ends at once with -2.
    EXPECT_EQ(dispatch_run(d), -2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "no more descriptors, run loop exiting\n");
    EXPECT_NE(log.text().find("error(dispatch.cpp): exiting dispatcher run-loop\n"), std::string::npos);

    Pair p;
    ASSERT_EQ(dispatch_register_descriptor(d, p.a, read_and_stop, nullptr, nullptr), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dispatch_run(d), -2);  // registered, but no interest switched on
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "descriptors available but none enabled\n");
}

TEST_F(DispatchTest, ReadBeforeWriteAndNewestRegistrationFirst)
{
    Pair p, q;
    char first[] = "first", second[] = "second";
    ASSERT_EQ(dispatch_register_descriptor(d, p.a, read_and_stop, write_and_stop, first), 0);
    ASSERT_EQ(dispatch_register_descriptor(d, q.a, read_and_stop, nullptr, second), 0);
    dispatch_set_read(d, p.a, 1);
    dispatch_set_write(d, p.a, 1);
    dispatch_set_read(d, q.a, 1);
    ASSERT_EQ(write(p.b, "x", 1), 1);
    ASSERT_EQ(write(q.b, "y", 1), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dispatch_run(d), -2);
    testing::internal::GetCapturedStderr();
    // q was registered after p, yet its read ran first. Within p, its read ran before its write.
    EXPECT_EQ(events, (std::vector<std::string>{"read second", "read first", "write first"}));
}

void deregister_and_count(int fd, dispatch *d, void *)
{
    drain(fd);
    events.push_back("read");
    // Removal and interest changes take effect at the next pass only.
    dispatch_deregister_descriptor(d, fd);
    EXPECT_EQ(dispatch_set_read(d, fd, 0), 0);
}

void count_write(int fd, dispatch *d, void *)
{
    events.push_back("write");
    dispatch_set_write(d, fd, 0);
}

TEST_F(DispatchTest, ChangesInsideACallbackWaitForTheNextPass)
{
    Pair p;
    ASSERT_EQ(dispatch_register_descriptor(d, p.a, deregister_and_count, count_write, nullptr), 0);
    dispatch_set_read(d, p.a, 1);
    dispatch_set_write(d, p.a, 1);
    ASSERT_EQ(write(p.b, "x", 1), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dispatch_run(d), -2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "no more descriptors, run loop exiting\n");
    // The write callback still ran in the pass that removed the registration.
    EXPECT_EQ(events, (std::vector<std::string>{"read", "write"}));
    EXPECT_EQ(d->descriptors, nullptr);
    // After the pass, the deregistration has taken effect, so the same call that returned 0 inside
    // the callback now gives -4.
    EXPECT_EQ(dispatch_set_read(d, p.a, 1), -4);
}

int ticks = 0;
void tick(dispatch *d, void *)
{
    // The second tick removes the handler, which leaves the loop nothing to wait for, so it
    // returns -2.
    if (++ticks == 2)
        dispatch_set_timeout_handler(d, nullptr, nullptr, 0);  // lets the loop end
}

TEST_F(DispatchTest, TimeoutHandlerFiresWhileNothingHappens)
{
    ticks = 0;
    dispatch_set_timeout_handler(d, tick, nullptr, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dispatch_run(d), -2);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ticks, 2);
}

// Keeps a registration busy: every read asks the peer for more, five times.
struct Busy {
    int peer;
    int rounds;
};
void busy_read(int fd, dispatch *d, void *data)
{
    auto *b = static_cast<Busy *>(data);
    drain(fd);
    // rounds counts down from 5. The first four reads sleep and then write to the peer to re-arm
    // the descriptor. The fifth read deregisters it and clears the timeout so the loop ends.
    if (--b->rounds == 0) {
        dispatch_deregister_descriptor(d, fd);
        dispatch_set_timeout_handler(d, nullptr, nullptr, 0);
        return;
    }
    usleep(400 * 1000);  // less than the timeout, five times over more than it
    if (write(b->peer, "x", 1) != 1)
        ADD_FAILURE() << "write failed";
}
void unexpected_timeout(dispatch *, void *)
{
    ADD_FAILURE() << "the timeout fired during steady activity";
}

TEST_F(DispatchTest, SteadyActivityNeverTriggersTheTimeout)
{
    Pair p;
    Busy b{p.b, 5};
    ASSERT_EQ(dispatch_register_descriptor(d, p.a, busy_read, nullptr, &b), 0);
    dispatch_set_read(d, p.a, 1);
    dispatch_set_timeout_handler(d, unexpected_timeout, nullptr, 1);
    ASSERT_EQ(write(p.b, "x", 1), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dispatch_run(d), -2);
    testing::internal::GetCapturedStderr();
    // Zero shows that all five reads ran.
    EXPECT_EQ(b.rounds, 0);
}

TEST_F(DispatchTest, RefusesBlockingAndOversizedDescriptors)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    testing::internal::CaptureStderr();
    // A fresh socketpair is blocking, so it is refused and nothing is stored.
    EXPECT_EQ(dispatch_register_descriptor(d, sv[0], read_and_stop, nullptr, nullptr), -3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "only non-blocking descriptors may be registered\n");
    EXPECT_EQ(d->descriptors, nullptr);

    // A descriptor beyond select's sets is refused instead of corrupting them.
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    // This runs only when the hard limit allows raising the soft limit past FD_SETSIZE. Otherwise
    // the check is skipped.
    if (rl.rlim_max > FD_SETSIZE + 10) {
        struct rlimit raised = {FD_SETSIZE + 10, rl.rlim_max};
        setrlimit(RLIMIT_NOFILE, &raised);
        // F_DUPFD returns the lowest free descriptor at or above FD_SETSIZE, which is outside what
        // select's sets can hold.
        int big = fcntl(sv[0], F_DUPFD, FD_SETSIZE);
        ASSERT_GE(big, FD_SETSIZE);
        fcntl(big, F_SETFL, O_NONBLOCK);
        EXPECT_EQ(dispatch_register_descriptor(d, big, read_and_stop, nullptr, nullptr), -5);
        EXPECT_NE(log.text().find("descriptor " + std::to_string(big) + " exceeds the select limit"),
                  std::string::npos);
        close(big);
        // The original limits are restored so later tests run under the same limits.
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    close(sv[0]);
    close(sv[1]);
}

TEST_F(DispatchDeathTest, DescriptorZeroIsAProgrammingError)
{
    // Descriptor 0 trips an assertion whose message contains "fd > 0" rather than returning an
    // error code.
    EXPECT_DEATH(dispatch_register_descriptor(d, 0, read_and_stop, nullptr, nullptr), "fd > 0");
}

}  // namespace
