// The find action's test of one parsed message against the run's criteria, and the first
// text part that the search and the view read. Works on what it is given: no run state.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "mime/htmltext.h"
#include "strtools/stringlist.h"

namespace tarvex {

class TMimeMess;
class TMimePart;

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

  // Tests mess in the fixed order From, To (any entry), Subject, then the search string in
  // the Subject or else in one line of the first text part, and when that part is HTML also
  // in one line of its text as a reader shows it (HtmlTextReader); the first test that fails
  // decides. Decodes that part's body when it gets that far.
  Verdict judge(TMimeMess& mess);

 private:
  Criteria want_;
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

// The first leaf of the tree under part whose primary type is text, depth first in document
// order, or nullptr. The walk keeps its own stack, so any nesting depth is safe.
TMimePart* firstTextLeaf(TMimePart& part);

// Finds the first text leaf of the tree under part and loads its decoded text into lines
// (split at LF, CR or CR LF; a final line end adds no empty line). Returns false, leaving
// lines alone, when the tree has no text leaf.
bool firstTextPart(TMimePart& part, TStringList& lines);

}  // namespace tarvex
