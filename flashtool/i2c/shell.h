// The interactive I2C shell: single write, read and write-read transfers typed by hand.
//
// One command a line, words matched exactly (case counts):
//   write { 55 a0 ff }        one write of the listed bytes
//   read N                    one read of N bytes, printed
//   writeread { 55 a0 } N     the bytes written, a repeated start, N bytes read (one transfer)
//   info                      controller id, slave address and bus speed of the connection
//   help | h                  the command list
//   quit | q                  back to the caller
// Bytes are hexadecimal (an optional 0x, 0 to ff); counts are decimal, 1 to kShellMaxReadCount.
// A malformed line prints what is wrong and sends nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flashtool/i2c/i2c.h"
#include "flashtool/os/console.h"

namespace pd {

// The largest count one read takes. Linux i2c-dev refuses a message longer than 8192 bytes, so
// no platform the tool runs on carries more in one transfer; it is well above the controller's
// 256-byte flash page. The read buffer is made before the transfer, so the bound also keeps a
// typed count from asking for gigabytes.
inline constexpr std::uint32_t kShellMaxReadCount = 8192;

// The longest input line the shell takes (1 MB): far beyond what a person or a script types (a
// write of kShellMaxReadCount bytes with blanks is 24 KB). A longer line ends the shell with a
// wexception; input without line ends, such as /dev/zero, cannot fill the memory.
inline constexpr std::size_t kShellMaxLineLength = std::size_t{1} << 20;

// Prints the prompt and runs commands read from the console until "quit", the end of input, or
// an error (an input line longer than kShellMaxLineLength among them). Transfer failures are
// reported and the shell goes on; a platform exception from the device, and wexception "Invalid
// transfer status value" for a status the shell does not know, pass to the caller.
void RunShell(I2cDevice& device, Console& console);

}  // namespace pd
