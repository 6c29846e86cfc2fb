// A named shared-memory segment: one file under /dev/shm, sized and mapped whole.
#pragma once

#include <cstddef>
#include <string>

namespace shm {

// "/dev/shm/" followed by the name. The name must designate a single entry of that
// directory: after its leading slashes it is non-empty, holds no further slash and no
// NUL, and is neither "." nor "..". Anything else throws std::invalid_argument.
std::string path(const std::string& name);

// True when `name` passes the rule that `path` enforces.
bool is_valid_name(const std::string& name) noexcept;

// Owns the descriptor, the mapping and the directory entry of one segment file.
// Opening creates the file when absent and sets its length to `size` every time, so
// every opener of a name must agree on the size. Destroying removes the file name,
// whichever process does it; processes that still map the file keep sharing it.
class Shm {
public:
    Shm(std::string path, std::size_t size);
    Shm(Shm&& other) noexcept;
    Shm& operator=(Shm&& other) noexcept;
    Shm(const Shm&) = delete;
    Shm& operator=(const Shm&) = delete;
    ~Shm();

    void* get() const noexcept { return addr_; }
    std::size_t size() const noexcept { return size_; }
    std::string file_path() const { return path_; }
    // The open descriptor, for record locks that must die with this process.
    int descriptor() const noexcept { return fd_; }

    // Unlinks, unmaps and closes; idempotent, never throws.
    void destroy() noexcept;

private:
    std::string path_;
    std::size_t size_;
    int fd_;
    void* addr_;
};

}  // namespace shm
