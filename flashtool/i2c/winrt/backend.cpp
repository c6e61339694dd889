// Native bus on Windows: Windows.Devices.I2c through the running system's Windows Runtime, and
// the machine's own time.
#include "flashtool/i2c/backend.h"

#include "flashtool/i2c/winrt/winrt_i2c.h"

namespace pd {
namespace {

// The runtime's I2C classes, used from the multi-threaded apartment the tool's thread joins
// first and leaves last (after every runtime object of the run has gone).
class SystemI2c final : public I2cPlatform {
 public:
  SystemI2c() : platform_(winrt::SystemActivationFactory) {}
  std::vector<I2cControllerInfo> FindAll(const std::optional<std::string>& friendlyName) override {
    return platform_.FindAll(friendlyName);
  }
  std::vector<I2cControllerInfo> ListAll() override { return platform_.ListAll(); }
  std::unique_ptr<I2cDevice> FromId(const std::string& id, const I2cConnectionSettings& settings) override {
    return platform_.FromId(id, settings);
  }

 private:
  winrt::MultithreadedApartment apartment_;
  winrt::WinrtI2cPlatform platform_;
};

}  // namespace

Backend MakeBackend(const WorkingFolder&) { return Backend{std::make_unique<SystemI2c>(), std::make_unique<RealClock>()}; }

}  // namespace pd
