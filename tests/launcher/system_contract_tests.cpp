// What the run asks of every platform's system alike, on a simulated PC's places and a folder of
// the test's own that is not the current directory: one suite, instantiated for the system of the
// platform it is built for.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "launcher/simulated_pc.h"
#include "launcher/system.h"
#include "tests/support/temp_dir.h"
#ifdef _WIN32
#include "launcher/win32/system.h"
#else
#include "launcher/posix/system.h"
#endif

namespace pd::launcher {
namespace {

namespace fs = std::filesystem;
using pd::test::ReadWhole;
using pd::test::TempDir;

#ifdef _WIN32
struct Win32Platform {
  explicit Win32Platform(const fs::path& folder) : folder_(folder) {}
  std::unique_ptr<LauncherSystem> Simulated(const fs::path& pc) {
    return std::make_unique<Win32System>(SimulatedPcPlaces(SimulatedPc{pc, true}), folder_);
  }
  fs::path folder_;
};
using Platforms = ::testing::Types<Win32Platform>;
#else
struct PosixPlatform {
  explicit PosixPlatform(const fs::path& folder) : folder_(folder) {}
  std::unique_ptr<LauncherSystem> Simulated(const fs::path& pc) {
    return std::make_unique<PosixSystem>(std::span<const LinkedPayload>{}, folder_,
                                         SimulatedPcPlaces(SimulatedPc{pc, true}));
  }
  fs::path folder_;
};
using Platforms = ::testing::Types<PosixPlatform>;
#endif

template <typename Platform>
class LauncherSystemContract : public ::testing::Test {
 protected:
  TempDir work_, parent_;
  fs::path pc_ = parent_.path() / "pc";
  Platform platform_{work_.path()};
};
TYPED_TEST_SUITE(LauncherSystemContract, Platforms);

std::span<const unsigned char> Bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TYPED_TEST(LauncherSystemContract, SimulatedPcsPlacesLieBelowItsFolderLaidOutAsALinuxPcs) {
  auto system = this->platform_.Simulated(this->pc_);
  std::string reason;
  ASSERT_EQ(system->LockRun(reason), LauncherSystem::RunLock::Held) << reason;
  EXPECT_TRUE(fs::is_regular_file(this->pc_ / "run" / "pd-update" / "lock"));
  EXPECT_EQ(this->platform_.Simulated(this->pc_)->LockRun(reason), LauncherSystem::RunLock::Busy);

  const auto log = system->LogFolder(reason);
  ASSERT_TRUE(log) << reason;
  EXPECT_TRUE(fs::equivalent(*log, this->pc_ / "var" / "log" / "pd-update"));

  const fs::path record = this->pc_ / "var" / "lib" / "pd-update" / "firmware-version";
  EXPECT_TRUE(fs::path(system->RecordPlace()) == record) << system->RecordPlace();
  const LauncherSystem::UpdateRecord written{"0.04", "2026-12-16T10:00:00Z", "1.0.0"};
  ASSERT_TRUE(system->WriteRecord(written, reason)) << reason;
  EXPECT_EQ(ReadWhole(record), "FirmwareVersion=0.04\nUpdatedAt=2026-12-16T10:00:00Z\nPackageVersion=1.0.0\n");
  EXPECT_EQ(ReadWhole(record), LauncherSystem::RecordText(written));
  ASSERT_TRUE(system->RemoveRecord(reason)) << reason;
  EXPECT_FALSE(fs::exists(record));
  EXPECT_TRUE(system->RemoveRecord(reason)) << reason;  // none is none
  EXPECT_EQ(system->Bus(), "simulated");
}

// The system works in its folder, whatever the current directory: the payloads are written, read
// and removed there, and the program starts in it.
TYPED_TEST(LauncherSystemContract, PayloadsAndProgramsLiveInTheSystemsFolder) {
  auto system = this->platform_.Simulated(this->pc_);
  const fs::path work = this->work_.path();
  ASSERT_FALSE(fs::equivalent(fs::current_path(), work));
  std::string reason;
  ASSERT_TRUE(system->WritePayload("PDcheck.ini", Bytes("0\r\n0\r\n0"), false, reason)) << reason;
  ASSERT_TRUE(system->WritePayload("KVOZEROvu.exe", Bytes(ReadWhole(PD_LAUNCHER_STAND_IN)), true, reason)) << reason;
  EXPECT_EQ(ReadWhole(work / "PDcheck.ini"), "0\r\n0\r\n0");
  EXPECT_EQ(system->ReadSmallFile("PDcheck.ini"), "0\r\n0\r\n0");

  ASSERT_EQ(system->StartAndWait("KVOZEROvu.exe -x", reason), LauncherSystem::Start::Ran) << reason;
  EXPECT_EQ(system->LastExitCode(), 3);
  const std::string log = ReadWhole(work / "stand-in.log");
  EXPECT_NE(log.find("arg -x\n"), std::string::npos) << log;
  const std::size_t cwd = log.find("cwd ");
  ASSERT_NE(cwd, std::string::npos) << log;
  const std::string ranIn = log.substr(cwd + 4, log.find('\n', cwd) - cwd - 4);
  EXPECT_TRUE(fs::equivalent(fs::path(ranIn), work)) << ranIn;
  EXPECT_EQ(ReadWhole(work / "seen" / "PDcheck.ini"), "0\r\n0\r\n0");

  system->Remove("PDcheck.ini");
  EXPECT_FALSE(fs::exists(work / "PDcheck.ini"));
  system->EndWork();
}

TYPED_TEST(LauncherSystemContract, ClockIsUtcToTheSecond) {
  const auto utc = [] {
    const std::time_t now = std::time(nullptr);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    return std::string(text);
  };
  auto system = this->platform_.Simulated(this->pc_);
  const std::string before = utc();
  const std::string now = system->UtcNow();
  const std::string after = utc();
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << now;
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TYPED_TEST(LauncherSystemContract, QuietRunKeepsAtMostTheLimitOfTheOutputAndGivesTheExitCode) {
  auto system = this->platform_.Simulated(this->pc_);
  const std::string standIn = ReadWhole(PD_LAUNCHER_STAND_IN);
  std::string reason, output;
  ASSERT_TRUE(system->WritePayload("KVOZEROvu.exe", Bytes(standIn), true, reason)) << reason;
  for (const std::size_t printed : {std::size_t{1000}, kQuietOutputLimit, kQuietOutputLimit * 3 + 17}) {
    int exitCode = -1;
    ASSERT_EQ(system->RunQuietly("KVOZEROvu.exe flood " + std::to_string(printed), output, exitCode, reason),
              LauncherSystem::Start::Ran)
        << reason;
    EXPECT_EQ(exitCode, 7);
    EXPECT_EQ(output, std::string(std::min(printed, kQuietOutputLimit), 'x')) << printed;
  }
  EXPECT_EQ(kQuietOutputLimit, std::size_t{64 * 1024});
  system->EndWork();
}

}  // namespace
}  // namespace pd::launcher
