// The system calls the Linux I2C backend makes, behind one thin seam: the i2c-dev device nodes
// (open, flock, ioctl, close) and the sysfs folder that lists the adapters. The system's own
// implementation passes each call straight through; tests put a fake kernel in its place.
//
// Every call answers like the system call it stands for, with the error folded into the result:
// a negative result is the negated errno value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pd {

class LinuxKernel {
 public:
  virtual ~LinuxKernel() = default;

  // The names in a folder (without "." and ".."): 0 or -errno.
  virtual int ListDirectory(const std::string& path, std::vector<std::string>& names) = 0;
  // The whole content of a (sysfs) file: 0 or -errno.
  virtual int ReadFile(const std::string& path, std::string& content) = 0;
  // readlink(2): the link's target, 0 or -errno.
  virtual int ReadLink(const std::string& path, std::string& target) = 0;

  // open(2): the file descriptor or -errno.
  virtual int Open(const std::string& path, int flags) = 0;
  // flock(2): 0 or -errno.
  virtual int Flock(int fd, int operation) = 0;
  // ioctl(2) with an integer or pointer argument: the call's result or -errno.
  virtual int Ioctl(int fd, unsigned long request, std::uintptr_t argument) = 0;
  // close(2): 0 or -errno.
  virtual int Close(int fd) = 0;
};

// The running system's kernel. It keeps no state.
LinuxKernel& SystemKernel();

}  // namespace pd
