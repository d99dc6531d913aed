#include "mailbox/report.h"

#include <cstdio>
#include <cstdlib>

#include "mime/mimemess.h"

namespace tarvex {

namespace {

// "YYYY-MM-DDTHH:MM:SS+hh:mm" with room to spare.
constexpr std::size_t kDateTextSize = 40;
constexpr int kMinutesPerHour = 60;
constexpr unsigned char kDel = 0x7F;
constexpr std::uint32_t kFirstC1 = 0x80;
constexpr std::uint32_t kLastC1 = 0x9F;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// The length of the well-formed UTF-8 sequence at the start of text (no overlong forms, no
// surrogates, nothing above U+10FFFF) and its code point in cp; 0 when it is none.
std::size_t utf8Sequence(std::string_view text, std::uint32_t& cp) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b = byte(0);
  std::size_t len = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    cp = b & 0x1Fu;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    cp = b & 0x0Fu;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    cp = b & 0x07u;
  } else {
    return 0;
  }
  if (text.size() < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(k) & 0xC0u) != 0x80u) return 0;
    cp = (cp << 6) | (byte(k) & 0x3Fu);
  }
  constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
  if (cp < kSmallest[len] || cp > 0x10FFFF || surrogate) return 0;
  return len;
}

bool isC1(std::uint32_t cp) { return cp >= kFirstC1 && cp <= kLastC1; }

void appendSummaryText(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += b < 0x20 || b == kDel ? ' ' : static_cast<char>(b);
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t len = utf8Sequence(text.substr(i), cp);
    if (len == 0) {
      // A lone byte in the C1 range is a control to a terminal that reads Latin-1.
      out += isC1(b) ? ' ' : static_cast<char>(b);
      ++i;
      continue;
    }
    if (isC1(cp)) {
      out += ' ';
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
}

void appendEscapedUnit(std::string& out, std::uint32_t cp) {
  char unit[8];
  std::snprintf(unit, sizeof unit, "\\u%04x", static_cast<unsigned>(cp));
  out += unit;
}

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20 || b == kDel) {
            appendEscapedUnit(out, b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t len = utf8Sequence(text.substr(i), cp);
    if (len == 0) {
      out += kReplacement;
      ++i;
    } else {
      if (isC1(cp)) {
        appendEscapedUnit(out, cp);
      } else {
        out.append(text.substr(i, len));
      }
      i += len;
    }
  }
  out += '"';
}

void appendJsonList(std::string& out, const TStringList& entries) {
  out += '[';
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    appendJsonString(out, entries[i]);
  }
  out += ']';
}

// The object's members up to and including subject, without the closing brace.
std::string jsonMembers(const ReportFields& f) {
  std::string out = "{\"format\": " + std::to_string(kReportFormatVersion);
  out += ", \"uid\": ";
  appendJsonString(out, f.uid);
  out += ", \"number\": " + std::to_string(f.number);
  out += ", \"date\": ";
  out += f.date == 0 ? std::string("null") : '"' + isoDate(f.date, f.utcOffset) + '"';
  out += ", \"from\": ";
  appendJsonString(out, f.from);
  out += ", \"to\": ";
  appendJsonList(out, f.to);
  out += ", \"cc\": ";
  appendJsonList(out, f.cc);
  out += ", \"subject\": ";
  appendJsonString(out, f.subject);
  return out;
}

}  // namespace

ReportFields reportFields(const TMessHeader& header, std::string_view uid, int32_t number) {
  ReportFields f;
  f.uid = uid;
  f.number = number;
  f.date = header.Date;
  f.utcOffset = LocalUtcOffset();
  f.from = header.From;
  f.to = header.ToList;
  f.cc = header.CCList;
  f.subject = header.Subject;
  return f;
}

std::string summaryDate(TDateTime date) {
  if (date == 0) return {};
  const DateTimeParts p = splitDateTime(date);
  char text[kDateTextSize];
  const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", p.year, p.month, p.day, p.hour, p.minute);
  return std::string(text, static_cast<std::size_t>(n));
}

std::string isoDate(TDateTime date, int utcOffset) {
  const DateTimeParts p = splitDateTime(date);
  const int offset = std::abs(utcOffset);
  char text[kDateTextSize];
  const int n =
      std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", p.year, p.month, p.day, p.hour,
                    p.minute, p.second, utcOffset < 0 ? '-' : '+', offset / kMinutesPerHour, offset % kMinutesPerHour);
  return std::string(text, static_cast<std::size_t>(n));
}

std::string jsonString(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

std::string summaryLine(const ReportFields& fields) {
  std::string out;
  appendSummaryText(out, fields.uid);
  out += '\t';
  out += summaryDate(fields.date);
  out += '\t';
  appendSummaryText(out, fields.from);
  out += '\t';
  appendSummaryText(out, fields.subject);
  out += '\n';
  return out;
}

std::string jsonLine(const ReportFields& fields) { return jsonMembers(fields) + "}\n"; }

std::string jsonLine(const ReportFields& fields, const ViewText& text) {
  std::string out = jsonMembers(fields);
  out += ", \"text\": ";
  if (text) {
    appendJsonString(out, *text);
  } else {
    out += "null";
  }
  out += "}\n";
  return out;
}

}  // namespace tarvex
