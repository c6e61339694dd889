// The flash tool executable: the console, the linked bus backend and the entry.
#include <string>
#include <vector>

#include "flashtool/app/entry.h"
#include "flashtool/i2c/backend.h"
#include "flashtool/i2c/recording.h"
#include "flashtool/os/console.h"
#include "flashtool/os/files.h"
#include "flashtool/os/interruption.h"

#ifdef _WIN32
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  // Run by the elevated launcher from the user's folder, where anyone may drop a file: a DLL that
  // a system component loads later by its bare name (the runtime's activation of the I2C
  // classes) is looked for in System32 only.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(pd::NarrowToUtf8(argv[i]));
#else

int main(int argc, char** argv) {
  pd::ReserveStandardStreams();
  std::vector<std::string> args(argv, argv + argc);
#endif
  // A console that has gone away must not end an update halfway.
  pd::IgnoreBrokenPipes();
  pd::StdConsole console;
  pd::WorkingFolder folder;
  // Reads a recording and touches no bus: no backend is made (a bench's state file stays as it is).
  if (pd::IsExplainCommand(args)) return pd::ExplainCommand(args, console, folder);
  pd::Backend backend;
  pd::RunRecording recording;
  try {
    backend = pd::MakeBackend(folder);
    // Asked for by the environment, so that the launcher's fixed command line can record too.
    const std::string recordFile = pd::EnvironmentText(pd::kRecordVariable).value_or("");
    backend.i2c = recording.Wrap(std::move(backend.i2c), *backend.clock, folder, recordFile.c_str(), args, &console);
  } catch (const std::exception& e) {
    console.Err("Error: %s\n", e.what());
    return 1;
  }
  // What the run prints goes into the recording as well, and to the console unchanged.
  pd::Environment env{recording.PrintsOn(console), *backend.clock, *backend.i2c, folder, *backend.power,
                       *backend.sleep};
  int code = pd::ToolMain(args, env);
  try {
    if (backend.finish) backend.finish();
  } catch (const std::exception& e) {
    console.Err("Error: %s\n", e.what());
    code = 1;
  }
  recording.ReportFailure(console);
  // A request to stop that came while the controller was out of TCPC mode, now the run is done.
  pd::HonourHeldInterruption();
  return code;
}
