#include "velmora/shm_header.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <limits>

namespace {

using velmora::ShmHeader;

constexpr std::uint64_t kSecond = 1'000'000'000ULL;

ShmHeader live_header(std::uint64_t heartbeat_ns = 0) {
    ShmHeader h{};
    h.magic = velmora::kShmHeaderMagic;
    h.writer_pid = static_cast<std::int32_t>(::getpid());
    h.heartbeat_ns = heartbeat_ns;
    return h;
}

TEST(ShmHeader, MagicIsStoredAsTheBytesHMHS) {
    const ShmHeader h = live_header();
    unsigned char bytes[sizeof(ShmHeader)];
    std::memcpy(bytes, &h, sizeof bytes);
    EXPECT_EQ(bytes[0], 0x48);
    EXPECT_EQ(bytes[1], 0x4D);
    EXPECT_EQ(bytes[2], 0x48);
    EXPECT_EQ(bytes[3], 0x53);
    EXPECT_EQ(velmora::kShmHeaderMagic, 1397247304u);
}

TEST(IsWriterAlive, WrongMagicIsNeverAlive) {
    ShmHeader h = live_header();
    h.magic = 0;
    EXPECT_FALSE(velmora::is_writer_alive(h));
    EXPECT_FALSE(velmora::is_writer_alive(h, std::numeric_limits<std::uint64_t>::max()));
    h.magic = velmora::kShmHeaderMagic + 1;
    EXPECT_FALSE(velmora::is_writer_alive(h));
    EXPECT_FALSE(velmora::is_writer_alive(ShmHeader{}));
}

TEST(IsWriterAlive, OwnProcessWithoutStalenessLimitIgnoresHeartbeat) {
    const ShmHeader h = live_header(0);
    EXPECT_TRUE(velmora::is_writer_alive(h));
    EXPECT_TRUE(velmora::is_writer_alive(h, 0));
}

TEST(IsWriterAlive, VersionIsNotExamined) {
    ShmHeader h = live_header();
    h.version = 0xFFFFFFFFu;
    EXPECT_TRUE(velmora::is_writer_alive(h));
}

TEST(IsWriterAlive, ExitedProcessIsNotAlive) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ShmHeader h = live_header();
    h.writer_pid = static_cast<std::int32_t>(child);
    EXPECT_FALSE(velmora::is_writer_alive(h));
}

// kill() would read these as process groups (0 is the caller's own), which exist and
// would make a header that never named a writer look alive.
TEST(IsWriterAlive, NonPositivePidIsNotAlive) {
    for (std::int32_t pid : {0, -1, -static_cast<std::int32_t>(::getpgrp()),
                             std::numeric_limits<std::int32_t>::min()}) {
        ShmHeader h = live_header();
        h.writer_pid = pid;
        EXPECT_FALSE(velmora::is_writer_alive(h)) << "pid " << pid;
        EXPECT_FALSE(velmora::is_writer_alive(h, kSecond)) << "pid " << pid;
    }
}

// A process we may not signal still exists: a writer under another user is alive.
TEST(IsWriterAlive, ProcessOfAnotherUserIsAlive) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        if (::kill(parent, 0) == 0 || errno != EPERM) ::_exit(4);
        ShmHeader h{};
        h.magic = velmora::kShmHeaderMagic;
        h.writer_pid = static_cast<std::int32_t>(parent);
        ::_exit(velmora::is_writer_alive(h) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

struct HeartbeatCase {
    const char* what;
    std::uint64_t now_ns;
    std::uint64_t heartbeat_ns;
    std::uint64_t max_stale_ns;
    bool alive;
};

class HeartbeatAge : public ::testing::TestWithParam<HeartbeatCase> {};

TEST_P(HeartbeatAge, AgeAgainstLimit) {
    const HeartbeatCase& c = GetParam();
    const ShmHeader h = live_header(c.heartbeat_ns);
    EXPECT_EQ(velmora::is_writer_alive(h, c.max_stale_ns, [&] { return c.now_ns; }), c.alive);
}

constexpr std::uint64_t kNow = 1000 * kSecond;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Cases, HeartbeatAge,
    ::testing::Values(HeartbeatCase{"fresh", kNow, kNow, kSecond, true},
                      HeartbeatCase{"half_second", kNow, kNow - kSecond / 2, kSecond, true},
                      HeartbeatCase{"exactly_limit", kNow, kNow - kSecond, kSecond, true},
                      HeartbeatCase{"one_ns_over", kNow, kNow - kSecond - 1, kSecond, false},
                      HeartbeatCase{"two_seconds", kNow, kNow - 2 * kSecond, kSecond, false},
                      HeartbeatCase{"limit_one_ns", kNow, kNow - 1, 1, true},
                      HeartbeatCase{"heartbeat_zero", kNow, 0, kSecond, false},
                      // Ahead of the clock: the age wraps, so only a limit that large accepts it.
                      HeartbeatCase{"future", kNow, kNow + 1, kSecond, false},
                      HeartbeatCase{"future_wrapped_limit", kNow, kNow + 1, kMax, true},
                      HeartbeatCase{"future_just_short", kNow, kNow + 2, kMax - 1, true},
                      HeartbeatCase{"future_over", kNow, kNow + 3, kMax - 2 - 1, false}),
    [](const auto& test_case) { return std::string(test_case.param.what); });

TEST(IsWriterAlive, RealClockAges) {
    const std::uint64_t now = velmora::monotonic_now_ns();
    ASSERT_GT(now, 2 * kSecond);
    EXPECT_TRUE(velmora::is_writer_alive(live_header(now - kSecond / 2), kSecond));
    EXPECT_FALSE(velmora::is_writer_alive(live_header(now - 2 * kSecond), kSecond));
    EXPECT_FALSE(velmora::is_writer_alive(live_header(now + 60 * kSecond), kSecond));
}

TEST(IsWriterAlive, ClockIsReadOnlyWhenTheHeartbeatMatters) {
    int reads = 0;
    auto clock = [&] {
        ++reads;
        return kNow;
    };
    ShmHeader h = live_header(kNow);
    EXPECT_TRUE(velmora::is_writer_alive(h, 0, clock));
    h.magic = 0;
    EXPECT_FALSE(velmora::is_writer_alive(h, kSecond, clock));
    EXPECT_EQ(reads, 0);
    h.magic = velmora::kShmHeaderMagic;
    EXPECT_TRUE(velmora::is_writer_alive(h, kSecond, clock));
    EXPECT_EQ(reads, 1);
}

}  // namespace
