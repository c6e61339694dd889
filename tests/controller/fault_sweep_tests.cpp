// The full update interrupted at every transfer of a clean run, by each kind of bus fault in
// turn, and the controller's own faults besides. For every faulted run: a PASS comes only with
// the flash holding the image and its signature; whatever the verdict, a whole flash (64 KB, not
// only the image's blocks) whose signature field holds anything but FF, so that the controller
// boots it, is either the old firmware untouched or the new image whole; a run that ends by a
// platform failure still leaves FAIL; and a second, clean run of the same update on the
// controller as the faulted run left it ends PASS with the new firmware booted.
//
// The faults are the fault layer's (sim/faulty.h), a decorator of the device interface: the
// sweep runs whole on the simulated bus, and again, sampled, through the Linux i2c-dev backend
// with the controller model behind its fake kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "flashtool/controller/operations.h"
#include "flashtool/i2c/connection.h"
#include "flashtool/i2c/linux/linux_i2c.h"
#include "sim/sim.h"
#include "tests/i2c/linux/fake_kernel.h"
#include "tests/i2c/linux/model_bus.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_image.h"

namespace pd::test {
namespace {

using sim::Fault;
using sim::FaultKind;
using sim::FaultWhen;

// Counts what is printed without formatting it: a run whose verify fails everywhere prints one
// message per differing byte, and the sweep judges the verdict file and the flash, not the text.
class CountingConsole final : public Console {
 public:
  void Print(Stream, const char*, va_list) override { ++printed; }
  void Write(Stream, std::string_view) override { ++printed; }
  bool ReadLine(std::string&, std::size_t) override { return false; }
  bool InputFailed() override { return false; }
  std::size_t printed = 0;
};

struct Outcome {
  std::string verdict;       // LogResult.txt, or "<none>"
  bool raised = false;       // the update ended by an exception
  bool flashRight = false;   // the whole flash is the image with its signature, FF beyond
  bool flashOld = false;     // the whole flash is as it was before the run
  bool signatureIn = false;  // the signature field holds anything but FF: the controller boots it
  bool bootsNew = false;     // the controller runs the firmware of version 00 04
  std::uint32_t transfers = 0;
  std::string state;         // the controller as the run left it
};

// Where the update's transfers go: the simulated bus, its fault layer in front of each model;
// or the Linux backend, its transfers through the fake kernel's I2C_RDWR to the model, the fault
// layer in front of the backend's device.
enum class Backend { SimulatedBus, LinuxKernel };

class UpdateSweep {
 public:
  UpdateSweep() : image_(PackageLikeImage()) {
    dir_.WriteFile("image.bin", AsText(image_));
    CountingConsole console;
    if (!ReadFirmwareImage(folder_, "image.bin", firmware_, console)) throw std::runtime_error("image not read");
    expected_ = image_;
    expected_.resize(sim::DefaultDeviceConfig().FlashSize, 0xFF);
    old_ = base_.Image;
    old_.resize(base_.FlashSize, 0xFF);
    // The redriver step adds the hand-over before and the wait for the firmware after the
    // update, so every transfer the update can make is in the sweep.
    settings_.ReDriverSet = true;
    settings_.DummyByte = 0xFF;
  }

  // One update on a fresh bench with these faults; from `state` when given (faults that act on
  // the flash apply to it again).
  Outcome Run(const std::vector<Fault>& faults, const std::string* state = nullptr,
              Backend backend = Backend::SimulatedBus) {
    folder_.Remove("LogResult.txt");
    sim::DeviceConfig config = base_;
    config.Faults = faults;
    sim::VirtualClock clock;
    Outcome o;
    if (backend == Backend::SimulatedBus) {
      sim::SimBus bus(clock);
      bus.KeepTranscript(false);
      bus.AddController("I2C1");
      sim::PdController& pd = bus.AddDevice("I2C1", 0x40, std::move(config));
      if (state != nullptr && !pd.LoadState(*state)) throw std::runtime_error("state not loaded");
      o.raised = !Update(bus, clock, OpenDevice(bus, 0x40, true));
      o.transfers = bus.TransferCount("I2C1", 0x40);
      Judge(pd, o);
      return o;
    }
    sim::PdController pd(config);
    if (state != nullptr && !pd.LoadState(*state)) throw std::runtime_error("state not loaded");
    FakeKernel kernel;
    kernel.KeepTransfers = false;
    kernel.AddAdapter(1, "I2C1").Bus = ModelOnBus(pd, clock, 400000, 0x40, nullptr);
    LinuxI2cPlatform platform(kernel);
    auto transferFaults = std::make_shared<sim::TransferFaults>(config.Faults);
    sim::FaultWiring wiring;
    wiring.Powered = [&pd] { return pd.Powered(); };
    wiring.CutPower = [&pd] { pd.PowerOff(); };
    wiring.PassBusTime = [&clock](std::uint64_t ns) { clock.PassBusTime(ns); };
    o.raised = !Update(platform, clock,
                       std::make_unique<sim::FaultyDevice>(OpenDevice(platform, 0x40, true), transferFaults, wiring));
    o.transfers = transferFaults->Transfers();
    Judge(pd, o);
    if (kernel.OpenNodes() != 0) throw std::runtime_error("the device node stayed open");
    return o;
  }

  const std::vector<std::uint8_t>& expected() const { return expected_; }
  std::size_t paddedLength() const { return firmware_.Bytes.size(); }

 private:
  // The update on that device, released at the end; false when it ended by an exception.
  bool Update(I2cPlatform& platform, sim::SimClock& clock, std::unique_ptr<I2cDevice> device) {
    CountingConsole console;
    Environment env{console, clock, platform, folder_};
    RunContext run(env);
    run.settings = settings_;
    run.firmware = firmware_;
    try {
      UpdateFlash(*device, run);
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }

  // The verdict and what the run left in the controller.
  void Judge(const sim::PdController& pd, Outcome& o) {
    o.verdict = folder_.Read("LogResult.txt", 64).value_or("<none>");
    o.flashRight = pd.Flash() == expected_;
    o.flashOld = pd.Flash() == old_;
    o.signatureIn = std::any_of(pd.Flash().begin() + 0x40, pd.Flash().begin() + 0x50, [](std::uint8_t b) { return b != 0xFF; });
    o.bootsNew = pd.RunsFirmware() && pd.BootedVersion() == std::array<std::uint8_t, 2>{0x00, 0x04};
    o.state = pd.SaveState();
  }

  std::vector<std::uint8_t> image_;
  TempDir dir_;
  WorkingFolder folder_{dir_.path()};
  FirmwareBuffer firmware_;
  std::vector<std::uint8_t> expected_;
  std::vector<std::uint8_t> old_;  // the controller's flash before every run that starts afresh
  ToolSettings settings_;
  sim::DeviceConfig base_ = sim::DefaultDeviceConfig();
};

struct Tally {
  std::size_t faulted = 0;
  std::size_t passes = 0;
  std::size_t falsePasses = 0;
  std::size_t mixes = 0;
  std::size_t recovered = 0;
};

// The bus faults of the sweep, each made for a transfer number.
const std::vector<std::pair<const char*, std::function<Fault(std::uint32_t)>>>& TransferFaultKinds() {
  static const std::vector<std::pair<const char*, std::function<Fault(std::uint32_t)>>> kinds = {
      {"nack at", [](std::uint32_t n) { return Fault::OnTransfer(FaultKind::Nack, FaultWhen::At, n); }},
      {"nack from", [](std::uint32_t n) { return Fault::OnTransfer(FaultKind::Nack, FaultWhen::From, n); }},
      {"partial 3 at", [](std::uint32_t n) { return Fault::PartialAfter(3, FaultWhen::At, n); }},
      {"stretch at", [](std::uint32_t n) { return Fault::OnTransfer(FaultKind::Stretch, FaultWhen::At, n); }},
      {"unknown at", [](std::uint32_t n) { return Fault::OnTransfer(FaultKind::Unknown, FaultWhen::At, n); }},
      {"throw at", [](std::uint32_t n) { return Fault::OnTransfer(FaultKind::Throw, FaultWhen::At, n); }},
      {"power loss at", [](std::uint32_t n) { return Fault::PowerLossAt(n); }},
  };
  return kinds;
}

// Judges every faulted run of one backend, then runs the update again, clean, from the state it
// left. A state equal to the clean run's end needs no run of its own: the model is
// deterministic, and that state was seen to update cleanly.
class Verdicts {
 public:
  Verdicts(UpdateSweep& sweep, Backend backend) : sweep_(sweep), backend_(backend) {
    clean_ = sweep_.Run({}, nullptr, backend_);
    EXPECT_EQ(clean_.verdict, "PASS\r\n");
    EXPECT_TRUE(clean_.flashRight && clean_.bootsNew);
    const Outcome cleanTwice = sweep_.Run({}, &clean_.state, backend_);
    EXPECT_EQ(cleanTwice.verdict, "PASS\r\n");
    EXPECT_TRUE(cleanTwice.flashRight && cleanTwice.bootsNew);
  }
  const Outcome& clean() const { return clean_; }

  // One faulted run with these faults, judged.
  Outcome Faulted(const std::vector<Fault>& faults, const std::string& what) {
    const Outcome o = sweep_.Run(faults, nullptr, backend_);
    Judge(o, what);
    return o;
  }
  void Judge(const Outcome& faulted, const std::string& what) {
    ++tally.faulted;
    if (faulted.verdict == "PASS\r\n") ++tally.passes;
    if (faulted.verdict == "PASS\r\n" && !faulted.flashRight) {
      ++tally.falsePasses;
      ADD_FAILURE() << what << ": PASS with the flash not holding the image and its signature";
    }
    if (faulted.signatureIn && !faulted.flashOld && !faulted.flashRight) {
      ++tally.mixes;
      ADD_FAILURE() << what << ": " << faulted.verdict.substr(0, 4)
                    << ", and the controller boots a flash that is neither the old firmware nor the new image";
    }
    if (faulted.raised && faulted.verdict != "FAIL\r\n") ADD_FAILURE() << what << ": platform failure left " << faulted.verdict;
    if (!faulted.raised && faulted.verdict != "PASS\r\n" && faulted.verdict != "FAIL\r\n") {
      ADD_FAILURE() << what << ": no verdict";
    }
    bool recovered = faulted.state == clean_.state;
    if (!recovered) {
      const Outcome again = sweep_.Run({}, &faulted.state, backend_);
      recovered = again.verdict == "PASS\r\n" && again.flashRight && again.bootsNew;
    }
    if (recovered) {
      ++tally.recovered;
    } else {
      ADD_FAILURE() << what << ": a clean second run did not end PASS with the new firmware booted";
    }
  }

  Tally tally;

 private:
  UpdateSweep& sweep_;
  Backend backend_;
  Outcome clean_;
};

TEST(FaultSweep, EveryTransferEveryKindNeverAFalsePassAndAlwaysRecoverable) {
  const auto started = std::chrono::steady_clock::now();
  UpdateSweep sweep;
  Verdicts verdicts(sweep, Backend::SimulatedBus);
  ASSERT_FALSE(HasFailure());
  const Outcome& clean = verdicts.clean();
  // The controller starts with a firmware of its own, so an erase that did not happen shows.
  const Outcome untouched = sweep.Run({Fault::Simple(FaultKind::Nack)});
  ASSERT_TRUE(untouched.flashOld && untouched.signatureIn && !untouched.flashRight);
  const std::uint32_t total = clean.transfers;
  ASSERT_GT(total, 3000u);

  Tally& tally = verdicts.tally;
  auto recover = [&](const Outcome& faulted, const std::string& what) { verdicts.Judge(faulted, what); };

  for (const auto& [name, make] : TransferFaultKinds()) {
    for (std::uint32_t n = 1; n <= total; ++n) {
      const Outcome o = sweep.Run({make(n)});
      const std::string what = std::string(name) + " " + std::to_string(n);
      if (std::string(name) == "throw at" && (!o.raised || o.verdict != "FAIL\r\n")) {
        ADD_FAILURE() << what << ": a platform failure must end the run with FAIL";
      }
      recover(o, what);
    }
  }

  // Not ready at each write-enable status read of the run (erase, every page, signature), and
  // one past the last, which the run never reaches.
  const std::uint32_t prepares = 1 + static_cast<std::uint32_t>(sweep.paddedLength() / 256) + 1;
  for (std::uint32_t k = 1; k <= prepares + 1; ++k) {
    const Outcome o = sweep.Run({Fault::NotReadyAt(k)});
    // Only a skipped page that is all FF (the padding after the image's end) can still pass.
    bool harmless = k > prepares;
    if (k >= 2 && k < prepares) {
      const auto page = sweep.expected().begin() + (k - 2) * 256;
      harmless = std::all_of(page, page + 256, [](std::uint8_t b) { return b == 0xFF; });
    }
    if ((o.verdict == "PASS\r\n") != harmless) ADD_FAILURE() << "not-ready " << k << ": " << o.verdict;
    recover(o, "not-ready " + std::to_string(k));
  }
  for (FaultKind kind : {FaultKind::EraseStuck, FaultKind::NoHandover, FaultKind::NoRestart}) {
    const Outcome o = sweep.Run({Fault::Simple(kind)});
    const std::string what = "controller fault " + std::to_string(static_cast<int>(kind));
    if (kind == FaultKind::EraseStuck && o.verdict != "FAIL\r\n") ADD_FAILURE() << what << ": " << o.verdict;
    recover(o, what);
  }

  // Stuck bits where the image needs a 1 (the signature field included, which the verify sees
  // erased): the flash can never hold the image, so never PASS. A broken flash stays broken, so
  // there is no second run.
  std::size_t stuckRuns = 0;
  std::vector<std::uint32_t> addresses = {0x00, 0x40, 0x4B, 0x4F};
  for (std::uint32_t a = 0x50; a < sweep.paddedLength(); a += 977) addresses.push_back(a);
  addresses.push_back(static_cast<std::uint32_t>(sweep.paddedLength() - 1));
  for (std::uint32_t a : addresses) {
    const std::uint8_t want = sweep.expected()[a];
    const std::uint8_t mask = (a >= 0x40 && a < 0x50) ? 0x80 : static_cast<std::uint8_t>(want & -want);
    if (mask == 0) continue;
    const Outcome o = sweep.Run({Fault::Stuck(a, mask)});
    ++stuckRuns;
    ++tally.faulted;
    if (o.verdict == "PASS\r\n") {
      ++tally.passes;
      ++tally.falsePasses;
    }
    EXPECT_EQ(o.verdict, "FAIL\r\n") << "stuck bits " << a << " mask " << int(mask);
  }

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("fault sweep: %zu transfers per clean run, %zu faulted runs, %zu PASS verdicts, %zu false PASS, "
              "%zu mixed flashes, %zu/%zu recovered, %.1f s\n",
              static_cast<std::size_t>(total), tally.faulted, tally.passes, tally.falsePasses, tally.mixes, tally.recovered,
              tally.faulted - stuckRuns, seconds);
  RecordProperty("faulted_runs", std::to_string(tally.faulted));
  RecordProperty("false_pass", std::to_string(tally.falsePasses));
  RecordProperty("mixed_flash", std::to_string(tally.mixes));
  EXPECT_EQ(tally.falsePasses, 0u);
  EXPECT_EQ(tally.mixes, 0u);
  EXPECT_EQ(tally.recovered, tally.faulted - stuckRuns);
  EXPECT_GT(stuckRuns, 50u);
}

// The same faults in front of another backend: the Linux i2c-dev backend, the model behind the
// fake kernel. The fault layer is the one decorator every backend gets, so a fault met through
// the kernel must leave what it leaves on the simulated bus. Sampled, to stay quick: every kind
// at every 37th transfer (a stride prime to the four transfers of a page's program and read
// cycles, so the samples fall on every kind of transfer), and the last.
TEST(FaultSweep, LinuxBackendEveryKindSampledNeverAFalsePassAndAlwaysRecoverable) {
  constexpr std::uint32_t kStride = 37;
  const auto started = std::chrono::steady_clock::now();
  UpdateSweep sweep;
  Verdicts onBus(sweep, Backend::SimulatedBus);
  Verdicts verdicts(sweep, Backend::LinuxKernel);
  ASSERT_FALSE(HasFailure());
  // The clean run through the kernel is the clean run on the simulated bus.
  const std::uint32_t total = verdicts.clean().transfers;
  ASSERT_EQ(total, onBus.clean().transfers);
  ASSERT_EQ(verdicts.clean().state, onBus.clean().state);

  std::size_t runs = 0;
  for (const auto& [name, make] : TransferFaultKinds()) {
    std::vector<std::uint32_t> at;
    for (std::uint32_t n = 1; n <= total; n += kStride) at.push_back(n);
    at.push_back(total);
    for (std::uint32_t n : at) {
      const std::string what = std::string("linux: ") + name + " " + std::to_string(n);
      const Outcome o = verdicts.Faulted({make(n)}, what);
      ++runs;
      if (std::string(name) == "throw at" && (!o.raised || o.verdict != "FAIL\r\n")) {
        ADD_FAILURE() << what << ": a platform failure must end the run with FAIL";
      }
      // Where the fault meets the transfer the same way on both, the run ends the same: the
      // faults that never reach the device, and a power loss, leave the same controller.
      if (std::string(name) != "partial 3 at") {
        const Outcome same = sweep.Run({make(n)});
        if (o.verdict != same.verdict || o.state != same.state || o.transfers != same.transfers) {
          ADD_FAILURE() << what << ": ended otherwise than on the simulated bus (" << o.verdict.substr(0, 4) << " after "
                        << o.transfers << " transfers, there " << same.verdict.substr(0, 4) << " after " << same.transfers
                        << ")";
        }
      }
    }
  }

  const Tally& tally = verdicts.tally;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("fault sweep through the Linux backend: %zu transfers per clean run, %zu faulted runs (every %u-th "
              "transfer), %zu PASS verdicts, %zu false PASS, %zu mixed flashes, %zu/%zu recovered, %.1f s\n",
              static_cast<std::size_t>(total), tally.faulted, kStride, tally.passes, tally.falsePasses, tally.mixes,
              tally.recovered, tally.faulted, seconds);
  EXPECT_EQ(runs, TransferFaultKinds().size() * ((total - 1) / kStride + 2));
  EXPECT_EQ(tally.falsePasses, 0u);
  EXPECT_EQ(tally.mixes, 0u);
  EXPECT_EQ(tally.recovered, tally.faulted);
}

}  // namespace
}  // namespace pd::test
