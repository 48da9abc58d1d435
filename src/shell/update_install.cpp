#include "shell/update_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "util/os_error.hpp"

namespace velloran {
namespace {

constexpr std::string_view kInstallFailed = "Could not install the update into {}: {}";

}  // namespace

std::expected<void, std::string> install_package(const std::filesystem::path& executable, const std::string& bytes) {
  auto fail = [&](const std::string& cause) {
    return std::unexpected(fmt::format(fmt::runtime(kInstallFailed), executable.string(), cause));
  };
  if (executable.empty()) return fail("the executable's path is unknown");
  struct stat st {};
  const mode_t mode = ::stat(executable.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  std::string temp = (executable.parent_path() / ("." + executable.filename().string() + ".update-XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return fail(last_os_error_text());
  auto abandon = [&](std::string cause) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(cause);
  };
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(last_os_error_text());
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fchmod(fd, mode | S_IXUSR) != 0 || ::fsync(fd) != 0) return abandon(last_os_error_text());
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    return fail(last_os_error_text());
  }
  if (::rename(temp.c_str(), executable.c_str()) != 0) {
    const std::string cause = last_os_error_text();
    ::unlink(temp.c_str());
    return fail(cause);
  }
  // The rename itself is durable once the folder is.
  if (const int dir = ::open(executable.parent_path().c_str(), O_RDONLY | O_DIRECTORY); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace velloran
