#include "flashtool/i2c/shell.h"

namespace pd {

void RunShell(I2cDevice&, Console&) { throw wexception("the interactive shell is not built yet"); }

}  // namespace pd
