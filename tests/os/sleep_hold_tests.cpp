// Sleep and shutdown held off while the tool erases: the operations W and C on the virtual
// controller with an inhibitor that watches when it is taken and let go; logind's inhibitor lock
// against a logind stand-in (python3-dbusmock's logind template) on a private bus of the test's
// own; the Windows power request through its seam, and under Wine as far as Wine gives it.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "flashtool/app/entry.h"
#include "flashtool/os/sleep_hold.h"
#include "sim/sim.h"
#include "tests/support/capturing_console.h"
#include "tests/support/scoped_variable.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_image.h"

#ifdef _WIN32
#include "flashtool/os/power_request.h"
#elif defined(PD_HAVE_SD_BUS)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

extern char** environ;
#endif

namespace pd::test {
namespace {

// Notes how many transfers the bus had seen when the hold was taken and when it was let go.
class WatchedInhibitor final : public SleepInhibitor {
 public:
  WatchedInhibitor(const sim::SimBus& bus, SleepHoldResult result) : bus_(bus), result_(std::move(result)) {}
  SleepHoldResult Hold() override {
    ++holds;
    atHold = bus_.Transcript().size();
    held = true;
    return result_;
  }
  void Release() override {
    if (!held) return;
    held = false;
    atRelease = bus_.Transcript().size();
  }
  int holds = 0;
  bool held = false;
  std::optional<std::size_t> atHold, atRelease;

 private:
  const sim::SimBus& bus_;
  SleepHoldResult result_;
};

struct Outcome {
  int exitCode = -1;
  std::string out, err, verdict;
  std::size_t transfers = 0;
  std::optional<std::string> report;
};

// One run of the tool on the default bench; `inhibitor` none: the run names none.
Outcome RunTool(const std::vector<std::string>& args, const std::optional<SleepHoldResult>& inhibitor,
                WatchedInhibitor** watched = nullptr, bool report = true) {
  TempDir dir;
  const std::vector<std::uint8_t> image = PackageLikeImage();
  dir.WriteFile("fw.bin", std::string(image.begin(), image.end()));
  sim::VirtualClock clock;
  sim::SimBus bus(clock);
  sim::AddDefaultBench(bus);
  CapturingConsole console;
  static std::optional<WatchedInhibitor> keep;
  keep.emplace(bus, inhibitor.value_or(SleepHoldResult{}));
  std::vector<std::string> all{"KVOZEROvu"};
  all.insert(all.end(), args.begin(), args.end());
  Outcome o;
  {
    std::optional<ScopedVariable> variable;
    if (report) variable.emplace(kSleepReportVariable, "sleep.txt");
    o.exitCode = inhibitor ? ToolMain(all, Environment{console, clock, bus, WorkingFolder(dir.path()), SteadyMainsPower(), *keep})
                           : ToolMain(all, Environment{console, clock, bus, WorkingFolder(dir.path())});
  }
  o.out = console.out;
  o.err = console.err;
  o.verdict = dir.ReadFile("LogResult.txt");
  o.transfers = bus.Transcript().size();
  if (std::filesystem::exists(dir.path() / "sleep.txt")) o.report = dir.ReadFile("sleep.txt");
  if (watched) *watched = &*keep;
  return o;
}

TEST(SleepHoldTest, EraseOperationsHoldSleepOffFromBeforeTheFirstTransferToAfterTheLast) {
  const SleepHoldResult held{true, "held off by a test"};
  const std::vector<std::vector<std::string>> erasing = {{"0x40", "1", "fw.bin", "W"}, {"0x40", "1", "C"}};
  for (const auto& args : erasing) {
    SCOPED_TRACE(args.back());
    const Outcome plain = RunTool(args, std::nullopt, nullptr, false);
    WatchedInhibitor* w = nullptr;
    const Outcome o = RunTool(args, held, &w);
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_EQ(w->holds, 1);
    EXPECT_EQ(w->atHold, 0u);
    EXPECT_EQ(w->atRelease, o.transfers);  // the reset was the last transfer, and came before
    EXPECT_GT(o.transfers, 10u);
    // Nothing of it on the console: the text is that of a run that asks nothing.
    EXPECT_EQ(o.out, plain.out);
    EXPECT_EQ(o.err, plain.err);
    EXPECT_EQ(o.report, "held off by a test\n");
  }
  const Outcome w = RunTool({"0x40", "1", "fw.bin", "W"}, held);
  EXPECT_EQ(w.verdict, "PASS\r\n");
}

TEST(SleepHoldTest, AnUpdateGoesOnWhenSleepCannotBeHeldOffAndTheReportSaysWhy) {
  WatchedInhibitor* w = nullptr;
  const Outcome o = RunTool({"0x40", "1", "fw.bin", "W"}, SleepHoldResult{false, "not held off: no system bus"}, &w);
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_EQ(o.verdict, "PASS\r\n");
  EXPECT_EQ(o.report, "not held off: no system bus\n");
  // Without the variable, no report: a technician's own run leaves no file behind.
  const Outcome quiet = RunTool({"0x40", "1", "fw.bin", "W"}, SleepHoldResult{true, "held"}, nullptr, false);
  EXPECT_EQ(quiet.report, std::nullopt);
  // A variable naming a path outside the tool's folder writes nothing there.
  TempDir elsewhere;
  std::filesystem::create_directory(elsewhere.path() / "tool");
  const WorkingFolder toolFolder(elsewhere.path() / "tool");
  for (const std::string& name : {(elsewhere.path() / "sleep.txt").string(), std::string("../sleep.txt")}) {
    const ScopedVariable variable(kSleepReportVariable, name);
    ReportSleepHold(toolFolder, {true, "held"});
    EXPECT_FALSE(std::filesystem::exists(elsewhere.path() / "sleep.txt")) << name;
  }
  const ScopedVariable plain(kSleepReportVariable, "sleep.txt");
  ReportSleepHold(toolFolder, {true, "held"});
  EXPECT_EQ(ReadWhole(elsewhere.path() / "tool" / "sleep.txt"), "held\n");
}

TEST(SleepHoldTest, OperationsThatEraseNothingAskNothing) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"0x40", "1", "V"}, {"0x40", "1", "E"}}) {
    WatchedInhibitor* w = nullptr;
    const Outcome o = RunTool(args, SleepHoldResult{true, "held"}, &w);
    EXPECT_EQ(w->holds, 0) << args.back();
    EXPECT_EQ(o.report, std::nullopt);
  }
}

TEST(SleepHoldTest, ARaisedUpdateLetsGoOfTheHold) {
  TempDir dir;
  const std::vector<std::uint8_t> image = PackageLikeImage();
  dir.WriteFile("fw.bin", std::string(image.begin(), image.end()));
  sim::VirtualClock clock;
  sim::SimBus bus(clock);
  bus.AddController("I2C1");
  sim::DeviceConfig config = sim::DefaultDeviceConfig();
  // The platform call fails in flash mode: the update raises.
  config.Faults.push_back(sim::Fault::OnTransfer(sim::FaultKind::Throw, sim::FaultWhen::From, 20));
  bus.AddDevice("I2C1", 0x40, config);
  CapturingConsole console;
  WatchedInhibitor w(bus, {true, "held"});
  const int code =
      ToolMain({"KVOZEROvu", "0x40", "1", "fw.bin", "W"}, Environment{console, clock, bus, WorkingFolder(dir.path()), SteadyMainsPower(), w});
  EXPECT_EQ(code, 1);
  EXPECT_EQ(w.holds, 1);
  EXPECT_FALSE(w.held);
}

#if !defined(_WIN32) && defined(PD_HAVE_SD_BUS)

// A process of the test's own, ended with it.
class Child {
 public:
  // `output`: the child's standard output is a pipe whose reading end this gets.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, int* output = nullptr) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env(extraEnv);
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipeEnds[2] = {-1, -1};
    if (output && pipe2(pipeEnds, O_CLOEXEC) == 0) {
      posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pipeEnds[1] >= 0) close(pipeEnds[1]);
    if (output) *output = pipeEnds[0];
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// A private bus; with `logind`, the logind stand-in on it.
class PrivateBus {
 public:
  explicit PrivateBus(bool logind)
      : address_("unix:path=" + (dir_.path() / "bus").string()),
        daemon_({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_, "--print-address=1"},
                {}, &printed_) {
    if (!daemon_.Started() || !Connect()) return;
    if (logind) {
      mock_.emplace(std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"},
                    std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + address_});
      ready_ = WaitForName("org.freedesktop.login1");
    } else {
      ready_ = true;
    }
  }
  ~PrivateBus() { sd_bus_flush_close_unref(bus_); }
  bool Ready() const { return ready_; }
  const std::string& Address() const { return address_; }

  // The stand-in's ListInhibitors: what, who, why, mode of each lock.
  std::vector<std::vector<std::string>> Inhibitors() {
    std::vector<std::vector<std::string>> list;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (sd_bus_call_method(bus_, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "ListInhibitors", &error, &reply, "") < 0) {
      ADD_FAILURE() << "ListInhibitors: " << (error.message ? error.message : "?");
      sd_bus_error_free(&error);
      return list;
    }
    sd_bus_message_enter_container(reply, 'a', "(ssssuu)");
    const char *what, *who, *why, *mode;
    std::uint32_t uid, pid;
    while (sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0) {
      list.push_back({what, who, why, mode});
    }
    sd_bus_message_unref(reply);
    return list;
  }
  // The stand-in drops a lock when its descriptor's other end closes, between two calls.
  bool InhibitorsGone() {
    for (int i = 0; i < 100; ++i) {
      if (Inhibitors().empty()) return true;
    }
    return false;
  }

 private:
  bool Connect() {
    // The daemon prints its address once it listens.
    char line[512];
    const ssize_t n = printed_ >= 0 ? read(printed_, line, sizeof line) : -1;
    if (printed_ >= 0) close(printed_);
    if (n <= 0) return false;
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address_.c_str());
    sd_bus_set_bus_client(bus_, 1);
    return sd_bus_start(bus_) >= 0;
  }
  bool WaitForName(const char* name) {
    sd_bus_match_signal(bus_, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "NameOwnerChanged", nullptr, nullptr);
    for (int i = 0; i < 300; ++i) {
      sd_bus_message* reply = nullptr;
      int has = 0;
      if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                             nullptr, &reply, "s", name) >= 0) {
        sd_bus_message_read(reply, "b", &has);
        sd_bus_message_unref(reply);
      }
      if (has) return true;
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      sd_bus_wait(bus_, 100'000);  // woken by the name's owner changing
    }
    return false;
  }

  TempDir dir_;
  std::string address_;
  int printed_ = -1;
  Child daemon_;
  std::optional<Child> mock_;
  sd_bus* bus_ = nullptr;
  bool ready_ = false;
};

TEST(LogindInhibitorTest, TakesTheBlockLockWithItsWhoAndWhyAndLetsItGo) {
  PrivateBus bus(true);
  ASSERT_TRUE(bus.Ready()) << "the private bus or the logind stand-in did not start (python3-dbusmock, dbus)";
  LogindInhibitor inhibitor(bus.Address());
  const SleepHoldResult r = inhibitor.Hold();
  EXPECT_TRUE(r.Held) << r.Text;
  EXPECT_EQ(r.Text, "held off by a logind inhibitor lock (shutdown:sleep:idle:handle-lid-switch, block)");
  EXPECT_GE(inhibitor.Descriptor(), 3);
  EXPECT_EQ(fcntl(inhibitor.Descriptor(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  const std::vector<std::vector<std::string>> expected = {
      {"shutdown:sleep:idle:handle-lid-switch", "KVOZEROvu (USB-C PD controller firmware update)",
       "Replacing the firmware of the USB-C PD controller: sleep or shutdown now could leave it without firmware",
       "block"}};
  EXPECT_EQ(bus.Inhibitors(), expected);
  inhibitor.Release();
  EXPECT_EQ(inhibitor.Descriptor(), -1);
  EXPECT_TRUE(bus.InhibitorsGone());

  // Held again, then let go by its end.
  {
    LogindInhibitor again(bus.Address());
    const SleepHold hold(again);
    EXPECT_TRUE(hold.Result().Held);
    EXPECT_EQ(bus.Inhibitors().size(), 1u);
  }
  EXPECT_TRUE(bus.InhibitorsGone());
}

TEST(LogindInhibitorTest, WithoutASystemBusOrWithoutLogindNothingIsHeldAndTheTextSaysWhy) {
  TempDir dir;
  LogindInhibitor noBus("unix:path=" + (dir.path() / "no-such-bus").string());
  const SleepHoldResult none = noBus.Hold();
  EXPECT_FALSE(none.Held);
  EXPECT_EQ(none.Text, "not held off: no system bus to ask logind (No such file or directory)");
  EXPECT_EQ(noBus.Descriptor(), -1);

  PrivateBus bus(false);
  ASSERT_TRUE(bus.Ready());
  LogindInhibitor noLogind(bus.Address());
  const SleepHoldResult r = noLogind.Hold();
  EXPECT_FALSE(r.Held);
  EXPECT_TRUE(r.Text.starts_with("not held off: logind is not on the system bus (")) << r.Text;
  noLogind.Release();  // nothing to let go of
}

#endif

#ifdef _WIN32

// The system as a test plays it: each call logged, the answers set per case.
struct FakePower {
  static inline std::vector<std::string> calls;
  static inline bool createFails = false, systemFails = false, executionFails = false, stateFails = false;
  static inline std::wstring reason;
  static HANDLE WINAPI Create(PREASON_CONTEXT c) {
    calls.push_back("create");
    if (c->Flags == POWER_REQUEST_CONTEXT_SIMPLE_STRING) reason = c->Reason.SimpleReasonString;
    return createFails ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(0x42);
  }
  static BOOL WINAPI Set(HANDLE, POWER_REQUEST_TYPE t) {
    calls.push_back(t == PowerRequestSystemRequired ? "set system" : t == PowerRequestExecutionRequired ? "set execution" : "set ?");
    return !((t == PowerRequestSystemRequired && systemFails) || (t == PowerRequestExecutionRequired && executionFails));
  }
  static BOOL WINAPI Clear(HANDLE, POWER_REQUEST_TYPE t) {
    calls.push_back(t == PowerRequestSystemRequired ? "clear system" : "clear execution");
    return TRUE;
  }
  static BOOL WINAPI Close(HANDLE h) {
    calls.push_back(h == reinterpret_cast<HANDLE>(0x42) ? "close" : "close ?");
    return TRUE;
  }
  static EXECUTION_STATE WINAPI State(EXECUTION_STATE s) {
    calls.push_back(s == (ES_CONTINUOUS | ES_SYSTEM_REQUIRED) ? "state system" : s == ES_CONTINUOUS ? "state continuous" : "state ?");
    return stateFails ? 0 : ES_CONTINUOUS;
  }
  static DWORD WINAPI LastError() { return 120; }
  static PowerRequestCalls Calls() { return {Create, Set, Clear, Close, State, LastError}; }
};

TEST(WindowsPowerRequestTest, ThePowerRequestOrTheExecutionStateAndWhatEachLetsGo) {
  struct Case {
    const char* name;
    bool createFails, systemFails, executionFails, stateFails;
    bool held;
    std::string text;
    std::vector<std::string> calls;  // Hold, then Release
  };
  const std::vector<Case> cases = {
      {"a power request", false, false, false, false, true,
       "held off by a power request (system and execution required)",
       {"create", "set system", "set execution", "clear execution", "clear system", "close"}},
      {"no execution request (before Windows 8)", false, false, true, false, true,
       "held off by a power request (system required; the execution request failed)",
       {"create", "set system", "set execution", "clear system", "close"}},
      {"no power request (Wine)", true, false, false, false, true,
       "held off by the thread's execution state (system required; PowerCreateRequest failed (error 120))",
       {"create", "state system", "state continuous"}},
      {"the system request refused", false, true, false, false, true,
       "held off by the thread's execution state (system required; PowerSetRequest for the system failed (error 120))",
       {"create", "set system", "set execution", "clear execution", "close", "state system", "state continuous"}},
      {"nothing answers", true, false, false, true, false,
       "not held off: PowerCreateRequest failed (error 120), and SetThreadExecutionState failed (error 120)",
       {"create", "state system"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePower::calls.clear();
    FakePower::createFails = c.createFails;
    FakePower::systemFails = c.systemFails;
    FakePower::executionFails = c.executionFails;
    FakePower::stateFails = c.stateFails;
    {
      WindowsPowerRequest request(FakePower::Calls());
      const SleepHold hold(request);
      EXPECT_EQ(hold.Result().Held, c.held);
      EXPECT_EQ(hold.Result().Text, c.text);
    }
    EXPECT_EQ(FakePower::calls, c.calls);
  }
  EXPECT_EQ(FakePower::reason,
            L"Replacing the firmware of the USB-C PD controller: sleep or shutdown now could leave it without firmware");
}

TEST(WindowsPowerRequestTest, TheSystemsOwnCallsHoldSleepOff) {
  // Windows gives a power request; Wine 8 has none (PowerCreateRequest fails with 120) and answers
  // SetThreadExecutionState: either way sleep is held off.
  WindowsPowerRequest request(SystemPowerRequestCalls());
  const SleepHoldResult r = request.Hold();
  EXPECT_TRUE(r.Held) << r.Text;
  EXPECT_TRUE(r.Text.starts_with("held off by ")) << r.Text;
  request.Release();
}

#endif

}  // namespace
}  // namespace pd::test
