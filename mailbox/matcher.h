// The find action's test of one parsed message against the run's criteria, and the first
// text part that the search and the view read. Works on what it is given: no run state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mime/htmltext.h"
#include "strtools/stringlist.h"

namespace tarvex {

class TMessHeader;
class TMimeMess;
class TMimePart;

// What a judgement reads of one message: the decoded From, To entries and Subject, and the
// decoded text of the first text part (lines end at LF, CR or CR LF). Filled again for each
// message, so the strings keep their storage from one message to the next.
struct MessageFields {
  std::string from;
  TStringList to;
  std::string subject;
  bool hasText = false;  // false: the message has no text part, and text is empty
  std::string text;
  // The part is text/html: the judgement also reads text as a reader shows it.
  bool html = false;
};

// Copies From, the To entries and Subject of header into fields.
void readHeaderFields(const TMessHeader& header, MessageFields& fields);
// Decodes the first text part of mess into fields (hasText false when there is none).
void readTextFields(TMimeMess& mess, MessageFields& fields);
// Both readings.
void readFields(TMimeMess& mess, MessageFields& fields);

// The criteria of a find run, lower-cased once for the whole walk; an empty one is not
// applied.
struct Criteria {
  std::string from;
  std::string to;
  std::string subject;
  std::string search;

  // The criteria from texts in any letter case.
  static Criteria lowered(std::string_view from, std::string_view to, std::string_view subject,
                          std::string_view search);
};

// noTextPart: every header criterion held, the search string is not in the Subject and the
// message has no text part to look in; it does not match.
enum class Verdict { match, noMatch, noTextPart };

class Matcher {
 public:
  explicit Matcher(Criteria want) : want_(std::move(want)) {}

  // Tests fields in the fixed order From, To (any entry), Subject, then the search string in
  // the Subject or else in one line of the text, and when that text is HTML also in one line
  // of it as a reader shows it (HtmlTextReader); the first test that fails decides.
  Verdict judge(const MessageFields& fields);
  // Whether judge would look at the text of fields whose header fields are read: every
  // header criterion holds and the search string is not in the Subject.
  bool needsText(const MessageFields& fields);
  // judge of the fields of mess; decodes the first text part only when needsText says so.
  Verdict judge(TMimeMess& mess);

 private:
  // The verdict of the header criteria alone, or nothing when the text decides.
  std::optional<Verdict> headerVerdict(const MessageFields& fields);
  // The search string's test on the text, once the headers left it open.
  Verdict textVerdict(const MessageFields& fields);

  Criteria want_;
  MessageFields fields_;
  // Reused from test to test, so the walk does not allocate for each fold.
  std::string scratch_;
  // The reader's text of an HTML part, its storage reused the same way.
  HtmlTextReader htmlText_;
};

// Whether field contains needle, ASCII letters compared without case; needle is lower case
// and not empty. field is folded into scratch.
bool containsFolded(std::string_view field, std::string_view needle, std::string& scratch);

// Whether one line of text (lines end at LF, CR or CR LF) contains needle, as containsFolded.
bool someLineContains(std::string_view text, std::string_view needle, std::string& scratch);

// someLineContains for text whose ASCII capitals are already folded to lower case.
bool someLineContains(std::string_view lowered, std::string_view needle);

// The first leaf of the tree under part whose primary type is text, depth first in document
// order, or nullptr. The walk keeps its own stack, so any nesting depth is safe.
TMimePart* firstTextLeaf(TMimePart& part);

// Finds the first text leaf of the tree under part and loads its decoded text into lines
// (split at LF, CR or CR LF; a final line end adds no empty line). Returns false, leaving
// lines alone, when the tree has no text leaf.
bool firstTextPart(TMimePart& part, TStringList& lines);

}  // namespace tarvex
