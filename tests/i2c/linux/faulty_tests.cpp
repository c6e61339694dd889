// The fault layer in front of the i2c-dev backend, the model behind the fake kernel: what each
// fault hands back, what of the transfer still reaches the kernel, and how long it holds the bus.
#include <gtest/gtest.h>

#include <memory>

#include "flashtool/i2c/connection.h"
#include "flashtool/i2c/linux/linux_i2c.h"
#include "sim/sim.h"
#include "tests/i2c/linux/fake_kernel.h"
#include "tests/i2c/linux/model_bus.h"

namespace pd::test {
namespace {

using sim::Fault;
using sim::FaultKind;
using sim::FaultWhen;
using Call = std::vector<LoggedMessage>;

// The model at 0x40 behind adapter i2c-1 at 400 kHz (2.5 us a clock period), opened in fast mode
// with the faults in front of the backend's device.
struct FaultyKernelBench {
  explicit FaultyKernelBench(const std::vector<Fault>& faults)
      : model(sim::DefaultDeviceConfig()), platform(kernel), transferFaults(std::make_shared<sim::TransferFaults>(faults)) {
    kernel.AddAdapter(1, "Synopsys DesignWare I2C adapter").Bus = ModelOnBus(model, clock, 400000, 0x40, nullptr);
    sim::FaultWiring wiring;
    wiring.Powered = [this] { return model.Powered(); };
    wiring.CutPower = [this] { model.PowerOff(); };
    wiring.PassBusTime = [this](std::uint64_t ns) { clock.PassBusTime(ns); };
    device = std::make_unique<sim::FaultyDevice>(OpenDevice(platform, 0x40, true), transferFaults, std::move(wiring));
  }

  sim::VirtualClock clock;
  sim::PdController model;
  FakeKernel kernel;
  LinuxI2cPlatform platform;
  std::shared_ptr<sim::TransferFaults> transferFaults;
  std::unique_ptr<I2cDevice> device;
};

TEST(FaultyLinuxDevice, EachFaultOnTheChipIdReadAsTheBusWouldGiveIt) {
  struct Case {
    const char* name;
    Fault fault;
    I2cTransferStatus status;
    std::uint32_t moved;
    std::vector<std::uint8_t> in;  // the read buffer afterwards, filled with AA before
    std::vector<Call> calls;       // what reached the kernel
    std::uint64_t busNs;
  };
  const Call whole{{0x40, 0, {0xFF, 0xC0}}, {0x40, I2C_M_RD, {0x6D, 0x27, 0x00, 0x00}}};
  const std::vector<Case> cases = {
      {"none", Fault::OnTransfer(FaultKind::Nack, FaultWhen::At, 2), I2cTransferStatus::FullTransfer, 6,
       {0x6D, 0x27, 0x00, 0x00}, {whole}, 75 * 2500},
      {"nack", Fault::OnTransfer(FaultKind::Nack, FaultWhen::At, 1), I2cTransferStatus::SlaveAddressNotAcknowledged, 0,
       {0xAA, 0xAA, 0xAA, 0xAA}, {}, 11 * 2500},
      {"stretch", Fault::OnTransfer(FaultKind::Stretch, FaultWhen::Always), I2cTransferStatus::ClockStretchTimeout, 0,
       {0xAA, 0xAA, 0xAA, 0xAA}, {}, 11 * 2500 + 10'000'000},
      {"unknown", Fault::OnTransfer(FaultKind::Unknown, FaultWhen::From, 1), I2cTransferStatus::UnknownError, 0,
       {0xAA, 0xAA, 0xAA, 0xAA}, {}, 11 * 2500},
      // The second written byte is not acknowledged: the kernel sees a write of the first alone.
      {"partial 1", Fault::PartialAfter(1, FaultWhen::At, 1), I2cTransferStatus::PartialTransfer, 1,
       {0xAA, 0xAA, 0xAA, 0xAA}, {{{0x40, 0, {0xFF}}}}, 29 * 2500},
      // The read ends after its first byte: the call went whole, one byte is handed back, and
      // the bus was held as long as the kernel's call took.
      {"partial 3", Fault::PartialAfter(3, FaultWhen::At, 1), I2cTransferStatus::PartialTransfer, 3,
       {0x6D, 0xAA, 0xAA, 0xAA}, {whole}, 75 * 2500},
      {"partial 6", Fault::PartialAfter(6, FaultWhen::At, 1), I2cTransferStatus::FullTransfer, 6,
       {0x6D, 0x27, 0x00, 0x00}, {whole}, 75 * 2500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyKernelBench bench({c.fault});
    std::vector<std::uint8_t> in(4, 0xAA);
    const std::uint8_t out[] = {0xFF, 0xC0};
    const I2cTransferResult result = bench.device->WriteReadPartial(out, in);
    EXPECT_EQ(result.Status, c.status);
    EXPECT_EQ(result.BytesTransferred, c.moved);
    EXPECT_EQ(in, c.in);
    EXPECT_EQ(bench.kernel.Transfers, c.calls);
    EXPECT_EQ(bench.clock.NowNanoseconds(), c.busNs);
    EXPECT_EQ(bench.transferFaults->Transfers(), 1u);
  }
}

TEST(FaultyLinuxDevice, AThrowNeverReachesTheKernelAndAPowerLossLeavesTheControllerUnanswering) {
  FaultyKernelBench bench({Fault::OnTransfer(FaultKind::Throw, FaultWhen::At, 1), Fault::PowerLossAt(3)});
  const std::uint8_t exit[] = {0xFE, 0x5A, 0xA5};
  try {
    bench.device->WritePartial(exit);
    ADD_FAILURE() << "no platform failure";
  } catch (const PlatformException& e) {
    EXPECT_EQ(static_cast<std::uint32_t>(e.code()), 0x8007045Du);
  }
  EXPECT_TRUE(bench.kernel.Transfers.empty());
  EXPECT_EQ(bench.clock.NowNanoseconds(), 0u);

  EXPECT_EQ(bench.device->WritePartial(exit).Status, I2cTransferStatus::FullTransfer);
  EXPECT_TRUE(bench.model.TcpcExited());
  const std::string before = bench.model.SaveState();
  // From the third transfer the controller has no power: not acknowledged, nothing reaches it.
  const std::uint8_t enter[] = {0xFF, 0xF8, 0xA5, 0x5A};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(bench.device->WritePartial(enter).Status, I2cTransferStatus::SlaveAddressNotAcknowledged);
  }
  EXPECT_FALSE(bench.model.Powered());
  EXPECT_FALSE(bench.model.InFlashMode());
  EXPECT_EQ(bench.kernel.Transfers.size(), 1u);
  EXPECT_EQ(bench.transferFaults->Transfers(), 4u);
  // The flash stays as it was at the cut.
  sim::PdController after(sim::DefaultDeviceConfig());
  ASSERT_TRUE(after.LoadState(before));
  EXPECT_EQ(after.Flash(), bench.model.Flash());
}

}  // namespace
}  // namespace pd::test
