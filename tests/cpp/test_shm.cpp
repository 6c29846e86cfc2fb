#include "shm/shm.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string unique_name(const char* tag) {
    return "vtc_" + std::to_string(::getpid()) + "_" + tag;
}

bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

off_t file_size(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::string message_of(const std::string& path, std::size_t size) {
    try {
        shm::Shm segment(path, size);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(ShmPath, PrefixesTheDirectoryAndKeepsLeadingSlashes) {
    EXPECT_EQ(shm::path("pose"), "/dev/shm/pose");
    EXPECT_EQ(shm::path("/pose"), "/dev/shm//pose");
    EXPECT_EQ(shm::path("//a.b"), "/dev/shm///a.b");
}

TEST(ShmPath, RefusesNamesOutsideTheDirectory) {
    using namespace std::string_literals;
    for (const std::string& name :
         {""s, "/"s, "//"s, "a/b"s, "/a/b"s, "."s, ".."s, "/.."s, "a/"s, "po\0se"s}) {
        EXPECT_FALSE(shm::is_valid_name(name)) << name;
        EXPECT_THROW(shm::path(name), std::invalid_argument) << name;
    }
}

TEST(Shm, CreatesZeroFilledFileOfRequestedSize) {
    const std::string path = shm::path(unique_name("create"));
    {
        shm::Shm segment(path, 4096);
        EXPECT_EQ(file_size(path), 4096);
        const auto* bytes = static_cast<const unsigned char*>(segment.get());
        for (std::size_t i = 0; i < 4096; ++i) ASSERT_EQ(bytes[i], 0) << i;
        EXPECT_EQ(segment.size(), 4096u);
        EXPECT_EQ(segment.file_path(), path);
    }
    EXPECT_FALSE(exists(path));
}

TEST(Shm, ReopeningKeepsOrResizesTheContents) {
    const std::string path = shm::path(unique_name("resize"));
    shm::Shm first(path, 64);
    std::memset(first.get(), 0xAB, 64);
    shm::Shm same(path, 64);
    EXPECT_EQ(static_cast<unsigned char*>(same.get())[63], 0xAB);
    shm::Shm smaller(path, 16);
    EXPECT_EQ(file_size(path), 16);
    EXPECT_EQ(static_cast<unsigned char*>(smaller.get())[15], 0xAB);
    shm::Shm larger(path, 32);
    EXPECT_EQ(file_size(path), 32);
    EXPECT_EQ(static_cast<unsigned char*>(larger.get())[15], 0xAB);
    EXPECT_EQ(static_cast<unsigned char*>(larger.get())[16], 0);
    EXPECT_EQ(static_cast<unsigned char*>(larger.get())[31], 0);
}

TEST(Shm, SizeZeroFailsAtTheMappingStepAndLeavesTheFile) {
    const std::string path = shm::path(unique_name("zero"));
    EXPECT_EQ(message_of(path, 0),
              "mmap failed: " + std::string(std::strerror(EINVAL)) + " for file: " + path);
    EXPECT_EQ(file_size(path), 0);
    ::unlink(path.c_str());
}

TEST(Shm, MissingDirectoryFailsAtTheOpenStep) {
    const std::string path = "/dev/shm/no_such_dir_" + unique_name("dir") + "/x";
    EXPECT_EQ(message_of(path, 16), "Shared memory open failed: " +
                                        std::string(std::strerror(ENOENT)) + " for file: " + path);
}

TEST(Shm, DoesNotFollowSymbolicLinks) {
    const std::string target = shm::path(unique_name("target"));
    const std::string link = shm::path(unique_name("link"));
    {
        const int fd = ::open(target.c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "keep", 4), 4);
        ::close(fd);
    }
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(message_of(link, 16).rfind("Shared memory open failed: ", 0), 0u);
    EXPECT_EQ(file_size(target), 4);
    ::unlink(link.c_str());
    ::unlink(target.c_str());
}

TEST(Shm, DestroyIsIdempotentAndKeepsTheSize) {
    const std::string path = shm::path(unique_name("destroy"));
    shm::Shm segment(path, 128);
    segment.destroy();
    EXPECT_EQ(segment.get(), nullptr);
    EXPECT_EQ(segment.file_path(), "");
    EXPECT_EQ(segment.size(), 128u);
    EXPECT_FALSE(exists(path));
    segment.destroy();
    EXPECT_EQ(segment.size(), 128u);
}

TEST(Shm, DestroyingOneOpenerKeepsTheOthersMappingUsable) {
    const std::string path = shm::path(unique_name("shared"));
    shm::Shm a(path, 8);
    shm::Shm b(path, 8);
    a.destroy();
    EXPECT_FALSE(exists(path));
    static_cast<char*>(b.get())[0] = 42;
    EXPECT_EQ(static_cast<char*>(b.get())[0], 42);
}

TEST(Shm, MoveLeavesTheSourceInert) {
    const std::string path = shm::path(unique_name("move"));
    shm::Shm source(path, 32);
    void* addr = source.get();
    shm::Shm target(std::move(source));
    EXPECT_EQ(target.get(), addr);
    EXPECT_EQ(target.file_path(), path);
    EXPECT_EQ(source.get(), nullptr);
    EXPECT_EQ(source.file_path(), "");
    EXPECT_EQ(source.size(), 0u);
    source.destroy();
    EXPECT_TRUE(exists(path));
}

TEST(Shm, MoveAssignmentRemovesTheTargetsOldFile) {
    const std::string old_path = shm::path(unique_name("old"));
    const std::string new_path = shm::path(unique_name("new"));
    shm::Shm target(old_path, 16);
    shm::Shm source(new_path, 24);
    target = std::move(source);
    EXPECT_FALSE(exists(old_path));
    EXPECT_TRUE(exists(new_path));
    EXPECT_EQ(target.file_path(), new_path);
    EXPECT_EQ(target.size(), 24u);

    auto& alias = target;
    target = std::move(alias);
    EXPECT_EQ(target.file_path(), new_path);
    EXPECT_NE(target.get(), nullptr);
}

}  // namespace
