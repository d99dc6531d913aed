// A fetched message: its raw lines, its decoded header fields and its tree of MIME parts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "mime/charset.h"
#include "mime/maildate.h"
#include "mime/mimepart.h"
#include "strtools/packedlines.h"
#include "strtools/stringlist.h"

namespace tarvex {

// Priority of a message, from its Priority, X-Priority and X-MSMAIL-Priority headers.
enum TMessPriority : std::uint8_t { MP_unknown, MP_low, MP_normal, MP_high };

// The decoded header fields of a message. A header the reader does not know goes to
// CustomHeaders; a value it cannot read leaves the field's default. Derive from it and
// override ParseHeaderLine to recognise more headers.
class TMessHeader {
 public:
  // Empty fields, Date 0, Priority MP_unknown, CharsetCode SystemCharset (UTF_8).
  TMessHeader();
  virtual ~TMessHeader();
  TMessHeader(const TMessHeader&) = delete;
  TMessHeader& operator=(const TMessHeader&) = delete;

  // One unfolded header line into its field; true when the name (case-insensitive, colon
  // included, at the first byte) is one the reader knows, Content-* and MIME-Version
  // included (those are left to the part tree and stored nowhere).
  virtual bool ParseHeaderLine(const std::string& line);
  // Empties every field but CharsetCode; Date 0, Priority MP_unknown.
  virtual void ClearHeader();
  // Clears, then reads the header section at the start of lines (up to the first empty
  // logical line, or the end) into the fields; unknown lines go to CustomHeaders.
  void ParseHeaderLines(const TStringList& lines);
  void ParseHeaderLines(const PackedLines& lines);
  // ParseHeaderLines for header lines already unfolded, one logical line each (as
  // TMimePart::Headers holds them); an empty entry ends the section there too.
  void parseUnfoldedLines(const PackedLines& unfolded);

  std::string From;    // encoded-words decoded, like every text below but XMailer
  TStringList ToList;  // one entry per address of every To header
  TStringList CCList;  // one entry per address of every CC header
  std::string Subject;
  std::string Organization;
  PackedLines CustomHeaders;  // unknown header lines, unfolded, in order
  TDateTime Date = 0;         // local time; 0 when there is no Date header
  std::string XMailer;        // not decoded
  TMimeChar CharsetCode;      // charset encoded-words are decoded into
  std::string ReplyTo;
  std::string MessageID;  // between the angle brackets
  TMessPriority Priority = MP_unknown;

 private:
  template <class Lines>
  void parseLines(const Lines& lines, bool unfolded);

  TMessPriority priorityCandidates_[3] = {MP_unknown, MP_unknown, MP_unknown};
  // Each unfolded header line in turn, reused from line to line.
  std::string line_;
};

// The text between the first "<" and the next ">", trimmed; without "<" the whole text trimmed.
std::string ExtractAngleAddr(std::string_view text);

// Priority of a priority header line from the first word of its value: 1-2 high, 3 normal,
// 4-5 low, other numbers unknown; words urgent/high/highest, normal/medium,
// low/lowest/no-priority/non-urgent (any case); anything else MP_unknown.
TMessPriority ParsePriority(std::string_view line);

// A message: fill Lines, call ParseMessage, then read Header and MessagePart. Reusable: call
// ClearMessage before the next message. The part tree views Lines without a copy: what is
// read from the tree holds until Lines change.
class TMimeMess {
 public:
  TMimeMess();
  // Uses header (a class derived from TMessHeader) as Header; a null one gives a TMessHeader.
  explicit TMimeMess(std::unique_ptr<TMessHeader> header);
  virtual ~TMimeMess();
  TMimeMess(const TMimeMess&) = delete;
  TMimeMess& operator=(const TMimeMess&) = delete;

  // Resets MessagePart, empties Lines and clears Header.
  virtual void ClearMessage();
  // Decodes Lines into Header and builds the part tree under MessagePart from all of Lines.
  void ParseMessage();

  // The message as received, one entry per line without line ends.
  PackedLines& Lines() { return *lines_; }
  const PackedLines& Lines() const { return *lines_; }
  TMessHeader& Header() { return *header_; }
  const TMessHeader& Header() const { return *header_; }
  // Root of the part tree.
  TMimePart& MessagePart() { return *messagePart_; }
  const TMimePart& MessagePart() const { return *messagePart_; }

 private:
  std::unique_ptr<TMimePart> messagePart_;
  std::shared_ptr<PackedLines> lines_;
  std::unique_ptr<TMessHeader> header_;
};

}  // namespace tarvex
