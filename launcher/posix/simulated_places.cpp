// The places of a simulated PC on POSIX: its folder's, laid out as a Linux PC's (simulated_pc.h).
#include "launcher/posix/system.h"

namespace pd::launcher {

FleetPlaces SimulatedPcPlaces(const SimulatedPc& pc) {
  FleetPlaces places;
  places.Bus = "simulated";
  places.Simulated = true;
  // Below the PC's folder, walked by descriptor (see FleetPlaces).
  places.Pc = pc.Folder;
  places.LockFile = kPcLockFile;
  places.LogFolder = kPcLogFolder;
  places.RecordFile = kPcRecordFile;
  places.SimulatedModel = pc.Model;
  places.SystemLogFile = kPcSystemLogFile;
  // A bench that keeps no state of its own gets one for this run.
  if (!pc.BenchKeepsState) places.RunState = kPcControllerState;
  return places;
}

}  // namespace pd::launcher
