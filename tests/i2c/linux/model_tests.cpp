// The flash tool through the i2c-dev backend, with the virtual PD controller behind the fake
// kernel, laid beside the same run on the simulated bus: same console text, same files, same
// transfers at the same bus times, same controller afterwards.
#include <gtest/gtest.h>

#include <memory>

#include "flashtool/app/entry.h"
#include "flashtool/i2c/linux/linux_i2c.h"
#include "sim/sim.h"
#include "tests/i2c/linux/fake_kernel.h"
#include "tests/i2c/linux/model_bus.h"
#include "tests/support/temp_dir.h"

namespace pd::test {
namespace {

constexpr const char* kAdapterName = "Synopsys DesignWare I2C adapter";

struct Outcome {
  int ExitCode = -1;
  std::string Out;
  std::string Err;
};

Outcome RunTool(I2cPlatform& platform, Clock& clock, const TempDir& dir, const std::vector<std::string>& args,
                const std::string& input) {
  CapturingConsole console(input);
  Environment env{console, clock, platform, WorkingFolder(dir.path())};
  std::vector<std::string> all{"KVOZEROvu"};
  all.insert(all.end(), args.begin(), args.end());
  Outcome o;
  o.ExitCode = ToolMain(all, env);
  o.Out = console.out;
  o.Err = console.err;
  return o;
}

// Adapter i2c-1 of the fake kernel, running at 400 kHz, with the model at 0x40.
struct KernelBench {
  explicit KernelBench(const sim::DeviceConfig& config) : model(config), platform(kernel) {
    kernel.AddAdapter(0, "SMBus I801 adapter at efa0").Functions = I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_BYTE_DATA;
    kernel.AddAdapter(1, kAdapterName).Bus = ModelOnBus(model, clock, 400000, 0x40, wire);
  }
  Outcome Run(const std::vector<std::string>& args, const std::string& input = {}) {
    return RunTool(platform, clock, dir, args, input);
  }

  sim::VirtualClock clock;
  sim::PdController model;
  std::vector<std::string> wire;
  FakeKernel kernel;
  LinuxI2cPlatform platform;
  TempDir dir;
};

// The simulated bus with one controller of the same name and id, the model at 0x40.
struct SimBench {
  explicit SimBench(const sim::DeviceConfig& config) : bus(clock) {
    bus.AddController(kAdapterName, "/dev/i2c-1");
    model = &bus.AddDevice(kAdapterName, 0x40, config);
  }
  Outcome Run(const std::vector<std::string>& args, const std::string& input = {}) {
    return RunTool(bus, clock, dir, args, input);
  }

  sim::VirtualClock clock;
  sim::SimBus bus;
  sim::PdController* model;
  TempDir dir;
};

void ExpectSameRun(const Outcome& kernelRun, const Outcome& simRun, const KernelBench& k, const SimBench& s) {
  EXPECT_EQ(kernelRun.ExitCode, simRun.ExitCode);
  EXPECT_EQ(kernelRun.Out, simRun.Out);
  EXPECT_EQ(kernelRun.Err, simRun.Err);
  ASSERT_EQ(k.wire.size(), s.bus.Transcript().size());
  for (std::size_t i = 0; i < k.wire.size(); ++i) ASSERT_EQ(k.wire[i], s.bus.Transcript()[i]) << "transfer " << i;
  EXPECT_EQ(k.model.SaveState(), s.model->SaveState());
  EXPECT_EQ(k.kernel.OpenNodes(), 0u);
}

TEST(LinuxBackendWithController, ShellSessionMatchesTheSimulatedBus) {
  const std::vector<std::string> args{"0x40", kAdapterName, "a", "b", "c", "d"};
  const std::string input =
      "writeread { ff c0 } 4\n"
      "writeread { b6 } 2\n"
      "write { fe 5a a5 }\n"
      "read 2\n"
      "info\n"
      "quit\n";
  KernelBench k(sim::DefaultDeviceConfig());
  SimBench s(sim::DefaultDeviceConfig());
  const Outcome kernelRun = k.Run(args, input);
  const Outcome simRun = s.Run(args, input);
  ExpectSameRun(kernelRun, simRun, k, s);

  // The chip id and the firmware version 0.03 came back through the kernel.
  EXPECT_NE(kernelRun.Out.find(">  6d 27 0 0\n"), std::string::npos) << kernelRun.Out;
  EXPECT_NE(kernelRun.Out.find(">  0 3\n"), std::string::npos) << kernelRun.Out;
  EXPECT_NE(kernelRun.Out.find("       DeviceId: /dev/i2c-1\n"), std::string::npos) << kernelRun.Out;
  EXPECT_TRUE(k.model.TcpcExited());
  // On the wire: write FF C0, repeated start, read 4, as one call; the write alone; the read alone.
  ASSERT_EQ(k.kernel.Transfers.size(), 4u);
  EXPECT_EQ(k.kernel.Transfers[0], (std::vector<LoggedMessage>{{0x40, 0, {0xFF, 0xC0}},
                                                               {0x40, I2C_M_RD, {0x6D, 0x27, 0x00, 0x00}}}));
  EXPECT_EQ(k.kernel.Transfers[2], (std::vector<LoggedMessage>{{0x40, 0, {0xFE, 0x5A, 0xA5}}}));
  EXPECT_EQ(k.kernel.Transfers[3].size(), 1u);
  EXPECT_EQ(k.kernel.Transfers[3][0].Flags, I2C_M_RD);
}

TEST(LinuxBackendWithController, AbsentSlaveIsNotAcknowledgedInTheShell) {
  const std::vector<std::string> args{"0x41", "i2c-1", "a", "b", "c", "d"};
  const std::string input = "write { 01 02 }\nwriteread { 03 } 2\nquit\n";
  KernelBench k(sim::DefaultDeviceConfig());
  const Outcome run = k.Run(args, input);
  EXPECT_EQ(run.ExitCode, 0);
  EXPECT_EQ(run.Out,
            "  Type 'help' for a list of commands\n"
            "> Slave address was not acknowledged\n"
            "> Slave address was not acknowledged\n"
            "> ");
  EXPECT_EQ(k.wire, (std::vector<std::string>{"t=0 W 01 02  => SlaveAddressNotAcknowledged 0",
                                              "t=27 WR 03 / 2  => SlaveAddressNotAcknowledged 0 :"}));
}

}  // namespace
}  // namespace pd::test
