// The running system's side of the i2c-dev seam, on ordinary files, and the native flash tool
// on this machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "flashtool/i2c/linux/kernel.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace pd::test {
namespace {

TEST(SystemKernel, ReadsFoldersAndFiles) {
  LinuxKernel& kernel = SystemKernel();
  TempDir dir;
  dir.WriteFile("name", "Synopsys DesignWare I2C adapter\n");
  std::filesystem::create_directory(dir / "i2c-0");

  std::vector<std::string> names{"stale"};
  ASSERT_EQ(kernel.ListDirectory(dir.path().string(), names), 0);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"i2c-0", "name"}));
  EXPECT_EQ(kernel.ListDirectory((dir / "missing").string(), names), -ENOENT);

  std::string content;
  ASSERT_EQ(kernel.ReadFile((dir / "name").string(), content), 0);
  EXPECT_EQ(content, "Synopsys DesignWare I2C adapter\n");
  EXPECT_EQ(kernel.ReadFile((dir / "missing").string(), content), -ENOENT);
}

// The lock that keeps a second flash tool out: two opens of one node exclude each other even
// within one process, and closing lets go.
TEST(SystemKernel, ExclusiveLockRefusesASecondOpenUntilTheFirstCloses) {
  LinuxKernel& kernel = SystemKernel();
  TempDir dir;
  dir.WriteFile("node", "");
  const std::string node = (dir / "node").string();

  const int first = kernel.Open(node, O_RDWR | O_CLOEXEC);
  const int second = kernel.Open(node, O_RDWR | O_CLOEXEC);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_EQ(kernel.Flock(first, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(kernel.Flock(second, LOCK_EX | LOCK_NB), -EWOULDBLOCK);
  EXPECT_EQ(kernel.Close(first), 0);
  EXPECT_EQ(kernel.Flock(second, LOCK_EX | LOCK_NB), 0);

  // A file that is no i2c-dev node answers the adapter question with ENOTTY.
  unsigned long functions = 0;
  EXPECT_EQ(kernel.Ioctl(second, I2C_FUNCS, reinterpret_cast<std::uintptr_t>(&functions)), -ENOTTY);
  EXPECT_EQ(kernel.Close(second), 0);
  EXPECT_EQ(kernel.Close(second), -EBADF);
  EXPECT_EQ(kernel.Open((dir / "missing").string(), O_RDWR), -ENOENT);
}

bool MachineHasI2cAdapters() {
  std::error_code error;
  return std::filesystem::exists("/sys/class/i2c-dev", error) &&
         !std::filesystem::is_empty("/sys/class/i2c-dev", error);
}

TEST(NativeFlashTool, WithoutAdaptersListsNoneAndCannotUpdate) {
  if (MachineHasI2cAdapters()) GTEST_SKIP() << "this machine has I2C adapters";
  TempDir dir;
  const ProcessResult list = RunProcess(PD_TOOL_EXE, {"-list"}, dir.path());
  EXPECT_EQ(list.ExitCode, 0);
  EXPECT_EQ(list.Out, "There are no I2C controllers on this system.\n");
  EXPECT_EQ(list.Err, "");

  dir.WriteFile("fw.bin", std::string(2048, '\x5A'));
  const ProcessResult update = RunProcess(PD_TOOL_EXE, {"0x40", "1", "fw.bin", "W"}, dir.path());
  EXPECT_EQ(update.ExitCode, 1);
  const std::string tail = "Error: I2C controller not found\n";
  ASSERT_GE(update.Err.size(), tail.size());
  EXPECT_EQ(update.Err.substr(update.Err.size() - tail.size()), tail);
}

}  // namespace
}  // namespace pd::test
