/*
 * Opening a device looks up the responder for its address once and hands it to the device, which
 * then logs each transfer on the bus before answering it. Devices keep a reference to the bus, so
 * the bus must outlive them.
 */
#include "tests/support/fake_bus.h"

namespace pd::test {
namespace {

class FakeDevice final : public I2cDevice {
 public:
  FakeDevice(FakeBus& bus, std::string id, I2cConnectionSettings settings, FakeResponder responder)
      : I2cDevice(std::move(id), settings), bus_(bus), responder_(std::move(responder)) {}

 private:
  I2cTransferResult DoTransfer(I2cTransferKind kind, std::span<const std::uint8_t> out,
                               std::span<std::uint8_t> in) override {
    FakeTransfer t{kind, std::vector<std::uint8_t>(out.begin(), out.end()), in.size()};
    // Logged before the answer, so a transfer that is not acknowledged or whose responder throws
    // is still recorded.
    bus_.Transfers.push_back(t);
    if (!responder_) return {I2cTransferStatus::SlaveAddressNotAcknowledged, 0};
    return responder_(t, in);
  }

  FakeBus& bus_;
  FakeResponder responder_;
};

}  // namespace

FakeBus::Controller& FakeBus::AddController(std::string friendlyName, std::string id) {
  if (id.empty()) id = "FAKE\\" + friendlyName;
  Controllers.push_back(Controller{std::move(id), std::move(friendlyName), {}, {}});
  // The reference points into a vector: finish setting up this controller before adding another,
  // which may move it.
  return Controllers.back();
}

std::vector<I2cControllerInfo> FakeBus::FindAll(const std::optional<std::string>& friendlyName) {
  std::vector<I2cControllerInfo> found;
  for (const Controller& c : Controllers) {
    if (!friendlyName || c.FriendlyName == *friendlyName) found.push_back({c.Id, c.FriendlyName});
  }
  return found;
}

std::unique_ptr<I2cDevice> FakeBus::FromId(const std::string& id, const I2cConnectionSettings& settings) {
  Openings.push_back(settings);
  for (const Controller& c : Controllers) {
    if (c.Id != id) continue;
    if (c.InUse.count(settings.SlaveAddress)) return nullptr;
    auto slave = c.Slaves.find(settings.SlaveAddress);
    // The device gets its own copy of the responder, so slaves changed later affect only later
    // openings.
    return std::make_unique<FakeDevice>(*this, id, settings, slave == c.Slaves.end() ? FakeResponder{} : slave->second);
  }
  throw PlatformException(-1, "no controller with id " + id);
}

}  // namespace pd::test
