#include "velmora/shm_directory.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A private directory stands in for /dev/shm, which other tests and users share.
class ShmListDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velmora_dir_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        for (const auto& name : velmora::shm_list("", dir_.c_str())) {
            const std::string p = dir_ + "/" + name;
            if (::unlink(p.c_str()) != 0) ::rmdir(p.c_str());
        }
        ::rmdir(dir_.c_str());
    }
    void touch(const std::string& name) {
        const int fd = ::open((dir_ + "/" + name).c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    std::vector<std::string> list(const std::string& prefix) {
        auto names = velmora::shm_list(prefix, dir_.c_str());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string dir_;
};

TEST_F(ShmListDir, EmptyDirectoryListsNothing) { EXPECT_TRUE(list("").empty()); }

TEST_F(ShmListDir, PrefixSelectsByLeadingBytes) {
    touch("pose");
    touch("pose_2");
    touch("Pose");
    touch("other");
    touch("sem.pose");
    ASSERT_EQ(::mkdir((dir_ + "/pose_dir").c_str(), 0700), 0);

    using V = std::vector<std::string>;
    EXPECT_EQ(list(""), (V{"Pose", "other", "pose", "pose_2", "pose_dir", "sem.pose"}));
    EXPECT_EQ(list("po"), (V{"pose", "pose_2", "pose_dir"}));
    EXPECT_EQ(list("pose"), (V{"pose", "pose_2", "pose_dir"}));
    EXPECT_EQ(list("P"), (V{"Pose"}));
    EXPECT_EQ(list("sem."), (V{"sem.pose"}));
    EXPECT_EQ(list("pose_dir_and_more"), V{});
    EXPECT_EQ(list("."), V{});
    EXPECT_EQ(list(".."), V{});
    EXPECT_EQ(list(std::string("pose\0", 5)), V{});
}

TEST_F(ShmListDir, MissingDirectoryListsNothing) {
    const std::string missing = dir_ + "/absent";
    EXPECT_TRUE(velmora::shm_list("", missing.c_str()).empty());
    touch("plain_file");
    const std::string not_a_dir = dir_ + "/plain_file";
    EXPECT_TRUE(velmora::shm_list("", not_a_dir.c_str()).empty());
}

TEST_F(ShmListDir, UnreadableDirectoryListsNothing) {
    touch("pose");
    ASSERT_EQ(::chmod(dir_.c_str(), 0), 0);
    if (::geteuid() != 0) {
        EXPECT_TRUE(velmora::shm_list("", dir_.c_str()).empty());
    } else {
        // Root reads every directory, so ask from another user.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
            ::_exit(velmora::shm_list("", dir_.c_str()).empty() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    ::chmod(dir_.c_str(), 0700);
}

}  // namespace
