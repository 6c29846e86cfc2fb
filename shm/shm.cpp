#include "shm/shm.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

namespace shm {

namespace {

constexpr std::string_view kDirectory = "/dev/shm/";

std::string_view bare_name(std::string_view name) noexcept {
    const auto first = name.find_first_not_of('/');
    return first == std::string_view::npos ? std::string_view{} : name.substr(first);
}

}  // namespace

bool is_valid_name(const std::string& name) noexcept {
    const std::string_view bare = bare_name(name);
    // A NUL would end the path early and silently designate another file.
    return !bare.empty() && bare != "." && bare != ".." &&
           bare.find('/') == std::string_view::npos &&
           name.find('\0') == std::string::npos;
}

std::string path(const std::string& name) {
    if (!is_valid_name(name)) {
        throw std::invalid_argument(fmt::format(
            "invalid shared memory name '{}': expected one file name inside /dev/shm "
            "(not empty, no '/' after leading slashes, not '.' or '..', no NUL)",
            std::string_view(name.data(), std::strlen(name.c_str()))));
    }
    return fmt::format("{}{}", kDirectory, name);
}

Shm::Shm(std::string path, std::size_t size)
    : path_(std::move(path)), size_(size), fd_(-1), addr_(nullptr) {
    // O_NOFOLLOW: /dev/shm is writable by every user, and a link planted under a
    // segment's name must not make us truncate and map someone else's file.
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0666);
    if (fd < 0) {
        throw std::runtime_error(fmt::format("Shared memory open failed: {} for file: {}",
                                             std::strerror(errno), path_));
    }
    if (::ftruncate(fd, static_cast<off_t>(size_)) != 0) {
        const int err = errno;
        ::close(fd);
        throw std::runtime_error(fmt::format(
            "Shared memory ftruncate failed: {} for file: {}", std::strerror(err), path_));
    }
    void* addr = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) {
        const int err = errno;
        ::close(fd);
        throw std::runtime_error(
            fmt::format("mmap failed: {} for file: {}", std::strerror(err), path_));
    }
    fd_ = fd;
    addr_ = addr;
}

Shm::Shm(Shm&& other) noexcept
    : path_(std::move(other.path_)), size_(other.size_), fd_(other.fd_), addr_(other.addr_) {
    other.path_.clear();
    other.size_ = 0;
    other.fd_ = -1;
    other.addr_ = nullptr;
}

Shm& Shm::operator=(Shm&& other) noexcept {
    if (this != &other) {
        destroy();
        path_ = std::move(other.path_);
        size_ = other.size_;
        fd_ = other.fd_;
        addr_ = other.addr_;
        other.path_.clear();
        other.size_ = 0;
        other.fd_ = -1;
        other.addr_ = nullptr;
    }
    return *this;
}

Shm::~Shm() { destroy(); }

void Shm::destroy() noexcept {
    if (!path_.empty()) {
        ::unlink(path_.c_str());
        path_.clear();
    }
    if (addr_ != nullptr) {
        ::munmap(addr_, size_);
        addr_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace shm
