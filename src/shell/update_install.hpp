// Installing a verified update. On Linux the package is the executable
// itself (on Windows it is an installer, run quietly). It arrives in a
// private file beside the running executable, ".NAME.update-XXXXXX" (0600),
// so that memory stays bounded however large it is, and is checked there;
// installing renames it over the executable, so the next start (a restart)
// runs the new version and a failure leaves the old one in place.
//
// While an UpdateFile holds its file, the file is locked, from before it has
// its name (locked_files.hpp): a process killed part-way leaves it unlocked,
// and `remove_update_leftovers` (at start and before each download) removes
// such files of ours, while those that another running copy of the
// application holds stay, also one it has only just made.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/unique_fd.hpp"

namespace velloran {

class UpdateFile {
 public:
  // The errors of this class are the updater's message, naming the
  // executable and the cause.
  static std::expected<UpdateFile, std::string> create(const std::filesystem::path& executable);

  UpdateFile(UpdateFile&& other) noexcept;
  UpdateFile& operator=(UpdateFile&&) = delete;
  UpdateFile(const UpdateFile&) = delete;
  UpdateFile& operator=(const UpdateFile&) = delete;
  // Removes the file unless it was installed.
  ~UpdateFile();

  int fd() const { return fd_.get(); }
  std::expected<void, std::string> append(std::string_view bytes);
  // Makes what was written durable; once, when it has all arrived.
  std::expected<void, std::string> finish();
  // Puts the file in the executable's place, with the executable's mode.
  std::expected<void, std::string> install();

 private:
  UpdateFile(std::filesystem::path executable, std::filesystem::path path, UniqueFd fd);
  std::unexpected<std::string> fail(std::string_view cause) const;

  std::filesystem::path executable_;
  std::filesystem::path path_;  // empty once installed (or moved from)
  UniqueFd fd_;
};

// Removes the update files beside `executable` that an update of ours left
// when its process ended part-way: files of this user, named as above, that
// no process holds. Anything else stays.
void remove_update_leftovers(const std::filesystem::path& executable);

}  // namespace velloran
