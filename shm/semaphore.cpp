#include "shm/semaphore.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace shm {

namespace {

constexpr mode_t kMode = 0644;

sem_t* create_exclusive(const std::string& name, int value) {
    return ::sem_open(name.c_str(), O_CREAT | O_EXCL, kMode, static_cast<unsigned>(value));
}

[[noreturn]] void throw_open_failure(const char* what, int err, const std::string& name) {
    throw std::runtime_error(fmt::format("{}: {} for semaphore: {}", what, std::strerror(err), name));
}

}  // namespace

void handle_errorno(int code, const std::string& what) {
    if (code == 0) return;
    throw std::runtime_error(fmt::format("{} failed: {}", what, std::strerror(code)));
}

Semaphore::Semaphore(const std::string& name, int value) : Semaphore(name, value, value) {}

Semaphore::Semaphore(const std::string& name, int value, int max_value) : name_(name) {
    if (value > max_value) {
        throw std::invalid_argument(fmt::format(
            "semaphore {}: initial value {} above the accepted maximum {}", name_, value,
            max_value));
    }
    sem_t* handle = create_exclusive(name_, value);
    if (handle == SEM_FAILED) {
        if (errno != EEXIST) throw_open_failure("sem_open failed", errno, name_);
        handle = ::sem_open(name_.c_str(), O_RDWR, kMode, static_cast<unsigned>(value));
        if (handle == SEM_FAILED) throw_open_failure("sem_open failed", errno, name_);
    }

    int count = 0;
    if (::sem_getvalue(handle, &count) == -1) {
        const int err = errno;
        ::sem_close(handle);
        throw_open_failure("sem_getvalue failed", err, name_);
    }

    if (count < 0 || count > max_value) {
        fmt::print(stderr, "warning: resetting semaphore '{}' due to unexpected value {}\n",
                   name_, count);
        ::sem_close(handle);
        ::sem_unlink(name_.c_str());
        handle = create_exclusive(name_, value);
        if (handle == SEM_FAILED) throw_open_failure("sem_open failed during reset", errno, name_);
    }
    handle_ = handle;
}

Semaphore::Semaphore(Semaphore&& other) noexcept
    : name_(std::move(other.name_)), handle_(std::exchange(other.handle_, nullptr)) {
    other.name_.clear();
}

Semaphore& Semaphore::operator=(Semaphore&& other) noexcept {
    if (this != &other) {
        // destroy() has released the name and handle even when its post failed.
        try {
            destroy();
        } catch (...) {
        }
        name_ = std::move(other.name_);
        other.name_.clear();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

Semaphore::~Semaphore() {
    try {
        destroy();
    } catch (...) {
    }
}

void Semaphore::wait() {
    // A moved-from or destroyed object holds no semaphore to wait on.
    if (handle_ == nullptr) handle_errorno(EINVAL, "sem_wait");
    if (::sem_wait(handle_) != 0) handle_errorno(errno, "sem_wait");
}

void Semaphore::wait_interruptible(InterruptCheck check) {
    if (handle_ == nullptr) handle_errorno(EINVAL, "sem_wait");
    while (::sem_wait(handle_) != 0) {
        const int err = errno;
        if (err != EINTR || check == nullptr) handle_errorno(err, "sem_wait");
        check();
    }
}

void Semaphore::post() {
    if (handle_ == nullptr) handle_errorno(EINVAL, "sem_post");
    if (::sem_post(handle_) != 0) handle_errorno(errno, "sem_post");
}

void Semaphore::destroy() {
    if (handle_ == nullptr) return;
    sem_t* handle = handle_;
    try {
        post();
    } catch (...) {
        ::sem_unlink(name_.c_str());
        ::sem_close(handle);
        handle_ = nullptr;
        throw;
    }
    ::sem_unlink(name_.c_str());
    ::sem_close(handle);
    handle_ = nullptr;
}

Guard::Guard(Semaphore& semaphore) : semaphore_(&semaphore) {
    semaphore_->wait();
    locked_ = true;
}

Guard::~Guard() {
    try {
        unlockIfNeeded();
    } catch (...) {
    }
}

void Guard::unlockIfNeeded() {
    if (!locked_) return;
    semaphore_->post();
    locked_ = false;
}

}  // namespace shm
