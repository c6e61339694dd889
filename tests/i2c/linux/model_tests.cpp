// The flash tool through the i2c-dev backend, with the virtual PD controller behind the fake
// kernel, laid beside the same run on the simulated bus: same console text, same files, same
// transfers at the same bus times, same controller afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>

#include "flashtool/app/entry.h"
#include "flashtool/i2c/recording.h"
#include "flashtool/i2c/linux/linux_i2c.h"
#include "sim/sim.h"
#include "tests/i2c/linux/fake_kernel.h"
#include "tests/i2c/linux/model_bus.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_image.h"
#include "tests/support/tool_fixture.h"

namespace pd::test {
namespace {

constexpr const char* kAdapterName = "Synopsys DesignWare I2C adapter";

// Adapter i2c-1 of the fake kernel, running at 400 kHz, with the model at 0x40; an SMBus
// adapter after it.
struct KernelBench {
  explicit KernelBench(const sim::DeviceConfig& config) : model(config), platform(kernel) {
    kernel.AddAdapter(2, "SMBus I801 adapter at efa0").Functions = I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_BYTE_DATA;
    kernel.AddAdapter(1, kAdapterName).Bus = ModelOnBus(model, clock, 400000, 0x40, wire);
  }
  ToolRun Run(const std::vector<std::string>& args, const std::string& input = {}) {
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
  ToolRun Run(const std::vector<std::string>& args, const std::string& input = {}) {
    return RunTool(bus, clock, dir, args, input);
  }

  sim::VirtualClock clock;
  sim::SimBus bus;
  sim::PdController* model;
  TempDir dir;
};

void ExpectSameRun(const ToolRun& kernelRun, const ToolRun& simRun, const KernelBench& k, const SimBench& s) {
  EXPECT_EQ(kernelRun.ExitCode, simRun.ExitCode);
  EXPECT_TRUE(kernelRun.Out == simRun.Out) << "kernel:\n" << kernelRun.Out.substr(0, 2000);
  EXPECT_TRUE(kernelRun.Err == simRun.Err) << "kernel:\n" << kernelRun.Err.substr(0, 2000);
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
  const ToolRun kernelRun = k.Run(args, input);
  const ToolRun simRun = s.Run(args, input);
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
  const ToolRun run = k.Run(args, input);
  EXPECT_EQ(run.ExitCode, 0);
  EXPECT_EQ(run.Out,
            "  Type 'help' for a list of commands\n"
            "> Slave address was not acknowledged\n"
            "> Slave address was not acknowledged\n"
            "> ");
  EXPECT_EQ(k.wire, (std::vector<std::string>{"t=0 W 01 02  => SlaveAddressNotAcknowledged 0",
                                              "t=27 WR 03 / 2  => SlaveAddressNotAcknowledged 0 :"}));
}

// The controller runs an older firmware: the built-in image with version 0.02 and another body.
sim::DeviceConfig OlderFirmware() {
  sim::DeviceConfig config = sim::DefaultDeviceConfig();
  config.Image[0x4D] = '2';
  for (std::size_t i = 0x100; i < 0x3000; ++i) config.Image[i] ^= 0x5A;
  return config;
}

using Bytes = std::vector<std::uint8_t>;

TEST(LinuxBackendWithController, UpdateSkipsTheChipsetsSmbusAdapterBeforeIt) {
  KernelBench k(OlderFirmware());
  k.kernel.AddAdapter(0, "SMBus PIIX4 adapter port 0 at 0b00").Functions = I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_BYTE_DATA;
  k.dir.WriteFile("fw.bin", AsText(sim::BuiltInImage()));
  const ToolRun run = k.Run({"0x40", "1", "fw.bin", "W"});
  EXPECT_EQ(run.ExitCode, 0);
  EXPECT_EQ(run.Err, "Start Flash\n");
  EXPECT_EQ(k.dir.ReadFile("LogResult.txt"), "PASS\r\n");
  EXPECT_FALSE(k.wire.empty());
  EXPECT_EQ(k.kernel.OpenNodes(), 0u);
}

TEST(LinuxBackendWithController, FullUpdateMatchesTheSimulatedBusByteForByte) {
  const std::vector<std::uint8_t> image = sim::BuiltInImage();
  const std::vector<std::string> args{"0x40", "1", "fw.bin", "W"};
  KernelBench k(OlderFirmware());
  SimBench s(OlderFirmware());
  k.dir.WriteFile("fw.bin", AsText(image));
  s.dir.WriteFile("fw.bin", AsText(image));

  const ToolRun kernelRun = k.Run(args);
  const ToolRun simRun = s.Run(args);
  ExpectSameRun(kernelRun, simRun, k, s);
  EXPECT_EQ(k.dir.ReadFile("LogResult.txt"), s.dir.ReadFile("LogResult.txt"));

  EXPECT_EQ(kernelRun.ExitCode, 0);
  EXPECT_EQ(k.dir.ReadFile("LogResult.txt"), "PASS\r\n");
  // The controller holds the new image, signature included, and runs it.
  const std::vector<std::uint8_t>& flash = k.model.Flash();
  ASSERT_GE(flash.size(), image.size());
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  EXPECT_EQ(k.model.BootedVersion(), (std::array<std::uint8_t, 2>{0x00, 0x03}));

  // Every transfer was one I2C_RDWR call at 0x40: a write, a read, or a write joined to a read.
  const auto& calls = k.kernel.Transfers;
  ASSERT_GT(calls.size(), 1000u);
  for (const auto& call : calls) {
    ASSERT_TRUE(call.size() == 1 || (call.size() == 2 && call[0].Flags == 0 && call[1].Flags == I2C_M_RD));
    for (const LoggedMessage& m : call) ASSERT_EQ(m.Address, 0x40);
  }
  using Call = std::vector<LoggedMessage>;
  // TCPC exit (after the dummy byte), identification, flash mode.
  EXPECT_EQ(calls[0], (Call{{0x40, 0, {0x00, 0xFE, 0x5A, 0xA5}}}));
  EXPECT_EQ(calls[1], (Call{{0x40, 0, {0xFE, 0x5A, 0xA5}}}));
  EXPECT_EQ(calls[2], (Call{{0x40, 0, {0xFF, 0xC0}}, {0x40, I2C_M_RD, {0x6D, 0x27, 0x00, 0x00}}}));
  EXPECT_EQ(calls[3], (Call{{0x40, 0, {0xFF, 0xF8, 0xA5, 0x5A}}}));
  // The first data chunk of page 0 went out whole: prefix FF F7 and 128 image bytes, the
  // signature field (16 bytes at 0x40) still blank.
  Bytes firstChunk{0xFF, 0xF7};
  firstChunk.insert(firstChunk.end(), image.begin(), image.begin() + 128);
  std::fill(firstChunk.begin() + 2 + 0x40, firstChunk.begin() + 2 + 0x50, 0xFF);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), Call{{0x40, 0, firstChunk}}), 1);
  // The signature last of all the programming, then out of flash mode and the reset.
  const Call signature{{0x40, 0, {0xFF, 0xF7, 0x4B, 0x56, 0x4F, 0x34, 0x34, 0x37, 0x30, 0x2D, 0x50, 0x44, 0x00, 0x03,
                                  0x30, 0x2E, 0x30, 0x33}}};
  const auto signatureAt = std::find(calls.begin(), calls.end(), signature);
  ASSERT_NE(signatureAt, calls.end());
  EXPECT_EQ(calls.end() - signatureAt, 8);
  EXPECT_EQ(calls[calls.size() - 4], (Call{{0x40, 0, {0xFF, 0xF8, 0x00, 0x00}}}));
  EXPECT_EQ(calls[calls.size() - 3], (Call{{0x40, 0, {0xFF, 0xD3}}, {0x40, I2C_M_RD, {0x00}}}));
  EXPECT_EQ(calls[calls.size() - 2], (Call{{0x40, 0, {0xFF, 0xD3, 0x10}}}));
  EXPECT_EQ(calls[calls.size() - 1], (Call{{0x40, 0, {0xFF, 0xD1, 0x01}}}));
}

TEST(LinuxBackendWithController, ReadBackMatchesTheSimulatedBusAndTheFlash) {
  const std::vector<std::string> args{"0x40", "1", "back.bin", "5", "L"};
  KernelBench k(OlderFirmware());
  SimBench s(OlderFirmware());
  const ToolRun kernelRun = k.Run(args);
  const ToolRun simRun = s.Run(args);
  ExpectSameRun(kernelRun, simRun, k, s);

  EXPECT_EQ(kernelRun.ExitCode, 0);
  const std::string back = k.dir.ReadFile("back.bin");
  EXPECT_TRUE(back == s.dir.ReadFile("back.bin"));
  ASSERT_EQ(back.size(), 5u * 1024u);
  EXPECT_TRUE(back == std::string(k.model.Flash().begin(), k.model.Flash().begin() + 5 * 1024));
}

// A full update recorded through the i2c-dev backend replays on the simulated bus: the same run,
// and the replay's transcript is the recording's.
TEST(LinuxBackendWithController, RecordedUpdateReplaysOnTheSimulatedBus) {
  const std::vector<std::uint8_t> image = sim::BuiltInImage();
  const std::vector<std::string> args{"0x40", "1", "fw.bin", "W"};
  KernelBench k(OlderFirmware());
  k.dir.WriteFile("fw.bin", AsText(image));
  std::vector<std::string> commandLine{"KVOZEROvu"};
  commandLine.insert(commandLine.end(), args.begin(), args.end());
  std::unique_ptr<I2cPlatform> recording = RunRecording().Wrap(std::make_unique<LinuxI2cPlatform>(k.kernel), k.clock,
                                                               WorkingFolder(k.dir.path()), "rec.log", commandLine);
  const ToolRun recorded = RunTool(*recording, k.clock, k.dir, args);
  recording.reset();
  EXPECT_EQ(k.dir.ReadFile("LogResult.txt"), "PASS\r\n");
  const std::string text = k.dir.ReadFile("rec.log");
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "# run: KVOZEROvu 0x40 1 fw.bin W | controller: /dev/i2c-1 | address: 0x40 | speed: 400 kHz");

  sim::VirtualClock clock;
  sim::SimBus bus(clock);
  bus.AddController(kAdapterName, "/dev/i2c-1");
  bus.AddReplayDevice(kAdapterName, 0x40, std::make_shared<const sim::Recording>(sim::ParseRecording(text, "rec.log")));
  TempDir dir;
  dir.WriteFile("fw.bin", AsText(image));
  const ToolRun replayed = RunTool(bus, clock, dir, args);
  EXPECT_EQ(replayed.ExitCode, recorded.ExitCode);
  EXPECT_TRUE(replayed.Out == recorded.Out) << replayed.Out.substr(0, 2000);
  EXPECT_EQ(replayed.Err, recorded.Err);
  EXPECT_EQ(dir.ReadFile("LogResult.txt"), "PASS\r\n");
  std::string transcript;
  for (const std::string& line : bus.Transcript()) transcript += line + "\n";
  EXPECT_TRUE(transcript == text.substr(text.find('\n') + 1));
  EXPECT_GT(bus.Transcript().size(), 1000u);
}

}  // namespace
}  // namespace pd::test
