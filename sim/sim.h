// The virtual PD controller on a simulated I2C bus, for tests and for the no-hardware build.
//
// Building a bench in a test:
//
//   #include "sim/sim.h"
//   pd::sim::VirtualClock clock;                  // sleeps, busy waits and transfers advance it
//   pd::sim::SimBus bus(clock);                   // a pd::I2cPlatform
//   pd::sim::PdController& pd = pd::sim::AddDefaultBench(bus);   // "I2C1", device at 0x40
//   // or by hand:
//   //   bus.AddController("I2C1", "SIM\\I2C1", /*inUse=*/{0x50});
//   //   pd::sim::DeviceConfig cfg = pd::sim::DefaultDeviceConfig();   // or DeviceConfig{} (blank)
//   //   cfg.Image = myImage;  cfg.Faults.push_back(pd::sim::Fault::NotReadyAt(3));
//   //   pd::sim::PdController& pd = bus.AddDevice("I2C1", 0x40, cfg);
//   pd::Environment env{console, clock, bus, folder};     // run the tool's code against it
//   auto device = pd::OpenDevice(bus, 0x40, true);        // or open a pd::I2cDevice directly
//   ...
//   EXPECT_EQ(pd.Flash()[0x4A], 0x00);  EXPECT_TRUE(pd.RunsFirmware());
//   bus.Transcript();   // "t=<us> W FF C0  => FullTransfer 2" ... one line per transfer
//   clock.NowMicroseconds();
//
// A bench described by an i2c-sim.ini (the README documents the file): sim::LoadBench(folder)
// gives a SimBench with its Clock() and Bus(); it saves the state file when destroyed.
//
// Each transfer advances the clock by its time on the wire (9 clock periods per byte, address
// byte included, plus start, repeated start and stop, at the opening's bus speed); the model
// acts at the end of the write phase / start of the read phase. Faults (DeviceConfig::Faults)
// sit in front of the model (nack, partial, stretch, unknown, throw, power-loss, counted per
// device from transfer 1: the fault layer of faulty.h, which can stand in front of any backend's
// device too) or in it (not-ready, erase-stuck, stuck-bits, no-handover,
// no-restart). See controller.h for the register map the model answers. In place of the model a
// device can answer from a recorded run: bus.AddReplayDevice(...) with sim::ParseRecording(...)
// (replay.h), or `replay =` in i2c-sim.ini.
#pragma once

#include "sim/bench.h"
#include "sim/bus.h"
#include "sim/clock.h"
#include "sim/controller.h"
#include "sim/replay.h"
