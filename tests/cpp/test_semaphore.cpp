/*
 * Checks shm::Semaphore, shm::Guard and shm::handle_errorno against real named semaphores of the
 * system. A test typically acts through one handle and then reads the count with count_of, which
 * opens a handle of its own, so the shared state is compared and not one object's view of it.
 * Warnings are read through gtest's stderr capture, exception messages through thrown_text.
 * Blocking is shown by leaving a wait running in a second thread, which has to be released by a
 * post, a destroy or a signal before it is joined. The planted-entry tests go below the API and
 * create files directly in /dev/shm, so they depend on where the Linux C library keeps its
 * semaphores.
 */
#include "shm/semaphore.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// The process id keeps parallel runs apart and the counter separates several names taken by one
// test. It has to be called while a test is running, since gtest has no current test info
// otherwise, and from one thread, because the counter is a plain int.
std::string unique_name() {
    static int counter = 0;
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string test = info->name();
    for (char& c : test)
        if (c == '/') c = '_';  // parametrized tests are named "Case/3"
    return fmt::format("vt_sem_{}_{}_{}", ::getpid(), test, counter++);
}

// The count as another process would see it, through a handle of its own.
int count_of(const std::string& name) {
    // With flags 0 sem_open creates nothing, so looking at a name cannot bring it into existence.
    sem_t* s = ::sem_open(name.c_str(), 0);
    if (s == SEM_FAILED) throw std::runtime_error("no semaphore named " + name);
    // Stays -1 if sem_getvalue fails, which matches none of the counts the tests expect.
    int value = -1;
    ::sem_getvalue(s, &value);
    ::sem_close(s);
    return value;
}

// A failed open of whatever cause reads as "does not exist".
bool name_exists(const std::string& name) {
    sem_t* s = ::sem_open(name.c_str(), 0);
    if (s == SEM_FAILED) return false;
    ::sem_close(s);
    return true;
}

// Returns the message instead of checking a type, so a test can compare the whole text; an
// exception not derived from std::exception passes through to gtest.
std::string thrown_text(auto&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

// True when `fn` is still running after a grace period; it must end once released.
template <typename Fn>
struct Blocker {
    // Declared before `thread` because members are initialized in declaration order: the thread
    // may set the flag as soon as it starts, so the flag has to exist by then.
    std::atomic<bool> done{false};
    std::thread thread;
    // The thread keeps `this` and its own copy of `fn`; whatever `fn` captured by reference must
    // outlive the Blocker.
    explicit Blocker(Fn fn)
        : thread([this, fn] {
              fn();
              done = true;
          }) {}
    // Sleeps for the whole grace period even if `fn` ends early, so each use adds that time to the
    // test.
    bool still_blocked_after(std::chrono::milliseconds grace) {
        std::this_thread::sleep_for(grace);
        return !done;
    }
    // Waits for `fn` to return, so a test has to release it before the scope closes or the join
    // hangs.
    ~Blocker() { thread.join(); }
};

TEST(Semaphore, SecondOpenSharesTheCountWithoutWarning) {
    const std::string name = unique_name();
    shm::Semaphore first(name, 1);
    EXPECT_TRUE(first.is_valid());
    EXPECT_EQ(count_of(name), 1);

    testing::internal::CaptureStderr();
    shm::Semaphore second(name, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // Taking through one handle and posting through the other moves the same count 1 -> 0 -> 1,
    // which two separate semaphores would not show.
    first.wait();
    EXPECT_EQ(count_of(name), 0);
    second.post();
    EXPECT_EQ(count_of(name), 1);
}

struct ResetCase {
    int value;
    int max_value;
    int posts;  // extra posts after creation
    // gtest finds this by argument-dependent lookup and uses it to describe a failing case;
    // without it the raw bytes of the struct would be printed.
    friend void PrintTo(const ResetCase& c, std::ostream* os) {
        *os << fmt::format("value {} max {} posts {}", c.value, c.max_value, c.posts);
    }
};

class ImplausibleCount : public testing::TestWithParam<ResetCase> {};

TEST_P(ImplausibleCount, IsResetToTheInitialValueWithWarning) {
    const auto [value, max_value, posts] = GetParam();
    const std::string name = unique_name();
    shm::Semaphore stale(name, value, max_value);
    for (int i = 0; i < posts; ++i) stale.post();
    // The count the second constructor meets. For ResetCase{0, 1, 2} it is 0 + 2 = 2, above the
    // bound of 1, so the count must return to 0.
    const int found = value + posts;

    testing::internal::CaptureStderr();
    shm::Semaphore fresh(name, value, max_value);
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        fmt::format("warning: resetting semaphore '{}' due to unexpected value {}\n", name, found));
    EXPECT_EQ(count_of(name), value);
}

// The counts found are 2, 3, 1 and 2 against bounds of 1, 1, 0 and 1: each lies above its bound,
// by one or by two.
INSTANTIATE_TEST_SUITE_P(Counts, ImplausibleCount,
                         testing::Values(ResetCase{1, 1, 1}, ResetCase{1, 1, 2}, ResetCase{0, 0, 1},
                                         ResetCase{0, 1, 2}));

TEST(Semaphore, CountWithinTheUpperBoundIsKept) {
    // A pending item (0 -> 1) is what a late joiner must find and share.
    const std::string name = unique_name();
    // The bound is what makes the difference here: the same count of 1 is reset in the case
    // ResetCase{0, 0, 1}, where the bound is 0.
    shm::Semaphore pending(name, 0, 1);
    pending.post();

    testing::internal::CaptureStderr();
    shm::Semaphore joiner(name, 0, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(count_of(name), 1);
    joiner.wait();
    EXPECT_EQ(count_of(name), 0);
}

TEST(Semaphore, InitialValueAboveTheBoundIsRefused) {
    EXPECT_THROW(shm::Semaphore(unique_name(), 2, 1), std::invalid_argument);
}

TEST(Semaphore, ZeroCountStaysZeroAndBlocks) {
    const std::string name = unique_name();
    shm::Semaphore holder(name, 1);
    holder.wait();

    testing::internal::CaptureStderr();
    // The count is 0 because `holder` took it. Opening with an initial value of 1 must not restore
    // it, or two holders could be inside at once.
    shm::Semaphore waiter(name, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(count_of(name), 0);

    // Declared after both semaphores, so its destructor joins the thread before either of them is
    // destroyed.
    Blocker blocked([&] { waiter.wait(); });
    EXPECT_TRUE(blocked.still_blocked_after(100ms));
    // Lets the waiter through; the join at the end of the scope depends on it.
    holder.post();
}

TEST(Semaphore, NegativeInitialValueFailsWithEinval) {
    const std::string name = unique_name();
    // sem_open takes the value as unsigned, where -1 becomes 4294967295. That exceeds
    // SEM_VALUE_MAX, hence EINVAL.
    EXPECT_EQ(thrown_text([&] { shm::Semaphore s(name, -1); }),
              fmt::format("sem_open failed: {} for semaphore: {}", std::strerror(EINVAL), name));
    EXPECT_FALSE(name_exists(name));
}

TEST(Semaphore, NameWithSlashInsideFailsToOpen) {
    // The type tells the two refusals apart: a failed open is a runtime_error, while a bad
    // argument such as a value above the bound is an invalid_argument.
    EXPECT_THROW(shm::Semaphore("a/b", 1), std::runtime_error);
}

TEST(Semaphore, DestroyPostsOnceThenRemovesTheName) {
    const std::string name = unique_name();
    shm::Semaphore owner(name, 0);
    shm::Semaphore peer(name, 0);

    {
        // The inner scope joins the waiter before the checks below, so the post made by destroy()
        // has been consumed by then.
        Blocker blocked([&] { peer.wait(); });
        EXPECT_TRUE(blocked.still_blocked_after(100ms));
        // Removing a name does not wake anyone already waiting on the semaphore; the post is what
        // lets `peer` return.
        owner.destroy();
    }
    EXPECT_FALSE(owner.is_valid());
    EXPECT_EQ(owner.name(), name);
    EXPECT_FALSE(name_exists(name));
    owner.destroy();  // a second destroy does nothing

    // A later constructor gets a new semaphore the peer does not share.
    shm::Semaphore later(name, 0);
    // `peer` still refers to the unlinked semaphore, so its post lands there and the new one under
    // the same name stays at 0.
    peer.post();
    EXPECT_EQ(count_of(name), 0);
}

TEST(Semaphore, WaitInterruptedBySignalThrowsEintr) {
    struct sigaction action{};
    // The handler does nothing but must be installed: the default action of SIGUSR1 ends the
    // process, whereas a handled signal makes sem_wait return with EINTR.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART, like Python's handlers
    struct sigaction previous{};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    const std::string name = unique_name();
    shm::Semaphore s(name, 0);

    std::string text;
    std::atomic<bool> finished{false};
    std::thread waiter([&] {
        text = thrown_text([&] { s.wait(); });
        finished = true;
    });
    // Repeat until the waiter has left: the first signal may arrive before sem_wait.
    for (int i = 0; i < 200 && !finished; ++i) {
        ::pthread_kill(waiter.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(10ms);
    }
    // Joined only after the loop, because the thread handle has to stay valid for pthread_kill;
    // the join also makes `text` ready to read.
    waiter.join();
    EXPECT_EQ(text, fmt::format("sem_wait failed: {}", std::strerror(EINTR)));
    // The interrupted wait neither took a count nor added one.
    EXPECT_EQ(count_of(name), 0);
    ::sigaction(SIGUSR1, &previous, nullptr);
}

// Shared by the test thread and the waiter, which runs the check; the check captures nothing, so
// its state lives here.
std::atomic<int> g_checks{0};
std::atomic<bool> g_abandon{false};

TEST(Semaphore, InterruptibleWaitRunsTheCheckAndResumesOrAbandons) {
    struct sigaction action{};
    action.sa_handler = [](int) {};
    // The zero-initialized struct already has sa_flags at 0, so SA_RESTART is off here as well.
    sigemptyset(&action.sa_mask);
    struct sigaction previous{};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    const std::string name = unique_name();
    shm::Semaphore s(name, 0);
    const shm::InterruptCheck check = [] {
        ++g_checks;
        if (g_abandon) throw std::runtime_error("abandoned");
    };

    // The check does not throw: the wait resumes and takes the later post.
    {
        std::atomic<bool> done{false};
        std::thread waiter([&] {
            s.wait_interruptible(check);
            done = true;
        });
        // Two checks are needed as proof: the second can run only if the wait resumed after the
        // first one returned and was interrupted again. The loop gives up after about 2.5 s.
        for (int i = 0; i < 500 && g_checks < 2; ++i) {
            ::pthread_kill(waiter.native_handle(), SIGUSR1);
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_GE(g_checks.load(), 2);
        EXPECT_FALSE(done);
        s.post();
        // The count is read after the join, when the waiter has surely taken the post: 0 -> 1 ->
        // 0.
        waiter.join();
        EXPECT_EQ(count_of(name), 0);
    }

    // The check throws: the exception ends the wait and no count is taken.
    g_abandon = true;
    std::string text;
    std::atomic<bool> finished{false};
    std::thread waiter([&] {
        text = thrown_text([&] { s.wait_interruptible(check); });
        finished = true;
    });
    for (int i = 0; i < 500 && !finished; ++i) {
        ::pthread_kill(waiter.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(5ms);
    }
    waiter.join();
    EXPECT_EQ(text, "abandoned");
    // The count goes from 0 to exactly 1, so the abandoned wait left nothing behind that would
    // take or add one.
    s.post();
    EXPECT_EQ(count_of(name), 1);
    ::sigaction(SIGUSR1, &previous, nullptr);
}

// Follows the count through both ways of releasing: unlockIfNeeded() posts once and clears the
// locked state, so a second call and the destructor add nothing; a guard left locked posts in its
// destructor.
TEST(Guard, PostsOnlyTheCountItTook) {
    const std::string name = unique_name();
    shm::Semaphore s(name, 1);
    {
        shm::Guard guard(s);
        EXPECT_TRUE(guard.isLocked());
        EXPECT_EQ(count_of(name), 0);
        guard.unlockIfNeeded();
        EXPECT_FALSE(guard.isLocked());
        EXPECT_EQ(count_of(name), 1);
        guard.unlockIfNeeded();
        EXPECT_EQ(count_of(name), 1);
    }
    EXPECT_EQ(count_of(name), 1);  // the unlocked guard's destructor posted nothing
    {
        shm::Guard guard(s);
        EXPECT_EQ(count_of(name), 0);
    }
    EXPECT_EQ(count_of(name), 1);
}

// The wait in the guard's constructor throws, so the object never exists and no destructor runs
// that would post a count nobody took.
TEST(Guard, FailedWaitLeavesNoGuard) {
    shm::Semaphore s(unique_name(), 1);
    shm::Semaphore moved(std::move(s));
    // NOLINTNEXTLINE(bugprone-use-after-move): a guard on a moved-from semaphore is tested
    EXPECT_THROW(shm::Guard guard(s), std::runtime_error);
}

// The code is passed in rather than read from errno, and the text is the call's name plus strerror
// of the code. EINTR gets no special treatment here.
TEST(HandleErrorno, ZeroDoesNothingAndACodeThrowsItsDescription) {
    EXPECT_NO_THROW(shm::handle_errorno(0, "sem_wait"));
    EXPECT_EQ(thrown_text([] { shm::handle_errorno(EOVERFLOW, "sem_post"); }),
              fmt::format("sem_post failed: {}", std::strerror(EOVERFLOW)));
    EXPECT_THROW(shm::handle_errorno(EINTR, "sem_wait"), std::runtime_error);
}

TEST(Semaphore, MoveTransfersOwnershipAndLeavesTheSourceInert) {
    const std::string name = unique_name();
    const std::string other_name = unique_name();
    shm::Semaphore target(other_name, 1);
    {
        shm::Semaphore source(name, 1);
        shm::Semaphore moved(std::move(source));
        // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is what is tested
        EXPECT_FALSE(source.is_valid());
        EXPECT_EQ(source.name(), "");
        EXPECT_TRUE(moved.is_valid());
        EXPECT_EQ(moved.name(), name);
        // A moved-from semaphore reports the misuse by throwing instead of ignoring the post.
        EXPECT_THROW(source.post(), std::runtime_error);

        // Assignment releases what the target held: one post, then its name is gone.
        target = std::move(moved);
        EXPECT_FALSE(name_exists(other_name));
        // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is what is tested
        EXPECT_FALSE(moved.is_valid());
        EXPECT_EQ(target.name(), name);
    }
    // The moved-from objects ended without touching the name they gave away.
    EXPECT_TRUE(name_exists(name));
    // `source` and `moved` are destroyed by now; a post from either destructor would have made
    // this 2.
    EXPECT_EQ(count_of(name), 1);

    auto& alias = target;
    // A self-move through the reference. An assignment that released its target first, as the one
    // above does for another object, would remove the very name it is meant to keep.
    target = std::move(alias);
    EXPECT_TRUE(target.is_valid());
    EXPECT_TRUE(name_exists(name));

    target.wait();
    EXPECT_EQ(count_of(name), 0);
}

// Passed on as a C string the name would end at the NUL, and a semaphore called `head` would be
// opened instead; the last check shows that this did not happen. Both the two- and the
// three-argument constructor are covered.
TEST(Semaphore, NameWithANulIsRefusedBeforeAnythingIsOpened) {
    const std::string head = unique_name();
    const std::string name = head + std::string(1, '\0') + "tail";
    EXPECT_THROW(shm::Semaphore(name, 1), std::invalid_argument);
    EXPECT_THROW(shm::Semaphore(name, 0, 1), std::invalid_argument);
    EXPECT_FALSE(name_exists(head));
}

// Where the C library keeps a semaphore named without a leading slash.
std::string entry_of(const std::string& name) { return "/dev/shm/sem." + name; }

// Returns void because ASSERT_ macros need that. A failed one leaves only this function, and the
// calling test goes on.
void write_file(const std::string& path, std::size_t bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    const std::string content(bytes, 'x');
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(bytes));
    ::close(fd);
}

// Reads at most 64 bytes, enough for the 8-byte link target. A failed open gives "<missing>" and a
// failed read an empty string.
std::string read_file(const std::string& path) {
    std::string content(64, '\0');
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return "<missing>";
    const ssize_t n = ::read(fd, content.data(), content.size());
    ::close(fd);
    content.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return content;
}

// Entries that a crash, another tool or another user may leave under a semaphore's
// name. The C library maps whatever it finds: the first look at the count of an empty
// one dies of SIGBUS (which ends this test program), a short one holds no count.
enum class Planted { Empty, OneByte, ShortOfASemaphore, LinkToAFile, Fifo };

struct PlantedCase {
    Planted kind;
    bool slashed;  // the name given with a leading slash designates the same entry
    friend void PrintTo(const PlantedCase& c, std::ostream* os) {
        *os << fmt::format("kind {} slashed {}", static_cast<int>(c.kind), c.slashed);
    }
};

class PlantedEntry : public testing::TestWithParam<PlantedCase> {};

TEST_P(PlantedEntry, IsReplacedByAFreshSemaphoreWithWarning) {
    const auto [kind, slashed] = GetParam();
    const std::string bare = unique_name();
    const std::string name = slashed ? "/" + bare : bare;
    const std::string entry = entry_of(bare);
    // Lacks the "sem." prefix of a semaphore's entry, so the link points at an ordinary file.
    const std::string target = fmt::format("/dev/shm/{}_target", bare);
    switch (kind) {
        case Planted::Empty: write_file(entry, 0); break;
        case Planted::OneByte: write_file(entry, 1); break;
        // One byte less than a semaphore needs: the largest size that still has to be rejected as
        // short.
        case Planted::ShortOfASemaphore: write_file(entry, sizeof(sem_t) - 1); break;
        case Planted::LinkToAFile:
            write_file(target, 8);
            ASSERT_EQ(::symlink(target.c_str(), entry.c_str()), 0);
            break;
        case Planted::Fifo: ASSERT_EQ(::mkfifo(entry.c_str(), 0644), 0); break;
    }

    testing::internal::CaptureStderr();
    {
        shm::Semaphore s(name, 1);
        // The capture has to end here, before the next one starts further down, since gtest allows
        // one stderr capture at a time.
        const std::string warning = testing::internal::GetCapturedStderr();
        // The warning quotes the name as given and the path without the extra slash: "/x" is
        // reported with "/dev/shm/sem.x". Just the beginning is compared, so the reason that
        // follows may differ between kinds.
        EXPECT_TRUE(warning.starts_with(fmt::format(
            "warning: resetting semaphore '{}' due to unexpected entry: {} ", name, entry)))
            << warning;
        EXPECT_EQ(count_of(name), 1);

        struct stat st{};
        // lstat does not follow links, so a symlink left in place would fail the regular-file
        // check.
        ASSERT_EQ(::lstat(entry.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(static_cast<std::size_t>(st.st_size), sizeof(sem_t));

        // A second opener now shares it without a warning.
        testing::internal::CaptureStderr();
        shm::Semaphore peer(name, 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        peer.wait();
        EXPECT_EQ(count_of(name), 0);
        s.post();
    }
    // Only the link was replaced: its target keeps its bytes.
    if (kind == Planted::LinkToAFile) {
        EXPECT_EQ(read_file(target), "xxxxxxxx");
    }
    // Both semaphores have been destroyed at this point, which removed the name.
    EXPECT_FALSE(name_exists(name));
    ::unlink(target.c_str());
}

INSTANTIATE_TEST_SUITE_P(Entries, PlantedEntry,
                         testing::Values(PlantedCase{Planted::Empty, false},
                                         PlantedCase{Planted::Empty, true},
                                         PlantedCase{Planted::OneByte, false},
                                         PlantedCase{Planted::ShortOfASemaphore, false},
                                         PlantedCase{Planted::LinkToAFile, false},
                                         PlantedCase{Planted::Fifo, false}));

TEST(Semaphore, DirectoryUnderTheNameFailsClearlyAndStays) {
    // sem_unlink cannot remove a directory, so the re-creation finds the name taken.
    const std::string name = unique_name();
    const std::string entry = entry_of(name);
    ASSERT_EQ(::mkdir(entry.c_str(), 0755), 0);
    testing::internal::CaptureStderr();
    const std::string text = thrown_text([&] { shm::Semaphore s(name, 1); });
    // Ends the capture and drops the text; this test judges the exception and not the warning.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(text, fmt::format("sem_open failed during reset: {} for semaphore: {}",
                                std::strerror(EEXIST), name));
    struct stat st{};
    // The failed reset must leave the directory as it was.
    EXPECT_EQ(::lstat(entry.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ::rmdir(entry.c_str());
}

}  // namespace

namespace {

TEST(Semaphore, TryWaitAndTimedWaitTakeOnlyAnExistingCount) {
    const std::string name = unique_name();
    shm::Semaphore sem(name, 1);
    // The first call takes the one count (1 -> 0); the second finds none and returns false instead
    // of blocking.
    EXPECT_TRUE(sem.try_wait());
    EXPECT_FALSE(sem.try_wait());
    EXPECT_EQ(sem.value(), 0);

    // wait_until takes an absolute time on the monotonic clock, not a duration.
    timespec soon{};
    ::clock_gettime(CLOCK_MONOTONIC, &soon);
    soon.tv_nsec += 50'000'000;
    // tv_nsec must stay below one second: 970,000,000 + 50,000,000 = 1,020,000,000 becomes one
    // more second and 20,000,000.
    if (soon.tv_nsec >= 1'000'000'000) {
        soon.tv_sec += 1;
        soon.tv_nsec -= 1'000'000'000;
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sem.wait_until(soon), shm::Semaphore::Waited::timed_out);
    // The deadline was fixed slightly before `start` was read, so the measured time can fall short
    // of 50 ms; 40 ms leaves room for that.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
    EXPECT_EQ(count_of(name), 0) << "a timed-out wait took a count";

    std::thread poster([&] {
        std::this_thread::sleep_for(50ms);
        sem.post();
    });
    timespec later{};
    ::clock_gettime(CLOCK_MONOTONIC, &later);
    // Far beyond the post due after 50 ms, so the wait ends by taking the count even on a slow
    // machine.
    later.tv_sec += 30;
    EXPECT_EQ(sem.wait_until(later), shm::Semaphore::Waited::taken);
    poster.join();
    EXPECT_EQ(count_of(name), 0);
}

TEST(Semaphore, CloseNeitherPostsNorRemovesAndUnlinkRemoves) {
    // A post is a message in the frame hand-off: closing one side must send none.
    const std::string name = unique_name();
    shm::Semaphore sem(name, 0);
    // Unlike destroy(), close() leaves both count and name alone, and a second call does nothing.
    // A post on closing would show as 1 in the count below.
    sem.close();
    sem.close();
    EXPECT_FALSE(sem.is_valid());
    EXPECT_EQ(count_of(name), 0);
    // Works from the name alone, as the closed object no longer holds the semaphore.
    shm::Semaphore::unlink(name);
    EXPECT_FALSE(name_exists(name));
}

}  // namespace
