#include "flashtool/i2c/linux/kernel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace pd {
namespace {

class SystemCalls final : public LinuxKernel {
 public:
  int ListDirectory(const std::string& path, std::vector<std::string>& names) override {
    names.clear();
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return -errno;
    // readdir returns null both at the end and on failure; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
      errno = 0;
    }
    // Saved first because closedir may overwrite errno. After a failure, names keeps the entries
    // read so far.
    const int error = errno;
    closedir(dir);
    return -error;
  }

  int ReadFile(const std::string& path, std::string& content) override {
    content.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    char buffer[4096];
    int result = 0;
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) {
        content.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        // Only a zero count ends the file; a short read just loops again.
        break;
      } else if (errno != EINTR) {
        result = -errno;
        break;
      }
    }
    close(fd);
    return result;
  }

  int ReadLink(const std::string& path, std::string& target) override {
    char buffer[4096];
    const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
    if (n < 0) return -errno;
    if (static_cast<std::size_t>(n) == sizeof buffer) return -ENAMETOOLONG;
    target.assign(buffer, static_cast<std::size_t>(n));
    return 0;
  }

  int Open(const std::string& path, int flags) override {
    const int fd = open(path.c_str(), flags);
    return fd < 0 ? -errno : fd;
  }

  int Flock(int fd, int operation) override { return flock(fd, operation) < 0 ? -errno : 0; }

  int Ioctl(int fd, unsigned long request, std::uintptr_t argument) override {
    const int result = ioctl(fd, request, argument);
    // Non-negative results pass unchanged, since I2C_RDWR returns its message count there.
    return result < 0 ? -errno : result;
  }

  int Close(int fd) override { return close(fd) < 0 ? -errno : 0; }
};

}  // namespace

LinuxKernel& SystemKernel() {
  // Built on the first call and shared by every caller.
  static SystemCalls kernel;
  return kernel;
}

}  // namespace pd
