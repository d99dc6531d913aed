// The mailbox actions: connect and list the mailbox, then find, view or delete messages.
// Every failure ends the run through quit with its exit code; a routine that returns has
// succeeded. All of them read the run parameters from Parms.
#pragma once

#include <cstdint>
#include <memory>

#include "mailbox/matcher.h"  // firstTextPart, which the view action shares with the search
#include "pop3/pop3send.h"
#include "strtools/packedlines.h"
#include "strtools/stringlist.h"

namespace tarvex {

// The POP3 connection of the run: set by openMailbox, released by closeMailbox after QUIT.
extern std::unique_ptr<TPOP3Send> PopClient;
// The UIDL listing as two parallel lists in the server's order: message numbers (as text)
// and the unique id of each. Each list is one buffer of lines, not a string per entry: a
// listing of a million messages costs its text and a few bytes per message.
extern PackedLines MsgNumbers;
extern PackedLines MsgUids;

// Connects to Parms.host/port (port 110: plain text upgraded with STLS when offered; any
// other port: TLS from the first byte), logs in and checks that CAPA lists "UIDL" and "TOP"
// as whole lines in any letter case. Ends the run with code 14 first when Parms.maxSize
// times 1000 does not fit 32 bits, else with 10, 11 or 15.
void openMailbox();

// Fills MsgNumbers and MsgUids from UIDL. Ends the run with 12 when UIDL fails and with 20
// (and the line) for a listing line that is not exactly two blank-separated fields.
void listMessages();

// Reads each listed message with TOP, tests it against the criteria and prints the UID of
// each match on standard output as soon as it is found; stops after the first match unless
// Parms.range is range_all. Ends the run with code 1 when nothing matched. Without
// Parms.verbose, a terminal on standard error shows the progress line while it reads. In this and the
// other actions, a lost session (see TPOP3Send::sessionLost) ends the run with 23 at once:
// UIDs already printed stay, a message whose reply did not arrive whole is not judged.
void findMessages();

// Shows the message whose UID equals Parms.SearchStr exactly: header block, empty line,
// decoded text of its first text part. Prints nothing for a message without a text part.
// Ends the run with code 1 when no listed UID is equal.
void viewMessage();

// Marks the message whose UID equals Parms.SearchStr for deletion (it goes when QUIT is
// sent). Ends the run with 1 when the UID is not listed, with 17 when DELE is refused and
// with 23 when its reply is lost.
void deleteMessage();

// Sends QUIT and releases PopClient. After a delete, ends the run with 17 unless QUIT was
// answered "+OK": only then has the server deleted the message. After find or view, a lost
// QUIT reply ends the run with 23; a whole "-ERR" does not matter.
void closeMailbox();

}  // namespace tarvex
