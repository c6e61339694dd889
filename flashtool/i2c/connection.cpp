#include "flashtool/i2c/connection.h"

#include <algorithm>
#include <string_view>

#include "flashtool/os/refusal_texts.h"

namespace pd {
namespace {

std::unique_ptr<I2cDevice> Open(I2cPlatform& platform, std::uint32_t slaveAddress,
                                const std::optional<std::string>& friendlyName, I2cBusSpeed speed) {
  const std::vector<I2cControllerInfo> controllers = platform.FindAll(friendlyName);
  if (controllers.empty()) throw wexception("I2C controller not found");
  const std::string& id = controllers.front().Id;
  I2cConnectionSettings settings;
  settings.SlaveAddress = slaveAddress;
  settings.BusSpeed = speed;
  std::unique_ptr<I2cDevice> device = platform.FromId(id, settings);
  if (!device) {
    const std::string holder = platform.HolderOf(id, slaveAddress);
    if (!holder.empty()) {
      throw wexception(Format("Slave address 0x%x on bus %s", slaveAddress, id.c_str()) +
                       std::string(kKernelDriverHoldsText) + holder.substr(std::string_view("the kernel driver ").size()));
    }
    throw wexception(Format("Slave address 0x%x on bus %s", slaveAddress, id.c_str()) + std::string(kInUseText));
  }
  return device;
}

// The width of a name in the console's wide characters (UTF-16 units): the name field is 12 of
// them wide, whatever number of bytes the name takes in UTF-8.
std::size_t WideLength(std::string_view text) {
  std::size_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) ++units;  // every byte but a continuation byte starts a character
    if (byte >= 0xF0) ++units;           // beyond the basic plane: a surrogate pair
  }
  return units;
}

}  // namespace

void ListControllers(I2cPlatform& platform, Console& console) {
  const std::vector<I2cControllerInfo> controllers = platform.ListAll();
  if (controllers.empty()) {
    console.Out("There are no I2C controllers on this system.\n");
    return;
  }
  console.Out("  FriendlyName DeviceId\n");
  for (const I2cControllerInfo& c : controllers) {
    const std::string pad(12 - std::min<std::size_t>(12, WideLength(c.FriendlyName)), ' ');
    if (c.FirmwarePath.empty()) {
      console.Out("  %s%s %s\n", pad.c_str(), c.FriendlyName.c_str(), c.Id.c_str());
    } else {
      console.Out("  %s%s %s %s\n", pad.c_str(), c.FriendlyName.c_str(), c.Id.c_str(), c.FirmwarePath.c_str());
    }
  }
}

std::unique_ptr<I2cDevice> OpenDevice(I2cPlatform& platform, std::uint32_t slaveAddress, bool fastMode) {
  return Open(platform, slaveAddress, std::nullopt, fastMode ? I2cBusSpeed::FastMode : I2cBusSpeed::StandardMode);
}

std::unique_ptr<I2cDevice> OpenDeviceByName(I2cPlatform& platform, std::uint32_t slaveAddress,
                                            const std::optional<std::string>& friendlyName) {
  std::optional<std::string> name = friendlyName;
  if (name && name->empty()) name.reset();
  return Open(platform, slaveAddress, name, I2cBusSpeed::FastMode);
}

}  // namespace pd
