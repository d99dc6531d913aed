// The corpus of the CPU benchmark (scripts/bench-cpu) and the MIME job alone over it.
//
//   cpu_corpus write DIR COUNT [html-third]
//                                writes COUNT generated messages of typical mail into DIR
//                                (one file each, CR LF line ends), always the same ones;
//                                html-third makes every third one HTML only, as a newsletter
//                                or a shop's receipt is (tables, styled cells, links,
//                                references), the rest as before
//   cpu_corpus mime DIR          reads every message of DIR as a TOP reply of the default
//                                125 body lines would bring it, then runs the MIME job on
//                                each: parse the reply, decode the header, find and decode the
//                                first text part, fold and search for a word no message holds
//
// Under callgrind, --toggle-collect='*mimeJob*' counts the job alone; the stages are
// functions of their own (parseStage; judgeStage, the find action's matcher) for an
// inclusive split.
//
// The mix, by share of messages: plain us-ascii 21%; utf-8 8bit 5%; utf-8 quoted-printable
// 9%; iso-8859-1 5%; windows-1252 quoted-printable 2.5%; multipart/alternative text+HTML
// 26%; multipart/mixed text + 1-3 base64 attachments 13%; mixed(alternative + attachments)
// 8%; alternative(text, related(html, image)) 3%; HTML only 5%; base64 text 2.4%. Headers of
// 1-3 KB: Received chains, DKIM-Signature in 60%, List-* in 30%, References in 35%; subjects
// and display names plain or as UTF-8 / ISO-8859-1 encoded-words. Sizes 2-60 KB.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "mailbox/matcher.h"
#include "mime/mimemess.h"
#include "strtools/stringlist.h"

namespace {

using namespace tarvex;

constexpr int kTopLines = 125;  // what tarvex asks for with its default --maxsize of 10
constexpr std::size_t kMinBytes = 2000;
constexpr std::size_t kMaxBytes = 60000;
constexpr double kSizeSkew = 2.5;
constexpr std::size_t kTextWidth = 72;
constexpr std::size_t kBase64Width = 76;
constexpr unsigned kSeed = 20261221;
const char* const kNeedle = "quokkafeather";

// ---- generation -------------------------------------------------------------------------

using Rng = std::mt19937;

std::size_t below(Rng& rng, std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
bool chance(Rng& rng, unsigned percent) { return below(rng, 100) < percent; }

// clang-format off
const char* const kWords[] = {"meeting", "budget",  "report",   "schedule", "project", "team",     "review",
                              "invoice", "customer", "delivery", "update",  "please",  "thanks",   "regards",
                              "tomorrow", "office", "figures",  "draft",    "approval", "contract", "the",
                              "and",     "for",     "with",     "about",    "next",    "week",     "again",
                              "question", "server", "release",  "numbers",  "quarter", "agenda",   "minutes"};
// UTF-8 words, and the same letters in ISO-8859-1 / windows-1252.
const char* const kUtf8Words[] = {"Gr\xc3\xbc\xc3\x9f" "e", "M\xc3\xbcnchen", "caf\xc3\xa9", "na\xc3\xafve",
                                  "\xe2\x80\x9cquoted\xe2\x80\x9d", "5\xe2\x82\xac", "K\xc3\xb6ln", "stra\xc3\x9f" "e"};
const char* const kLatin1Words[] = {"Gr\xfc\xdf" "e", "M\xfcnchen", "caf\xe9", "na\xefve", "K\xf6ln", "stra\xdf" "e"};
const char* const kCp1252Words[] = {"\x93quoted\x94", "5\x80", "caf\xe9", "\x85more"};
const char* const kNames[] = {"Alice Smith", "Bob Jones", "Carol White", "Dave Brown", "Erin Green", "Frank Black"};
const char* const kEncodedNames[] = {"=?UTF-8?Q?J=C3=B6rg_M=C3=BCller?=", "=?ISO-8859-1?Q?Ren=E9_Dupr=E9?=",
                                     "=?UTF-8?B?w4lsb2RpZSBCw6lyYXJk?=", "=?iso-8859-1?q?Bj=F6rn_=C5berg?="};
const char* const kEncodedSubjects[] = {
    "=?UTF-8?Q?Re:_Besprechung_am_Donnerstag_=E2=80=93_Tagesordnung?=",
    "=?UTF-8?B?UXVhcnRhbHNiZXJpY2h0IGbDvHIgZGllIEdlc2Now6RmdHNmw7xocnVuZw==?=",
    "=?ISO-8859-1?Q?R=E9union_de_l'=E9quipe?= =?ISO-8859-1?Q?_demain?=",
    "Fwd: =?utf-8?q?Caf=C3=A9_order?= for the office"};
// clang-format on

std::string words(Rng& rng, std::size_t width, bool utf8 = false, bool latin1 = false, bool cp1252 = false) {
  std::string line;
  while (line.size() < width) {
    if (!line.empty()) line += ' ';
    if (utf8 && chance(rng, 8)) {
      line += kUtf8Words[below(rng, std::size(kUtf8Words))];
    } else if (latin1 && chance(rng, 8)) {
      line += kLatin1Words[below(rng, std::size(kLatin1Words))];
    } else if (cp1252 && chance(rng, 8)) {
      line += kCp1252Words[below(rng, std::size(kCp1252Words))];
    } else {
      line += kWords[below(rng, std::size(kWords))];
    }
  }
  return line;
}

std::string randomToken(Rng& rng, std::size_t n) {
  static const char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += kAlnum[below(rng, sizeof kAlnum - 1)];
  return s;
}

std::string base64Line(Rng& rng) {
  static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (std::size_t i = 0; i < kBase64Width; ++i) s += kB64[below(rng, 64)];
  return s;
}

std::string base64(std::string_view data) {
  static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (i < data.size()) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < data.size() ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Quoted-printable of text lines, soft breaks at 76.
void addQuotedPrintable(std::vector<std::string>& out, const std::vector<std::string>& text) {
  static const char kHex[] = "0123456789ABCDEF";
  for (const std::string& line : text) {
    std::string q;
    for (char ch : line) {
      const auto c = static_cast<unsigned char>(ch);
      std::string piece;
      if (c >= 0x80 || c == '=') {
        piece = {'=', kHex[c >> 4], kHex[c & 15]};
      } else {
        piece = std::string(1, ch);
      }
      if (q.size() + piece.size() > 75) {
        out.push_back(q + "=");
        q.clear();
      }
      q += piece;
    }
    out.push_back(q);
  }
}

std::vector<std::string> textLines(Rng& rng, std::size_t bytes, bool utf8, bool latin1 = false, bool cp1252 = false) {
  std::vector<std::string> lines;
  std::size_t n = 0;
  while (n < bytes) {
    std::string line = chance(rng, 10) ? std::string() : words(rng, kTextWidth - below(rng, 20), utf8, latin1, cp1252);
    n += line.size() + 2;
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string address(Rng& rng, bool encoded) {
  const std::string user = randomToken(rng, 3 + below(rng, 6));
  const std::string name = encoded ? kEncodedNames[below(rng, std::size(kEncodedNames))]
                                   : std::string("\"") + kNames[below(rng, std::size(kNames))] + "\"";
  return name + " <" + user + "@example." + (chance(rng, 50) ? "org" : "com") + ">";
}

void addHeader(Rng& rng, std::vector<std::string>& out, int index) {
  const int hops = 2 + static_cast<int>(below(rng, 6));
  for (int i = 0; i < hops; ++i) {
    out.push_back("Received: from mx" + std::to_string(below(rng, 90) + 10) + ".example.net (mx.example.net [192.0.2." +
                  std::to_string(below(rng, 250)) + "])");
    out.push_back("\tby mail.example.org (Postfix) with ESMTPS id " + randomToken(rng, 10));
    out.push_back("\tfor <user@example.org>; Mon, 21 Dec 2026 0" + std::to_string(below(rng, 10)) + ":1" +
                  std::to_string(below(rng, 10)) + ":00 +0100 (CET)");
  }
  if (chance(rng, 60)) {
    out.push_back("DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.com;");
    out.push_back("\ts=selector1; t=" + std::to_string(1700000000 + index) + ";");
    out.push_back("\th=from:to:subject:date:message-id:mime-version:content-type;");
    out.push_back("\tbh=" + randomToken(rng, 43) + "=;");
    out.push_back("\tb=" + randomToken(rng, 64));
    for (int i = 0; i < 4; ++i) out.push_back("\t " + randomToken(rng, 64));
  }
  const bool encodedFrom = chance(rng, 25);
  out.push_back("From: " + address(rng, encodedFrom));
  const int to = 1 + static_cast<int>(below(rng, 3));
  std::string toLine = "To: ";
  for (int i = 0; i < to; ++i) {
    if (i > 0) toLine += ",\r\n\t";
    toLine += address(rng, chance(rng, 15));
  }
  // Folded addresses are separate lines of the file.
  std::size_t start = 0;
  for (std::size_t p; (p = toLine.find("\r\n", start)) != std::string::npos; start = p + 2) {
    out.push_back(toLine.substr(start, p - start));
  }
  out.push_back(toLine.substr(start));
  if (chance(rng, 20)) out.push_back("Cc: " + address(rng, false));
  if (chance(rng, 30)) {
    out.push_back("Subject: " + std::string(kEncodedSubjects[below(rng, std::size(kEncodedSubjects))]));
  } else {
    out.push_back("Subject: " + words(rng, 20 + below(rng, 40)));
  }
  out.push_back("Date: Mon, 21 Dec 2026 0" + std::to_string(below(rng, 10)) + ":2" + std::to_string(below(rng, 10)) +
                ":17 +0100");
  out.push_back("Message-ID: <" + randomToken(rng, 20) + "@mail.example.com>");
  if (chance(rng, 35)) {
    out.push_back("In-Reply-To: <" + randomToken(rng, 20) + "@mail.example.com>");
    out.push_back("References: <" + randomToken(rng, 20) + "@mail.example.com>");
    const int more = static_cast<int>(below(rng, 5));
    for (int i = 0; i < more; ++i) out.push_back(" <" + randomToken(rng, 24) + "@mail.example.com>");
  }
  if (chance(rng, 30)) {
    out.push_back("List-Id: Project discussion <project.lists.example.org>");
    out.push_back("List-Unsubscribe: <mailto:project-leave@lists.example.org>,");
    out.push_back(" <https://lists.example.org/mailman/options/project>");
    out.push_back("List-Archive: <https://lists.example.org/pipermail/project/>");
    out.push_back("List-Post: <mailto:project@lists.example.org>");
    out.push_back("List-Help: <mailto:project-request@lists.example.org?subject=help>");
  }
  if (chance(rng, 40)) out.push_back("X-Mailer: Example Mail Client 4.2");
  out.push_back("X-Spam-Status: No, score=-" + std::to_string(below(rng, 5)) + ".1 required=5.0 tests=BAYES_00,");
  out.push_back("\tDKIM_SIGNED,DKIM_VALID autolearn=ham version=3.4.6");
  out.push_back("MIME-Version: 1.0");
}

struct Leaf {
  std::string type;  // full Content-Type value
  std::string encoding;
  std::vector<std::string> body;
};

Leaf plainLeaf(Rng& rng, std::size_t bytes, const std::string& charset, const std::string& encoding) {
  const bool utf8 = charset == "utf-8";
  const bool latin1 = charset == "iso-8859-1";
  const bool cp1252 = charset == "windows-1252";
  std::vector<std::string> text = textLines(rng, bytes, utf8, latin1, cp1252);
  Leaf leaf{"text/plain; charset=" + (chance(rng, 30) ? "\"" + charset + "\"" : charset) +
                (chance(rng, 30) ? "; format=flowed" : ""),
            encoding,
            {}};
  if (encoding == "quoted-printable") {
    addQuotedPrintable(leaf.body, text);
  } else if (encoding == "base64") {
    std::string all;
    for (const std::string& l : text) all += l + "\r\n";
    const std::string b = base64(all);
    for (std::size_t i = 0; i < b.size(); i += kBase64Width) leaf.body.push_back(b.substr(i, kBase64Width));
  } else {
    leaf.body = std::move(text);
  }
  return leaf;
}

Leaf htmlLeaf(Rng& rng, std::size_t bytes) {
  std::vector<std::string> html = {"<html>", "<head>"};
  if (chance(rng, 50)) html.push_back("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">");
  html.push_back("<style>p { margin: 0 }</style>");
  html.push_back("</head>");
  html.push_back("<body>");
  for (const std::string& l : textLines(rng, bytes, true)) html.push_back("<p>" + l + "</p>");
  html.push_back("</body>");
  html.push_back("</html>");
  Leaf leaf{"text/html; charset=\"utf-8\"", "quoted-printable", {}};
  addQuotedPrintable(leaf.body, html);
  return leaf;
}

// HTML as bulk senders write it: layout tables with styled cells, links with long tracking
// addresses, references and non-breaking spaces, in quoted-printable.
Leaf newsletterLeaf(Rng& rng, std::size_t bytes) {
  std::vector<std::string> html = {
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
      "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">",
      "<html><head><meta charset=\"utf-8\"><title>" + words(rng, 30) + "</title>",
      "<style type=\"text/css\">body { margin: 0; padding: 0 } td { font-family: Arial, sans-serif }",
      ".button a { color: #ffffff; text-decoration: none } @media only screen and (max-width: 600px) { "
      ".wrap { width: 100% !important } }</style></head>",
      "<body style=\"margin:0;padding:0;background-color:#f4f4f4\"><table role=\"presentation\" width=\"100%\" "
      "cellpadding=\"0\" cellspacing=\"0\" border=\"0\"><tr><td align=\"center\">"};
  std::size_t n = 0;
  while (n < bytes) {
    std::string row =
        "<tr><td class=\"wrap\" style=\"padding:12px 24px;font-size:14px;line-height:20px;color:#333333\">";
    row += words(rng, 40 + below(rng, 60), true);
    if (chance(rng, 40)) row += " &amp; " + words(rng, 20) + "&nbsp;&mdash;&nbsp;" + words(rng, 10);
    if (chance(rng, 50)) {
      row += " <a href=\"https://click.example.com/ls/click?upn=" + randomToken(rng, 80) +
             "\" target=\"_blank\" style=\"color:#1a73e8\">" + words(rng, 12) + "</a>";
    }
    if (chance(rng, 20))
      row += "<br><img src=\"https://img.example.com/" + randomToken(rng, 24) + ".png\" alt=\"\" width=\"600\">";
    row += "</td></tr>";
    n += row.size() + 2;
    html.push_back(std::move(row));
  }
  html.push_back(
      "<tr><td style=\"font-size:11px;color:#999999\">&copy; 2026 Example Shop &middot; "
      "<a href=\"https://example.com/unsubscribe\">Unsubscribe</a></td></tr>");
  html.push_back("</table></td></tr></table></body></html>");
  Leaf leaf{"text/html; charset=\"utf-8\"", "quoted-printable", {}};
  addQuotedPrintable(leaf.body, html);
  return leaf;
}

Leaf attachmentLeaf(Rng& rng, std::size_t bytes, int n) {
  static const char* const kTypes[] = {"application/pdf", "image/png", "image/jpeg",
                                       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"};
  const std::string name = "attachment-" + std::to_string(n) + (n % 2 ? ".pdf" : ".png");
  Leaf leaf{std::string(kTypes[below(rng, std::size(kTypes))]) + "; name=\"" + name + "\"", "base64", {}};
  for (std::size_t i = 0; i < bytes; i += kBase64Width + 2) leaf.body.push_back(base64Line(rng));
  return leaf;
}

void addLeaf(std::vector<std::string>& out, const Leaf& leaf, bool withDisposition = false) {
  out.push_back("Content-Type: " + leaf.type);
  out.push_back("Content-Transfer-Encoding: " + leaf.encoding);
  if (withDisposition) {
    const std::size_t n = leaf.type.find("name=");
    out.push_back("Content-Disposition: attachment; file" + leaf.type.substr(n));
  }
  out.push_back("");
  out.insert(out.end(), leaf.body.begin(), leaf.body.end());
}

std::string boundary(Rng& rng) {
  return "----=_Part_" + std::to_string(below(rng, 100000)) + "_" + randomToken(rng, 12);
}

void addMultipart(std::vector<std::string>& out, const std::string& subtype, const std::string& b,
                  const std::vector<std::vector<std::string>>& parts, bool preamble) {
  out.push_back("Content-Type: multipart/" + subtype + ";");
  out.push_back("\tboundary=\"" + b + "\"");
  out.push_back("");
  if (preamble) out.push_back("This is a multi-part message in MIME format.");
  for (const auto& p : parts) {
    out.push_back("--" + b);
    out.insert(out.end(), p.begin(), p.end());
  }
  out.push_back("--" + b + "--");
  out.push_back("");
}

std::vector<std::string> leafLines(const Leaf& leaf, bool disposition = false) {
  std::vector<std::string> v;
  addLeaf(v, leaf, disposition);
  return v;
}

std::vector<std::string> alternativeLines(Rng& rng, std::size_t bytes) {
  std::vector<std::string> v;
  addMultipart(
      v, "alternative", boundary(rng),
      {leafLines(plainLeaf(rng, bytes * 2 / 5, "utf-8", "quoted-printable")), leafLines(htmlLeaf(rng, bytes / 2))},
      false);
  return v;
}

std::string message(Rng& rng, int index, bool htmlThird) {
  std::vector<std::string> out;
  addHeader(rng, out, index);
  // Sizes between 2 and 60 KB on a log scale, most of them small.
  const double f = std::pow(std::uniform_real_distribution<double>(0, 1)(rng), kSizeSkew);
  const auto bytes = static_cast<std::size_t>(static_cast<double>(kMinBytes) *
                                              std::pow(static_cast<double>(kMaxBytes) / kMinBytes, f));
  const std::size_t kind = below(rng, 1000);
  auto withAttachments = [&](std::vector<std::vector<std::string>> parts, std::size_t attachBytes) {
    const int count = 1 + static_cast<int>(below(rng, 3));
    for (int i = 0; i < count; ++i) parts.push_back(leafLines(attachmentLeaf(rng, attachBytes / count, i), true));
    addMultipart(out, "mixed", boundary(rng), parts, true);
  };
  if (htmlThird && index % 3 == 2) {
    addLeaf(out, newsletterLeaf(rng, bytes));
  } else if (kind < 210) {
    addLeaf(out, plainLeaf(rng, bytes, "us-ascii", "7bit"));
  } else if (kind < 260) {
    addLeaf(out, plainLeaf(rng, bytes, "utf-8", "8bit"));
  } else if (kind < 350) {
    addLeaf(out, plainLeaf(rng, bytes, "utf-8", "quoted-printable"));
  } else if (kind < 400) {
    addLeaf(out, plainLeaf(rng, bytes, "iso-8859-1", "8bit"));
  } else if (kind < 425) {
    addLeaf(out, plainLeaf(rng, bytes, "windows-1252", "quoted-printable"));
  } else if (kind < 685) {
    addMultipart(
        out, "alternative", boundary(rng),
        {leafLines(plainLeaf(rng, bytes * 2 / 5, "utf-8", "quoted-printable")), leafLines(htmlLeaf(rng, bytes / 2))},
        chance(rng, 50));
  } else if (kind < 815) {
    withAttachments({leafLines(plainLeaf(rng, bytes / 5, chance(rng, 50) ? "utf-8" : "us-ascii", "7bit"))},
                    bytes * 4 / 5);
  } else if (kind < 895) {
    withAttachments({alternativeLines(rng, bytes / 4)}, bytes * 3 / 4);
  } else if (kind < 925) {
    std::vector<std::string> related;
    addMultipart(related, "related", boundary(rng),
                 {leafLines(htmlLeaf(rng, bytes / 3)), leafLines(attachmentLeaf(rng, bytes / 2, 0), true)}, false);
    addMultipart(out, "alternative", boundary(rng),
                 {leafLines(plainLeaf(rng, bytes / 6, "utf-8", "quoted-printable")), related}, false);
  } else if (kind < 975) {
    addLeaf(out, htmlLeaf(rng, bytes));
  } else {
    addLeaf(out, plainLeaf(rng, bytes, "utf-8", "base64"));
  }
  std::string text;
  for (const std::string& l : out) text += l + "\r\n";
  return text;
}

// ---- the MIME job -----------------------------------------------------------------------

// The lines of a message as a TOP reply with kTopLines body lines gives them.
TStringList topReply(const std::string& text) {
  TStringList lines;
  std::size_t start = 0;
  int body = -1;
  while (start < text.size() && body < kTopLines) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::size_t len = end - start;
    if (len > 0 && text[start + len - 1] == '\r') --len;
    lines.push_back(text.substr(start, len));
    if (body >= 0) {
      ++body;
    } else if (len == 0) {
      body = 0;
    }
    start = end + 1;
  }
  return lines;
}

// What the message object takes its lines as.
using Reply = std::remove_cvref_t<decltype(std::declval<TMimeMess&>().Lines())>;

// The reply reaches the message as the find action hands it on: by taking over the client's
// storage where the message holds its lines as PackedLines, else by a copy.
[[gnu::noinline]] void parseStage(TMimeMess& mess, Reply& reply) {
  if constexpr (std::is_same_v<Reply, TStringList>) {
    mess.Lines() = reply;
  } else {
    mess.Lines().swap(reply);
    reply.clear();
  }
  mess.ParseMessage();
}

[[gnu::noinline]] bool judgeStage(TMimeMess& mess, Matcher& matcher) { return matcher.judge(mess) == Verdict::match; }

[[gnu::noinline]] int mimeJob(std::vector<Reply>& replies) {
  TMimeMess mess;
  Matcher matcher(Criteria::lowered("", "", "", kNeedle));
  int found = 0;
  for (Reply& reply : replies) {
    parseStage(mess, reply);
    if (judgeStage(mess, matcher)) ++found;
  }
  return found;
}

std::vector<std::filesystem::path> messageFiles(const std::string& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

int usage() {
  std::fputs("usage: cpu_corpus write DIR COUNT [html-third] | cpu_corpus mime DIR\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  const std::string dir = argv[2];
  if (mode == "write" && (argc == 4 || (argc == 5 && std::string_view(argv[4]) == "html-third"))) {
    const int count = std::atoi(argv[3]);
    const bool htmlThird = argc == 5;
    std::filesystem::create_directories(dir);
    Rng rng(kSeed);
    for (int i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/msg%05d.eml", i);
      std::ofstream(dir + name, std::ios::binary) << message(rng, i, htmlThird);
    }
    return 0;
  }
  if (mode == "mime" && argc == 3) {
    std::vector<Reply> replies;
    std::size_t bytes = 0;
    for (const auto& file : messageFiles(dir)) {
      std::ifstream in(file, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const TStringList lines = topReply(text);
      for (const std::string& l : lines) bytes += l.size() + 2;
      replies.emplace_back();
      replies.back() = lines;
    }
    const int found = mimeJob(replies);
    std::printf("messages %zu, TOP reply bytes %zu (%.0f per message), matches %d\n", replies.size(), bytes,
                replies.empty() ? 0.0 : static_cast<double>(bytes) / static_cast<double>(replies.size()), found);
    return found == 0 ? 0 : 1;
  }
  return usage();
}
