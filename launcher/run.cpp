#include "launcher/run.h"

#include <string>
#include <vector>

#include "flashtool/os/interruption.h"
#include "launcher/package.h"

namespace pd::launcher {
namespace {

// The launcher ends before starting the tool; what it wrote goes again.
int Abandon(LauncherSystem& system, const std::vector<std::string_view>& written) {
  for (std::string_view name : written) system.Remove(name);
  return 1;
}

// "PASS" and the line end the tool writes in text mode (LF, or CR LF on Windows).
bool HoldsPass(std::string_view verdict) {
  if (verdict.ends_with('\n')) verdict.remove_suffix(1);
  if (verdict.ends_with('\r')) verdict.remove_suffix(1);
  return verdict == "PASS";
}

}  // namespace

int RunPackage(LauncherSystem& system, Clock& clock, Console& console) {
  // A stop request (Ctrl-C, a closed terminal) reaches the tool too, which holds it until the
  // controller is out of flash mode again. The launcher holds it as well, so that it waits for
  // the tool and removes its files; before the tool has started, the request cancels the run.
  InterruptionGuard guard;
  std::vector<std::string_view> written;
  for (std::size_t row = 0; row < kPayloads.size(); ++row) {
    const Payload& payload = kPayloads[row];
    const std::string name(payload.FileName);
    const auto bytes = system.FindPayload(payload.ResourceType, payload.ResourceName);
    if (!bytes) {
      console.Err("Cannot write \"%s\": the package does not carry it\n", name.c_str());
      return Abandon(system, written);
    }
    std::string reason;
    if (!system.WritePayload(payload.FileName, *bytes, row == kProgramRow, reason)) {
      console.Err("Cannot write \"%s\": %s\n", name.c_str(), reason.c_str());
      return Abandon(system, written);
    }
    written.push_back(payload.FileName);
  }

  // A verdict left by an earlier run must not pass for this run's.
  system.Remove(kResultFile);

  clock.SleepMilliseconds(1000);
  if (InterruptionHeld()) return Abandon(system, written);

  std::string reason;
  const LauncherSystem::Start start = system.StartAndWait(kChildCommandLine, reason);
  if (start == LauncherSystem::Start::Cancelled) return Abandon(system, written);
  const bool started = start == LauncherSystem::Start::Ran;
  if (!started) {
    const std::string program(kPayloads[kProgramRow].FileName);
    console.Err("Cannot start \"%s\": %s\n", program.c_str(), reason.c_str());
  }
  const std::optional<std::string> verdict = system.ReadSmallFile(kResultFile);

  for (std::string_view name : kCleanUpList) system.Remove(name);

  return started && verdict && HoldsPass(*verdict) ? 0 : 1;
}

}  // namespace pd::launcher
