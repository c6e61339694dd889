// Simulated bus: not built yet, so this system shows no I2C controller.
#include "flashtool/i2c/backend.h"

namespace pd {
namespace {

class NoControllers final : public I2cPlatform {
 public:
  std::vector<I2cControllerInfo> FindAll(const std::optional<std::string>&) override { return {}; }
  std::unique_ptr<I2cDevice> FromId(const std::string&, const I2cConnectionSettings&) override { return nullptr; }
};

}  // namespace

Backend MakeBackend(const WorkingFolder&) { return Backend{std::make_unique<NoControllers>(), std::make_unique<RealClock>()}; }

}  // namespace pd
