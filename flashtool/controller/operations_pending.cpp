// Operations whose work is not built yet: each answers so instead of pretending to work.
#include "flashtool/controller/operations.h"

namespace pd {

void UpdateFlash(I2cDevice&, RunContext&) { throw wexception("the full update is not built yet"); }

}  // namespace pd
