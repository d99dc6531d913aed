// Program entry: read the parameters, then do the one action of this run.
#include "app/parms.h"
#include "app/quit.h"
#include "cli/cmdline.h"
#include "cli/config.h"
#include "strtools/stringlist.h"

namespace tarvex {
namespace {

// ---------------------------------------------------------------------------
// Mailbox actions: find, view and delete.
// Order of a run: openMailbox, listMessages, then findMessages / viewMessage /
// deleteMessage by Parms.action (any other action: quit 13), then SendQuit on
// PopClient and release it. The mailbox library is not linked into this build
// yet, so the run ends with a plain error rather than a made-up result.
// ---------------------------------------------------------------------------
void runMailboxAction() {
  switch (Parms.action) {
    case find_action:
    case view_action:
    case delete_action:
    default:
      quit(exit_action_out_of_range);
  }
}

void run(const TStringList& args) {
  parseCmdLine(args);
  if (Parms.verbose) dumpParms();
  switch (Parms.action) {
    case help_action: showHelp(); break;
    case version_action: showVersion(); break;
    case write_action: writeConfig(); break;
    default: runMailboxAction(); break;
  }
}

}  // namespace
}  // namespace tarvex

int main(int argc, char** argv) {
  const tarvex::TStringList args(argv, argv + argc);
  tarvex::run(args);
  return 0;
}
