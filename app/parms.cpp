#include "app/parms.h"

namespace tarvex {
TParms Parms;
void dumpParms() {}
}  // namespace tarvex
