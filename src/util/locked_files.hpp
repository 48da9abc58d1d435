// New files that hold a write on its way beside the file they will replace
// (a workflow file's new content, a downloaded update), and the sweep of
// those that killed writes left. A live write keeps its file locked (flock)
// until it is renamed or removed, and the lock goes with its process however
// that ends; so an unlocked file under the writer's name pattern is a
// leftover. The file is locked before it has its name, so that no sweep
// ever takes a live write's file between its creation and its lock.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "util/unique_fd.hpp"

namespace velloran {

struct LockedFile {
  UniqueFd fd;
  std::string name;  // in the folder it was made in
};

// Makes a new file, 0600 less the umask, opened with `access` (O_WRONLY or
// O_RDWR), in the open folder `dir` under the name `name_for` gives for a
// random number (another is tried where the name is taken). Where the file
// system cannot make a file without a name, it is made under its name and
// locked at once, and made again should a sweep have taken it meanwhile.
// The error is the errno.
std::expected<LockedFile, int> create_locked_file(int dir, const std::function<std::string(std::uint32_t)>& name_for,
                                                  int access);

// Removes from the open folder `dir` the leftovers that `is_leftover` names:
// regular files of this user that no live write holds. Anything else, and
// what cannot be removed, stays.
void remove_unlocked_files(int dir, const std::function<bool(std::string_view)>& is_leftover);

}  // namespace velloran
