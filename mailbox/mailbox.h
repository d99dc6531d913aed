// The mailbox actions: connect and list the mailbox, then find, view or delete messages.
// Each reports how it ended as an Outcome, and the program body ends the run through quit
// with any code but exit_no_error, so a caller that goes on (a search repeated in rounds)
// decides for itself. All but findMessages read the run parameters from Parms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/parms.h"
#include "app/quit.h"
#include "mailbox/matcher.h"  // firstTextPart, which the view action shares with the search
#include "mailbox/messageindex.h"
#include "pop3/pop3send.h"
#include "strtools/packedlines.h"
#include "strtools/stringlist.h"

namespace tarvex {

// How an action ended: exit_no_error, or the exit code the run ends with and the text quit
// prints with it.
struct Outcome {
  int32_t code = exit_no_error;
  std::string text;

  bool ok() const { return code == exit_no_error; }
};

// The POP3 connection of the run: set by openMailbox, released by closeMailbox after QUIT.
extern std::unique_ptr<TPOP3Send> PopClient;
// The UIDL listing as two parallel lists in the server's order: message numbers (as text)
// and the unique id of each. Each list is one buffer of lines, not a string per entry: a
// listing of a million messages costs its text and a few bytes per message.
extern PackedLines MsgNumbers;
extern PackedLines MsgUids;
// Entry i of MsgNumbers read once with str_to_int: the number TOP and DELE send. The text
// stays for the verbose trace, which shows the number as listed.
extern std::vector<int32_t> msgNumberValues;
// Entry i: the size LIST gave the message of entry i of MsgUids, when the listing was asked
// for with sizes (for the index); else empty.
extern std::vector<int64_t> msgSizes;
// The index of --cache for this run; empty without one, or when it is off for this run.
extern std::unique_ptr<MessageIndex> msgIndex;

// Opens the index Parms.cache names (none when unset or "off") for the mailbox of Parms,
// before any connection. Gives code 32 and the file's name and why when the file must not
// be used; any other trouble is a warning line on standard error, and the run goes without.
[[nodiscard]] Outcome openIndex();

// Connects to Parms.host/port (port 110: plain text upgraded with STLS when offered; any
// other port: TLS from the first byte), logs in and checks that CAPA lists "UIDL" and "TOP"
// as whole lines in any letter case. Gives code 14 first when Parms.maxSize times 1000 does
// not fit 32 bits, else 10, 11 or 15. A failed login (10) is explained on standard error
// first (loginExplanation) unless explainFailure is false. withSizes: LIST is to follow
// UIDL, and goes in the same write when commands may go ahead.
[[nodiscard]] Outcome openMailbox(bool explainFailure = true, bool withSizes = false);

// What a failed login of client is explained with: the line of its cause, a refused
// certificate's details, and hints and (with Parms.verbose) the server's words for a refusal.
std::string loginExplanation(const TPOP3Send& client);
// The cause of client's failed login in words ("" when it did not fail).
std::string loginFailureText(const TPOP3Send& client);

// Fills MsgNumbers, MsgUids and msgNumberValues from UIDL. Gives 12 when UIDL fails and 20
// (and the line) for a listing line that is not exactly two blank-separated fields or whose
// number str_to_int does not read as a positive number. withSizes: then fills msgSizes from
// LIST, and leaves it empty when LIST is refused or does not name every listed message.
[[nodiscard]] Outcome listMessages(bool withSizes = false);

// What one search walks and with what: given to findMessages, so that a search repeated in
// rounds keeps what it judged from one round to the next.
struct FindRun {
  // The connection and the listing (in a run PopClient, MsgNumbers, MsgUids and
  // msgNumberValues), read while findMessages runs.
  TPOP3Send* client = nullptr;
  const PackedLines* numbers = nullptr;
  const PackedLines* uids = nullptr;
  const std::vector<int32_t>* values = nullptr;
  Criteria criteria;
  RangeKind range = range_first;
  OutputFormat format = OutputFormat::uid;  // how each match is printed
  bool verbose = false;
  int32_t lines = 0;  // the TOP line count
  // UIDs judged in an earlier round: findMessages skips them, and adds each one it judges
  // when keepJudged is set.
  std::unordered_set<std::string> judged;
  bool keepJudged = false;
  // Set by findMessages: the listing indices it fetches with TOP, in listing order, and
  // whether it printed a match (which stays printed when the walk breaks later).
  std::vector<std::size_t> toFetch;
  bool printed = false;
  // The index, and the sizes its records are checked against (msgSizes); a message with a
  // good record is judged from it without TOP, and each one fetched is recorded. None:
  // nullptr, or sizes not one per listed message.
  MessageIndex* index = nullptr;
  const std::vector<int64_t>* sizes = nullptr;
};

// The FindRun of this run: the globals above and Parms (criteria, range, format, verbose,
// maxSize).
FindRun findRunFromParms();

// Reads each listed message not in run.judged with TOP (or from the index), tests it
// against the criteria and prints each match on standard output (its UID, or its line of
// run.format) as soon as it is found; stops after the first match unless run.range is
// range_all. Gives code 1 when nothing matched. Without run.verbose, a terminal on standard
// error shows the progress line while it reads. In this and the other actions, a lost
// session (see TPOP3Send::sessionLost) gives 23 at once: UIDs already printed stay, a
// message whose reply did not arrive whole is not judged.
[[nodiscard]] Outcome findMessages(FindRun& run);

// Shows the message whose UID equals Parms.SearchStr exactly: header block, empty line,
// decoded text of its first text part. Prints nothing for a message without a text part.
// Gives code 1 when no listed UID is equal.
[[nodiscard]] Outcome viewMessage();

// Marks the message whose UID equals Parms.SearchStr for deletion (it goes when QUIT is
// sent). Gives 1 when the UID is not listed, 17 when DELE is refused and 23 when its reply
// is lost.
[[nodiscard]] Outcome deleteMessage();

// Sends QUIT and releases PopClient. After a delete, gives 17 unless QUIT was answered
// "+OK": only then has the server deleted the message. After find or view, a lost QUIT
// reply gives 23; a whole "-ERR" does not matter.
[[nodiscard]] Outcome closeMailbox();

// After a delete whose QUIT was answered +OK: the message's record goes from the index.
void forgetDeleted();

}  // namespace tarvex
