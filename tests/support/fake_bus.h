// A scripted bus for tests: controllers with friendly names, slaves that answer through a
// function or not at all, addresses held by another user, and a log of every transfer.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "flashtool/i2c/i2c.h"

namespace pd::test {

struct FakeTransfer {
  I2cTransferKind Kind;
  std::vector<std::uint8_t> Out;
  std::size_t ReadCount = 0;
};

// Answers one transfer: fills `in` and gives the result.
using FakeResponder = std::function<I2cTransferResult(const FakeTransfer&, std::span<std::uint8_t> in)>;

class FakeBus final : public I2cPlatform {
 public:
  struct Controller {
    std::string Id;
    std::string FriendlyName;
    std::set<std::uint32_t> InUse;
    std::map<std::uint32_t, FakeResponder> Slaves;
  };

  Controller& AddController(std::string friendlyName, std::string id = {});

  std::vector<I2cControllerInfo> FindAll(const std::optional<std::string>& friendlyName) override;
  std::unique_ptr<I2cDevice> FromId(const std::string& id, const I2cConnectionSettings& settings) override;

  std::vector<Controller> Controllers;
  // Every transfer on any device opened from this bus, in order.
  std::vector<FakeTransfer> Transfers;
  // The settings of every opening, in order.
  std::vector<I2cConnectionSettings> Openings;
};

}  // namespace pd::test
