// The MIME part tree: one TMimePart per entity of a message, with its header fields, its
// body lines and its sub-parts, and decoding of a part's body into UTF-8.
//
// No part copies lines: every line list of a part is a view into the line storage the root
// was given (SetLines copies once; shareLines, as the message object uses it, not at all).
// Building, walking and destroying a tree use explicit work lists, never recursion, so the
// depth of nesting is limited only by the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mime/charset.h"
#include "strtools/indexiterator.h"
#include "strtools/packedlines.h"
#include "strtools/stringlist.h"

namespace tarvex {

// Primary media type of a part as a code.
enum TMimePrimary : std::uint8_t { MP_TEXT, MP_MULTIPART, MP_MESSAGE, MP_BINARY };

// Content transfer encoding of a part as a code.
enum TMimeEncoding : std::uint8_t {
  ME_7BIT,
  ME_8BIT,
  ME_QUOTED_PRINTABLE,
  ME_BASE64,
  ME_UU,
  ME_XX,
};

class TMimePart;

// Hook called with each part of a walk over the tree (WalkPart).
using THookWalkPart = std::function<void(TMimePart& Sender)>;

// A read-only list of lines: a range of the line storage a tree is built from, optionally
// seen right-trimmed (every byte 0x00 to 0x20 removed at the end, as for the lines below a
// message part). Entries are views; a copy of the list keeps the storage alive, but a tree
// built on a message's Lines (TMimeMess) sees those lines change when the message is refilled.
class LineView {
 public:
  using value_type = std::string_view;

  LineView() = default;
  LineView(std::shared_ptr<const PackedLines> store, std::size_t first, std::size_t last, bool rtrimmed)
      : store_(std::move(store)), first_(first), last_(last), rtrimmed_(rtrimmed) {}

  std::size_t size() const { return last_ - first_; }
  bool empty() const { return first_ == last_; }
  // Entry i (0-based); i must be below size(). A view into lines that have since been
  // refilled with fewer gives "" past their end rather than reading beyond them.
  std::string_view operator[](std::size_t i) const {
    if (first_ + i >= store_->size()) return {};
    std::string_view s = (*store_)[first_ + i];
    if (rtrimmed_) {
      while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
    }
    return s;
  }
  using const_iterator = IndexIterator<LineView>;
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }
  // The entries copied into a list of their own.
  TStringList toStringList() const;

  // Internal: where the range lies in the storage.
  const std::shared_ptr<const PackedLines>& store() const { return store_; }
  std::size_t first() const { return first_; }
  std::size_t last() const { return last_; }
  bool rightTrimmed() const { return rtrimmed_; }

 private:
  std::shared_ptr<const PackedLines> store_;
  std::size_t first_ = 0;
  std::size_t last_ = 0;
  bool rtrimmed_ = false;
};

class DelimiterIndex;

// One MIME entity. The owner fills Lines (SetLines) and calls SplitParts; afterwards the
// fields and the sub-parts can be read, and DecodeBody can run any number of times. Nothing
// here rejects input: every malformed structure has a defined outcome.
class TMimePart {
 public:
  TMimePart();
  // Destroys the whole subtree, without recursion.
  virtual ~TMimePart();
  TMimePart(const TMimePart&) = delete;
  TMimePart& operator=(const TMimePart&) = delete;

  // Primary type as last assigned; assigning sets PrimaryCode by prefix, case-insensitive:
  // "TEXT" MP_TEXT, "MULTIPART" MP_MULTIPART, "MESSAGE" MP_MESSAGE, anything else MP_BINARY.
  const std::string& Primary() const { return primary_; }
  void SetPrimary(std::string_view value);
  TMimePrimary PrimaryCode() const { return primaryCode_; }
  void SetPrimaryCode(TMimePrimary value) { primaryCode_ = value; }
  const std::string& Secondary() const { return secondary_; }
  void SetSecondary(std::string_view value) { secondary_ = value; }
  // Transfer encoding as last assigned; assigning sets EncodingCode by prefix,
  // case-insensitive: "8BIT", "QUOTED-PRINTABLE", "BASE64", "X-UU", "X-XX"; else ME_7BIT.
  const std::string& Encoding() const { return encoding_; }
  void SetEncoding(std::string_view value);
  TMimeEncoding EncodingCode() const { return encodingCode_; }
  void SetEncodingCode(TMimeEncoding value) { encodingCode_ = value; }
  // Charset name assumed when a part names none ("UTF-8").
  const std::string& DefaultCharset() const { return defaultCharset_; }
  void SetDefaultCharset(std::string_view value) { defaultCharset_ = value; }
  // Charset name in effect; assigning an empty name does nothing, any other sets CharsetCode.
  const std::string& Charset() const { return charset_; }
  void SetCharset(std::string_view value);
  TMimeChar CharsetCode() const { return charsetCode_; }
  void SetCharsetCode(TMimeChar value) { charsetCode_ = value; }
  // Charset DecodeBody converts text into (UTF_8).
  TMimeChar TargetCharset() const { return targetCharset_; }
  void SetTargetCharset(TMimeChar value) { targetCharset_ = value; }
  const std::string& Description() const { return description_; }
  void SetDescription(std::string_view value) { description_ = value; }
  // Content-Disposition type, upper case as parsed.
  const std::string& Disposition() const { return disposition_; }
  void SetDisposition(std::string_view value) { disposition_ = value; }
  const std::string& ContentID() const { return contentID_; }
  void SetContentID(std::string_view value) { contentID_ = value; }
  const std::string& Boundary() const { return boundary_; }
  void SetBoundary(std::string_view value) { boundary_ = value; }
  const std::string& FileName() const { return fileName_; }
  void SetFileName(std::string_view value) { fileName_ = value; }

  // The raw lines of the part: header, empty line, body. Below a message part they are
  // right-trimmed. SetLines gives the part a copy of its own (the owner's fill); shareLines
  // builds on the owner's storage without a copy, which must then stay unchanged until the
  // next SplitParts for as long as the tree is read.
  const LineView& Lines() const { return lines_; }
  void SetLines(const TStringList& lines);
  void shareLines(std::shared_ptr<const PackedLines> lines);
  // Body lines (empty for multipart parts that have sub-parts and for message parts).
  const LineView& PartBody() const { return partBody_; }
  // Header lines, unfolded.
  const PackedLines& Headers() const { return headers_; }
  // Multipart preamble, and epilogue (right-trimmed).
  const LineView& PrePart() const { return prePart_; }
  const LineView& PostPart() const { return postPart_; }
  // The body bytes as the last DecodeBody left them.
  const std::string& DecodedLines() const { return decodedLines_; }

  const THookWalkPart& OnWalkPart() const { return onWalkPart_; }
  void SetOnWalkPart(THookWalkPart hook) { onWalkPart_ = std::move(hook); }
  // Carried for writers of parts; reading never uses it (78).
  std::int32_t MaxLineLength() const { return maxLineLength_; }
  void SetMaxLineLength(std::int32_t value) { maxLineLength_ = value; }
  // Nesting depth: 0 for the root, parent's + 1 for a sub-part.
  std::int32_t SubLevel() const { return subLevel_; }
  void SetSubLevel(std::int32_t value) { subLevel_ = value; }
  // Depth limit for creating sub-parts; -1 (the default) means none.
  std::int32_t MaxSubLevel() const { return maxSubLevel_; }
  void SetMaxSubLevel(std::int32_t value) { maxSubLevel_ = value; }
  // True when a line of the part's own text (body, preamble, epilogue) opens a uuencoded block.
  bool AttachInside() const { return attachInside_; }
  // DecodeBody converts text parts into TargetCharset (true).
  bool ConvertCharset() const { return convertCharset_; }
  void SetConvertCharset(bool value) { convertCharset_ = value; }
  // DecodeBody converts HTML parts even when they declare their charset (false).
  bool ForcedHTMLConvert() const { return forcedHTMLConvert_; }
  void SetForcedHTMLConvert(bool value) { forcedHTMLConvert_ = value; }

  // Resets every field derived from Lines and destroys the sub-parts; keeps Lines,
  // DefaultCharset, SubLevel, MaxSubLevel, MaxLineLength and OnWalkPart.
  void ResetPart();
  std::int32_t SubPartCount() const;
  // The sub-part at index (0-based), or nullptr when index is negative or too large.
  TMimePart* SubPart(std::int32_t index);
  const TMimePart* SubPart(std::int32_t index) const;
  // A new empty sub-part appended to the list, with this part's DefaultCharset and
  // MaxSubLevel and SubLevel one deeper.
  TMimePart& NewSubPart();
  // Destroys every sub-part (whole subtrees, without recursion).
  void FreeSubParts();
  // MaxSubLevel is -1 or SubLevel is below it.
  bool NestingAllowed() const;
  // Rebuilds the part and its whole subtree from Lines. Cost is linear in the size of the
  // lines, however deep the nesting.
  void SplitParts();
  // Sets the header fields from Headers (defaults: text/plain, DefaultCharset, 8BIT).
  void ParsePartHeader();
  // Fills DecodedLines from PartBody: transfer encoding removed and, for text parts, converted
  // from CharsetCode into TargetCharset, except HTML that declares its charset in its head.
  void DecodeBody();
  // Calls this part's OnWalkPart (when set) for this part and each part below it, parents
  // before their sub-parts, sub-parts in order; iterative.
  void WalkPart();

  // True when line, upper-cased, begins with "BEGIN " and something other than bytes
  // 0x00-0x20 follows the blank.
  static bool StartsUUBlock(std::string_view line);
  // The value of parameter name (case-insensitive, whole name only) in a header line whose
  // parameters are separated by ";"; double quotes removed ("" inside quotes is one quote).
  // Empty when the parameter is missing or has no value.
  static std::string HeaderParameter(std::string_view line, std::string_view name);

 private:
  void splitThis(std::vector<TMimePart*>& pending, std::unique_ptr<DelimiterIndex>& index);
  // splitThis for a multipart from line x on (its header read): the preamble, the body parts
  // (queued in pending) or, where no nesting is allowed, the body whole, and the epilogue.
  void splitMultipart(std::size_t x, std::vector<TMimePart*>& pending, std::unique_ptr<DelimiterIndex>& index);
  // Sets attachInside_ when a line of view begins a uuencoded block.
  void noteUUBlock(const LineView& view);
  void readHeader(std::size_t& x);
  LineView lineRange(std::size_t first, std::size_t last, bool rtrimmed) const;

  std::string primary_;
  TMimePrimary primaryCode_ = MP_TEXT;
  std::string secondary_;
  std::string encoding_;
  TMimeEncoding encodingCode_ = ME_7BIT;
  std::string defaultCharset_;
  std::string charset_;
  TMimeChar charsetCode_ = ISO_8859_1;
  TMimeChar targetCharset_ = UTF_8;
  std::string description_;
  std::string disposition_;
  std::string contentID_;
  std::string boundary_;
  std::string fileName_;
  LineView lines_;
  LineView partBody_;
  PackedLines headers_;
  LineView prePart_;
  LineView postPart_;
  std::string decodedLines_;
  std::vector<std::unique_ptr<TMimePart>> subParts_;
  THookWalkPart onWalkPart_;
  std::int32_t maxLineLength_ = 78;
  std::int32_t subLevel_ = 0;
  std::int32_t maxSubLevel_ = -1;
  bool attachInside_ = false;
  bool convertCharset_ = true;
  bool forcedHTMLConvert_ = false;
};

}  // namespace tarvex
