// Program entry: read the parameters, then do the one action of this run.
#include <span>

#include "app/parms.h"
#include "app/quit.h"
#include "app/usage.h"
#include "cli/cmdline.h"
#include "cli/config.h"
#include "cli/passwordeval.h"
#include "mailbox/mailbox.h"
#include "mailbox/waitsearch.h"
#include "strtools/stringlist.h"

namespace tarvex {
namespace {

// ---------------------------------------------------------------------------
// Mailbox actions: find, view and delete.
// Order of a run: the password command (--passwordeval) if any, openMailbox, listMessages, then findMessages /
// viewMessage / deleteMessage by Parms.action (any other action: quit 13), then closeMailbox (QUIT).
// A find with --wait runs those steps in rounds instead (waitForMessage).
// ---------------------------------------------------------------------------
// Each step reports how it ended; any code but exit_no_error ends the run here.
void endUnlessOk(const Outcome& outcome) {
  if (!outcome.ok()) quit(outcome.code, outcome.text);
}

void runMailboxAction() {
  fetchPassword();
  // The index serves the search; a delete only takes its record out once it is done.
  if (Parms.action == find_action || Parms.action == delete_action) endUnlessOk(openIndex());
  if (Parms.action == find_action && Parms.waitSeconds) {
    endUnlessOk(waitForMessage());
    return;
  }
  const bool withSizes = Parms.action == find_action && msgIndex != nullptr;
  endUnlessOk(openMailbox(true, withSizes));
  endUnlessOk(listMessages(withSizes));
  switch (Parms.action) {
    case find_action: {
      FindRun run = findRunFromParms();
      endUnlessOk(findMessages(run));
      break;
    }
    case view_action: endUnlessOk(viewMessage()); break;
    case delete_action: endUnlessOk(deleteMessage()); break;
    default: quit(exit_action_out_of_range);
  }
  endUnlessOk(closeMailbox());
  if (Parms.action == delete_action) forgetDeleted();
}

void run(std::span<char*> argv) {
  const TStringList args(argv.begin(), argv.end());
  parseCmdLine(args);
  hideLoginPasswords(argv);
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
  tarvex::run(std::span<char*>(argv, static_cast<std::size_t>(argc)));
  return 0;
}
