#include "app/parms.h"
#include "app/quit.h"

int main() {
  tarvex::showHelp();
  return 0;
}
