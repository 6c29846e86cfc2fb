#include "shm/semaphore.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "shm/shm.hpp"

namespace shm {

namespace {

constexpr mode_t kMode = 0644;

sem_t* create_exclusive(const std::string& name, int value) {
    return ::sem_open(name.c_str(), O_CREAT | O_EXCL, kMode, static_cast<unsigned>(value));
}

// Where the C library keeps the semaphore `name`: "sem." and the name without its
// leading slashes, in /dev/shm.
std::string entry_path(std::string_view name) {
    const auto first = name.find_first_not_of('/');
    return fmt::format("/dev/shm/sem.{}",
                       first == std::string_view::npos ? std::string_view{} : name.substr(first));
}

// Why the existing entry of `name` cannot be a semaphore, or empty when it may be one.
// The C library maps whatever file it finds without checking it: an empty file makes
// the first access to the count die of SIGBUS, a short one holds no count at all. Its
// own semaphores appear complete (written aside, then linked into place), so a short
// or special entry was left by something else. An entry that is already gone is left
// for sem_open to report. The owner of an entry can still shrink it after this look;
// the sticky directory keeps everyone else from swapping it.
std::string implausible_entry(const std::string& name) {
    const std::string path = entry_path(name);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return {};
    if (!S_ISREG(st.st_mode)) return fmt::format("{} is not a regular file", path);
    if (static_cast<std::size_t>(st.st_size) < sizeof(sem_t)) {
        return fmt::format("{} holds {} bytes, a semaphore takes {}", path, st.st_size,
                           sizeof(sem_t));
    }
    return {};
}

void refuse_untrusted_entry(const std::string& name) {
    const std::string path = entry_path(name);
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) check_owner(st, path);
}

[[noreturn]] void throw_open_failure(const char* what, int err, const std::string& name) {
    throw std::runtime_error(
        fmt::format("{}: {} for semaphore: {}", what, std::strerror(err), name));
}

}  // namespace

void handle_errorno(int code, const std::string& what) {
    if (code == 0) return;
    throw std::runtime_error(fmt::format("{} failed: {}", what, std::strerror(code)));
}

Semaphore::Semaphore(const std::string& name, int value) : Semaphore(name, value, value) {}

Semaphore::Semaphore(const std::string& name, int value, int max_value) : name_(name) {
    // The C library stops at a NUL, so the rest of the name would silently be dropped
    // and another semaphore opened.
    if (name_.find('\0') != std::string::npos) {
        throw std::invalid_argument(
            fmt::format("invalid semaphore name '{}': contains a NUL",
                        std::string_view(name_.data(), std::strlen(name_.c_str()))));
    }
    if (value > max_value) {
        throw std::invalid_argument(
            fmt::format("semaphore {}: initial value {} above the accepted maximum {}", name_,
                        value, max_value));
    }
    sem_t* handle = create_exclusive(name_, value);
    if (handle == SEM_FAILED) {
        if (errno != EEXIST) throw_open_failure("sem_open failed", errno, name_);
        // Another user's semaphore could be posted by that user at will (a frame
        // announced that nobody stored), so only trusted owners' entries are adopted.
        // Checked before anything else looks at the entry or replaces it; the sticky
        // directory keeps anyone but its owner from swapping it afterwards.
        refuse_untrusted_entry(name_);
        // An entry that cannot hold a semaphore is stale state like an implausible
        // count and is replaced the same way. Unlinking a planted link removes the link,
        // never its target; an entry we may not remove makes the re-creation fail.
        if (const std::string reason = implausible_entry(name_); !reason.empty()) {
            fmt::print(stderr, "warning: resetting semaphore '{}' due to unexpected entry: {}\n",
                       name_, reason);
            handle_ = recreate(value);
            return;
        }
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
        fmt::print(stderr, "warning: resetting semaphore '{}' due to unexpected value {}\n", name_,
                   count);
        ::sem_close(handle);
        handle = recreate(value);
    }
    handle_ = handle;
}

sem_t* Semaphore::recreate(int value) {
    ::sem_unlink(name_.c_str());
    sem_t* handle = create_exclusive(name_, value);
    if (handle == SEM_FAILED) throw_open_failure("sem_open failed during reset", errno, name_);
    return handle;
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

bool Semaphore::try_wait() {
    if (handle_ == nullptr) handle_errorno(EINVAL, "sem_trywait");
    while (::sem_trywait(handle_) != 0) {
        if (errno == EAGAIN) return false;
        if (errno != EINTR) handle_errorno(errno, "sem_trywait");
    }
    return true;
}

Semaphore::Waited Semaphore::wait_until(const timespec& deadline) {
    if (handle_ == nullptr) handle_errorno(EINVAL, "sem_clockwait");
    if (::sem_clockwait(handle_, CLOCK_MONOTONIC, &deadline) == 0) return Waited::taken;
    if (errno == ETIMEDOUT) return Waited::timed_out;
    if (errno == EINTR) return Waited::interrupted;
    handle_errorno(errno, "sem_clockwait");
    return Waited::interrupted;  // not reached: handle_errorno threw
}

int Semaphore::value() const {
    if (handle_ == nullptr) handle_errorno(EINVAL, "sem_getvalue");
    int count = 0;
    if (::sem_getvalue(handle_, &count) != 0) handle_errorno(errno, "sem_getvalue");
    return count;
}

void Semaphore::close() noexcept {
    if (handle_ == nullptr) return;
    ::sem_close(handle_);
    handle_ = nullptr;
}

void Semaphore::unlink(const std::string& name) noexcept { ::sem_unlink(name.c_str()); }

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
