// Inspecting and cleaning up the segment directory without opening any segment. Names
// follow the same rule as the segments themselves, so whatever a segment class accepts
// is what these take and return. File-system failures are answers, never exceptions
// (shm_list may throw std::bad_alloc). Any thread or process may call them; every
// answer can be stale the moment it returns, since other processes change the directory.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "shm/shm.hpp"

namespace velmora {

inline bool shm_exists(const std::string& name) {
    if (!shm::is_valid_name(name)) return false;
    struct stat st;
    return ::stat(shm::path(name).c_str(), &st) == 0;
}

inline bool shm_remove(const std::string& name) {
    if (!shm::is_valid_name(name)) return false;
    return ::unlink(shm::path(name).c_str()) == 0;
}

// Entry names in the order the directory delivers them. A directory that cannot be
// opened lists as empty; a read error ends the walk with what was read so far.
inline std::vector<std::string> shm_list(const std::string& prefix = "",
                                         const char* directory = "/dev/shm") {
    std::vector<std::string> names;
    DIR* dir = ::opendir(directory);
    if (dir == nullptr) return names;
    try {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            if (!name.starts_with(prefix)) continue;
            names.emplace_back(name);
        }
    } catch (...) {
        ::closedir(dir);
        throw;
    }
    ::closedir(dir);
    return names;
}

}  // namespace velmora
