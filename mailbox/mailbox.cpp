#include "mailbox/mailbox.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/output.h"
#include "app/parms.h"
#include "app/progress.h"
#include "mailbox/matcher.h"
#include "mailbox/report.h"
#include "mailbox/topfetcher.h"
#include "mime/maildate.h"
#include "mime/mimemess.h"
#include "mime/mimepart.h"
#include "strtools/ascii.h"
#include "strtools/strtools.h"

namespace tarvex {

std::unique_ptr<TPOP3Send> PopClient;
PackedLines MsgNumbers;
PackedLines MsgUids;
std::vector<int32_t> msgNumberValues;
std::vector<int64_t> msgSizes;
std::unique_ptr<MessageIndex> msgIndex;

namespace {

constexpr int32_t kPlainPort = 110;
// A kilobyte of --maxsize counts 1000 bytes and a line 80 characters.
constexpr int32_t kBytesPerKilobyte = 1000;
constexpr int32_t kBytesPerLine = 80;
// "dd-mm-yy hh:mm:ss" with room to spare.
constexpr std::size_t kDateTextSize = 32;

void say(bool verbose, std::string_view line) {
  if (verbose) writeErrLine(line);
}

void trace(std::string_view line) { say(Parms.verbose, line); }

// The TOP line count for Parms.maxSize, or false when maxSize * 1000 leaves 32 bits.
bool topLineCount(int32_t& lines) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max() / kBytesPerKilobyte;
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min() / kBytesPerKilobyte;
  if (Parms.maxSize > kMax || Parms.maxSize < kMin) return false;
  lines = Parms.maxSize * kBytesPerKilobyte / kBytesPerLine;
  return true;
}

Outcome badMaxSize() { return {exit_bad_maxsize, str_from_int(Parms.maxSize)}; }

// Loads the last reply of PopClient into mess and parses it. The reply's lines change hands
// without a copy, and the client reads the next reply into the storage the previous message
// had. ParseMessage clears the header and rebuilds the part tree, so this leaves what
// ClearMessage and a fresh copy would.
void loadReply(TMimeMess& mess) {
  PopClient->takeFullResult(mess.Lines());
  mess.ParseMessage();
}

[[gnu::cold]] void showFromToSubject(bool verbose, const TMessHeader& header) {
  if (!verbose) return;
  std::string out = "  from:       " + header.From + "\n";
  out += "  to:         ";
  if (!header.ToList.empty()) out += header.ToList.front();
  out += "\n  subject:    " + header.Subject + "\n";
  writeErr(out);
}

[[gnu::cold]] ReportFields fieldsOf(const FindRun& run, std::size_t i, const TMessHeader& header) {
  return reportFields(header, (*run.uids)[i], (*run.values)[i]);
}

// What a find prints for the matching message i, in the format of the run.
[[gnu::cold]] std::string resultLine(const FindRun& run, std::size_t i, const TMessHeader& header) {
  switch (run.format) {
    case OutputFormat::summary: return summaryLine(fieldsOf(run, i, header));
    case OutputFormat::json: return jsonLine(fieldsOf(run, i, header));
    case OutputFormat::uid: break;
  }
  std::string line((*run.uids)[i]);
  line += '\n';
  return line;
}

// Parses the reply now held by the client as message i, writes its verbose lines and, when
// it matches, prints its line. Returns whether it matched.
bool judgeReply(const FindRun& run, std::size_t i, TMimeMess& mess, Matcher& matcher) {
  run.client->takeFullResult(mess.Lines());
  mess.ParseMessage();
  showFromToSubject(run.verbose, mess.Header());
  const Verdict verdict = matcher.judge(mess);
  if (verdict == Verdict::noTextPart) say(run.verbose, "  This msg has no Mime message part.");
  if (verdict != Verdict::match) return false;
  say(run.verbose, "  MATCH FOUND.");
  // Flushed at once so that a reader of the pipe sees each match while the walk goes on.
  writeOut(resultLine(run, i, mess.Header()));
  std::fflush(stdout);
  return true;
}

// A reply that did not arrive whole ends the action: judging what came would print a cut
// message, or report "no match" for a mailbox that was not read.
Outcome lostOr(const TPOP3Send& client, Outcome otherwise = {}) {
  if (client.sessionLost()) return {exit_connection_lost, {}};
  return otherwise;
}

// Index of the listed message whose UID equals Parms.SearchStr exactly; nothing when there
// is none.
std::optional<std::size_t> locateUid() {
  trace("Searching messages for matching uid.");
  for (std::size_t i = 0; i < MsgUids.size(); ++i) {
    if (MsgUids[i] == Parms.SearchStr) return i;
  }
  return std::nullopt;
}

// TOP of the message at index i into mess, with the verbose uid/from/to/subject block.
[[gnu::cold]] Outcome readByUid(std::size_t i, TMimeMess& mess) {
  int32_t lines = 0;
  if (!topLineCount(lines)) return badMaxSize();
  PopClient->SendTop(msgNumberValues[i], lines);
  if (PopClient->sessionLost()) return {exit_connection_lost, {}};
  loadReply(mess);
  if (!Parms.verbose) return {};
  writeErr("  uid:        " + Parms.SearchStr + "\n");
  showFromToSubject(true, mess.Header());
  writeErr("\n");
  return {};
}

// Appends "label" and the entries, every entry but the last followed by "," and a line end.
[[gnu::cold]] void appendList(std::string& out, std::string_view label, const TStringList& entries) {
  out += label;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out += entries[i];
    if (i + 1 < entries.size()) out += ",\n";
  }
  out += '\n';
}

[[gnu::cold]] void appendIfSet(std::string& out, std::string_view label, const std::string& value) {
  if (value.empty()) return;
  out += label;
  out += value;
  out += '\n';
}

// The lines with a line feed between each two.
[[gnu::cold]] std::string joinedLines(const TStringList& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// d-m-yy, then " hh:mm:ss" unless the time is midnight exactly.
[[gnu::cold]] std::string formatDate(TDateTime value) {
  const DateTimeParts p = splitDateTime(value);
  char text[kDateTextSize];
  int n = std::snprintf(text, sizeof text, "%d-%d-%02d", p.day, p.month, p.year % 100);
  if (p.hour != 0 || p.minute != 0 || p.second != 0) {
    n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), " %02d:%02d:%02d", p.hour, p.minute,
                       p.second);
  }
  return std::string(text, static_cast<std::size_t>(n));
}

PipelineUse pipelineUse(PipeliningMode mode) {
  switch (mode) {
    case PipeliningMode::automatic: return PipelineUse::whenListed;
    case PipeliningMode::on: return PipelineUse::always;
    case PipeliningMode::off: return PipelineUse::never;
  }
  return PipelineUse::whenListed;
}

// What the server's refusals mean for the user. Matched on the text, as these servers list
// no AUTH-RESP-CODE.
constexpr std::pair<std::string_view, std::string_view> kRefusalHints[] = {
    {"Application-specific password required",
     "The server wants an app password (made in the account's security settings), not the account's own."},
    {"not enabled for POP access", "POP access is switched off: switch it on in the mailbox's web settings."},
};

// Why the login was refused: the hints always, the server's words with --verbose. Never the
// password or token: the server's replies hold neither.
[[gnu::cold]] std::string refusedLoginText(const TPOP3Send& client) {
  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };
  const std::string& reply = client.ResultString();
  const std::optional<SaslMechanism> sasl = authMechanism(client.AuthType).sasl;
  if (Parms.verbose) {
    if (sasl && !client.Sock().tlsActive()) {
      line("  SASL logins are made only over TLS; this connection has none.");
    } else if (sasl && !client.offersSasl(*sasl)) {
      line("  The server does not list SASL " + std::string(saslName(*sasl)) + ".");
    }
    if (reply.starts_with("-ERR")) line("  Server: " + reply);
    if (!client.saslFailure().empty()) line("  Server's failure report: " + client.saslFailure());
  }
  for (const auto& [text, hint] : kRefusalHints) {
    if (reply.find(text) != std::string::npos) line(hint);
  }
  return out;
}

// The line that says why the login failed, from the client's failure value.
[[gnu::cold]] std::string causeLine(const TPOP3Send& client) {
  const LoginFailure& f = client.failure();
  const std::string& host = client.TargetHost;
  const std::string& port = client.TargetPort;
  switch (f.cause) {
    case LoginCause::none: return {};
    case LoginCause::localAddress: return "the local address cannot be used: " + f.detail;
    case LoginCause::nameNotResolved: return "the name " + host + " did not resolve: " + f.detail;
    case LoginCause::resolverTimeout: return "the resolver gave no answer for " + host + " within the timeout";
    case LoginCause::refused: return host + " refused the connection to port " + port;
    case LoginCause::unreachable: return host + " cannot be reached: " + f.detail;
    case LoginCause::timedOut:
      return "no answer from " + host + " port " + port + " within the timeout (" + f.detail + ")";
    case LoginCause::noGreeting: return "the server at " + host + " port " + port + " sent no POP3 greeting";
    case LoginCause::greetingRefused: return "the server's greeting was a refusal: " + f.detail;
    case LoginCause::plainTextOnTlsPort:
      return "the server on port " + port +
             " speaks plain text, not TLS (port 110 is the one for plain text upgraded with STLS)";
    case LoginCause::tlsFailed: return "the TLS handshake failed: " + f.detail;
    case LoginCause::certificateRefused: return "the server's certificate was refused: " + f.detail;
    case LoginCause::stlsRefused: return "the server refused STLS: " + f.detail;
    case LoginCause::noStls:
      return "the server offered no STLS" + (f.detail.empty() ? std::string() : " (CAPA: " + f.detail + ")") +
             ", so the password was not sent; --allow-plaintext allows a login without TLS";
    case LoginCause::loginRefused:
      return f.detail.empty() ? "the server refused the login" : "the server refused the login: " + f.detail;
    case LoginCause::saslUnavailable: return "the login mechanism cannot be used: " + f.detail;
    case LoginCause::connectionLost: return "the connection was lost during the login: " + f.detail;
  }
  return {};
}

// The block before the exit-10 message: what failed, and for a refused certificate what
// the user needs to check it and to pin it.
[[gnu::cold]] std::string failedLoginText(const TPOP3Send& client) {
  std::string out = "tarvex: " + causeLine(client) + "\n";
  const CertificateInfo& cert = client.failure().certificate;
  if (client.failure().cause == LoginCause::certificateRefused && !cert.empty()) {
    out += "  SHA-256 fingerprint: " + cert.fingerprint + "\n";
    out += "  subject: " + cert.subject + "\n";
    out += "  issuer:  " + cert.issuer + "\n";
    out += "  valid from " + cert.notBefore + " to " + cert.notAfter + "\n";
  }
  return out;
}

}  // namespace

[[gnu::cold]] Outcome openIndex() {
  msgIndex.reset();
  if (!Parms.cache || Parms.cache->empty()) return {};
  IndexOpening opening = MessageIndex::open(*Parms.cache, {Parms.host, Parms.port, Parms.user},
                                            [](const std::string& line) { writeErrLine(line); });
  if (!opening.refusal.empty()) return {exit_cache_unusable, *Parms.cache + ": " + opening.refusal};
  msgIndex = std::move(opening.index);
  return {};
}

[[gnu::cold]] void forgetDeleted() {
  if (!msgIndex) return;
  msgIndex->erase(Parms.SearchStr);
  msgIndex->commit();
}

std::string loginExplanation(const TPOP3Send& client) { return failedLoginText(client) + refusedLoginText(client); }

std::string loginFailureText(const TPOP3Send& client) { return causeLine(client); }

[[gnu::cold]] Outcome openMailbox(bool explainFailure, bool withSizes) {
  // A --maxsize that cannot be turned into a line count ends the run before any connection.
  int32_t lines = 0;
  if (!topLineCount(lines)) return badMaxSize();
  trace("Opening mailbox...");
  PopClient = std::make_unique<TPOP3Send>();
  PopClient->TargetHost = Parms.host;
  PopClient->UserName = Parms.user;
  PopClient->Password = Parms.pass;
  PopClient->TargetPort = str_from_int(Parms.port);
  PopClient->AuthType = Parms.auth.value_or(POP3AuthAll);
  PopClient->pipelining = pipelineUse(Parms.pipelining);
  if (Parms.port == kPlainPort) {
    PopClient->AutoTLS = true;
    PopClient->FullSSL = false;
  } else {
    PopClient->AutoTLS = false;
    PopClient->FullSSL = true;
  }
  PopClient->allowPlaintext = Parms.allowPlaintext;
  TlsTrust trust;
  if (!Parms.tlsTrustFile.empty()) {
    if (!trustFileUsable(Parms.tlsTrustFile)) return {exit_trust_file_unreadable, Parms.tlsTrustFile};
    trust.trustFile = Parms.tlsTrustFile;
  }
  // Checked when it was read.
  if (!Parms.tlsFingerprint.empty()) trust.pin = parseFingerprint(Parms.tlsFingerprint).value_or("");
  PopClient->Sock().setTrust(trust);
  const bool loggedIn = PopClient->OpenAndLogin();
  if (PopClient->plaintextLogin()) {
    writeErr("tarvex: warning: the password went without TLS, as --allow-plaintext allows\n");
  }
  if (!loggedIn) {
    if (explainFailure) writeErr(loginExplanation(*PopClient));
    return {exit_login_failed, {}};
  }
  if (PopClient->Sock().tlsActive()) {
    trace("TLS cipher suite: " + PopClient->Sock().tlsCipherSuite());
    trace("TLS certificate SHA-256: " + PopClient->Sock().peerCertificate().fingerprint);
  }
  // Where commands may go ahead, the listing is asked for with the capabilities.
  const bool capa = PopClient->pipelines() ? PopClient->sendCapaWithUidl(withSizes) : PopClient->SendCapa();
  if (!capa || !PopClient->hasCapability("UIDL")) return {exit_no_capa_uidl, {}};
  if (!PopClient->hasCapability("TOP")) return {exit_no_top, {}};
  return {};
}

namespace {

// msgSizes from the LIST reply, in the order of MsgUids; empty when a listed message has no
// size or a line is not "number size".
[[gnu::cold]] void readSizes(const PackedLines& list) {
  constexpr std::size_t kMaxSizeDigits = 18;
  std::vector<std::pair<int32_t, int64_t>> byNumber;
  // Servers list both in the same order: then the sizes are taken line for line, without a
  // table of their own.
  bool inStep = list.size() == msgNumberValues.size();
  msgSizes.reserve(msgNumberValues.size());
  for (std::size_t k = 0; k < list.size(); ++k) {
    const std::string_view line = list[k];
    const std::size_t blank = line.find(' ');
    const std::string_view size = line.substr(blank == std::string_view::npos ? line.size() : blank + 1);
    const int32_t number = str_to_int(line.substr(0, blank));
    if (size.empty() || size.find_first_not_of("0123456789") != std::string_view::npos ||
        size.size() > kMaxSizeDigits) {
      msgSizes.clear();
      return;
    }
    const int64_t bytes = std::stoll(std::string(size));
    if (inStep && number == msgNumberValues[k]) {
      msgSizes.push_back(bytes);
      continue;
    }
    if (inStep) {
      inStep = false;
      for (std::size_t j = 0; j < msgSizes.size(); ++j) byNumber.emplace_back(msgNumberValues[j], msgSizes[j]);
      msgSizes.clear();
    }
    byNumber.emplace_back(number, bytes);
  }
  if (inStep) return;
  std::sort(byNumber.begin(), byNumber.end());
  for (const int32_t number : msgNumberValues) {
    const auto it = std::lower_bound(byNumber.begin(), byNumber.end(), std::pair<int32_t, int64_t>{number, -1});
    if (it == byNumber.end() || it->first != number) {
      msgSizes.clear();
      return;
    }
    msgSizes.push_back(it->second);
  }
}

}  // namespace

[[gnu::cold]] Outcome listMessages(bool withSizes) {
  trace("Getting list of messages on server...");
  if (!PopClient->SendUidl(0)) return {exit_uidl_failed, {}};
  MsgNumbers.clear();
  MsgUids.clear();
  msgNumberValues.clear();
  // The listing is held once, in the client's one buffer cut to its size, while the two
  // lists are built from it.
  PackedLines listing = PopClient->takeFullResult();
  MsgNumbers.reserve(listing.size(), 0);
  msgNumberValues.reserve(listing.size());
  for (const std::string_view line : listing) {
    // Two fields split at blanks: exactly one blank, either side possibly empty. Cut from the
    // line itself, so a long listing allocates nothing per line.
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos || line.find(' ', blank + 1) != std::string_view::npos) {
      return {exit_uidl_unexpected, std::string(line)};
    }
    // No message has a number below 1: TOP or DELE of what str_to_int makes of anything else
    // would ask for a message the listing did not name.
    const int32_t number = str_to_int(line.substr(0, blank));
    if (number <= 0) return {exit_uidl_unexpected, std::string(line)};
    MsgNumbers.push_back(line.substr(0, blank));
    msgNumberValues.push_back(number);
  }
  // The UIDs take the listing's own buffer, each line cut to what follows its one blank.
  listing.cutEach([](std::string_view line) { return line.substr(line.find(' ') + 1); });
  MsgUids = std::move(listing);
  msgSizes.clear();
  if (!withSizes) return {};
  // A refused LIST only means no index for this run.
  if (PopClient->sendList()) {
    // Taken out of the client, so the listing goes once the sizes are read.
    readSizes(PopClient->takeFullResult());
  } else if (PopClient->sessionLost()) {
    return {exit_connection_lost, {}};
  }
  return {};
}

[[gnu::cold]] FindRun findRunFromParms() {
  FindRun run;
  run.client = PopClient.get();
  run.numbers = &MsgNumbers;
  run.uids = &MsgUids;
  run.values = &msgNumberValues;
  run.criteria = Criteria::lowered(Parms.fromaddr, Parms.toaddr, Parms.subject, Parms.SearchStr);
  run.range = Parms.range;
  run.verbose = Parms.verbose;
  run.format = Parms.format.value_or(OutputFormat::uid);
  // openMailbox has checked that the count exists.
  static_cast<void>(topLineCount(run.lines));
  run.index = msgIndex.get();
  run.sizes = &msgSizes;
  return run;
}

namespace {

// "9,950": the count with a comma before each group of three digits.
[[gnu::cold]] std::string withGroups(std::size_t n) {
  std::string digits = std::to_string(n);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
  return digits;
}

// The zone of the message's Date header line in minutes east of UTC, 0 when it names none.
int32_t dateZone(const TMimeMess& mess) {
  constexpr std::string_view kDate = "date:";
  for (const std::string_view line : mess.Lines()) {
    if (line.empty()) break;
    if (!startsWithNoCase(line, kDate)) continue;
    int minutes = 0;
    std::size_t at = kDate.size();
    while (at < line.size()) {
      const std::size_t from = line.find_first_not_of(" \t", at);
      if (from == std::string_view::npos) break;
      const std::size_t to = std::min(line.find_first_of(" \t", from), line.size());
      int zone = 0;
      if (ParseTimeZone(asciiUpperCase(line.substr(from, to - from)), zone)) minutes = zone;
      at = to;
    }
    return minutes;
  }
  return 0;
}

// The record of the parsed message: the fields the judgement reads and the rest it keeps.
void readRecord(TMimeMess& mess, IndexRecord& record) {
  readFields(mess, record.fields);
  const TMessHeader& header = mess.Header();
  record.cc = header.CCList;
  constexpr double kMinutesPerDay = 24 * 60;
  record.dateUtc = header.Date == 0 ? 0 : header.Date - LocalUtcOffset() / kMinutesPerDay;
  record.dateOffset = dateZone(mess);
}

// Writes the verbose lines and, for a match, the UID, as judgeReply does, for a verdict on
// fields read earlier.
[[gnu::cold]] bool reportVerdict(const FindRun& run, std::size_t i, const IndexRecord& record, Verdict verdict) {
  const MessageFields& fields = record.fields;
  if (run.verbose) {
    std::string out = "  from:       " + fields.from + "\n";
    out += "  to:         ";
    if (!fields.to.empty()) out += fields.to.front();
    out += "\n  subject:    " + fields.subject + "\n";
    writeErr(out);
  }
  if (verdict == Verdict::noTextPart) say(run.verbose, "  This msg has no Mime message part.");
  if (verdict != Verdict::match) return false;
  say(run.verbose, "  MATCH FOUND.");
  std::string line;
  if (run.format == OutputFormat::uid) {
    line = (*run.uids)[i];
    line += '\n';
  } else {
    // The date as a message read now gives it: in this run's local time.
    constexpr double kMinutesPerDay = 24 * 60;
    ReportFields report;
    report.uid = (*run.uids)[i];
    report.number = (*run.values)[i];
    report.date = record.dateUtc == 0 ? 0 : record.dateUtc + LocalUtcOffset() / kMinutesPerDay;
    report.utcOffset = LocalUtcOffset();
    report.from = fields.from;
    report.to = fields.to;
    report.cc = record.cc;
    report.subject = fields.subject;
    line = run.format == OutputFormat::summary ? summaryLine(report) : jsonLine(report);
  }
  writeOut(line);
  std::fflush(stdout);
  return true;
}

// What the index knows of a walk: where the good record of each listed message lies, and
// the records whose UID the listing no longer holds. A few bytes a message, so a walk over a
// large mailbox stays small.
struct IndexView {
  std::vector<int64_t> row;  // by listing index: the row of its good record, or -1
  std::vector<StoredStamp> stored;
  std::vector<bool> listed;  // by entry of stored
  std::size_t knownCount = 0;
  int32_t reading = 0;

  bool known(std::size_t i) const { return row[i] >= 0; }
};

[[gnu::cold]] IndexView viewIndex(const FindRun& run, MessageIndex* index, const std::vector<std::size_t>& considered) {
  IndexView view;
  const PackedLines& uids = *run.uids;
  view.row.assign(uids.size(), -1);
  if (index == nullptr) return view;
  view.reading = currentReading();
  if (!index->loadStamps(view.stored, run.lines, view.reading)) return view;
  view.listed.assign(view.stored.size(), false);
  std::vector<bool> isConsidered(uids.size(), false);
  for (const std::size_t i : considered) isConsidered[i] = true;
  const auto byHash = [](const StoredStamp& s, uint64_t h) { return s.uidHash < h; };
  for (std::size_t i = 0; i < uids.size(); ++i) {
    const uint64_t h = uidHash(uids[i]);
    // Entries of another UID with the same hash fail the read, which checks the UID.
    for (auto it = std::lower_bound(view.stored.begin(), view.stored.end(), h, byHash);
         it != view.stored.end() && it->uidHash == h; ++it) {
      view.listed[static_cast<std::size_t>(it - view.stored.begin())] = true;
      if (isConsidered[i] && view.row[i] < 0 && it->size == (*run.sizes)[i]) {
        view.row[i] = it->row;
        ++view.knownCount;
      }
    }
  }
  return view;
}

}  // namespace

Outcome findMessages(FindRun& run) {
  TPOP3Send& client = *run.client;
  const PackedLines& numbers = *run.numbers;
  const PackedLines& uids = *run.uids;
  say(run.verbose, "Searching messages for match...");
  run.printed = false;
  std::vector<std::size_t> considered;
  considered.reserve(uids.size());
  for (std::size_t i = 0; i < uids.size(); ++i) {
    if (run.judged.empty() || !run.judged.contains(std::string(uids[i]))) considered.push_back(i);
  }
  MessageIndex* index =
      run.index != nullptr && run.index->usable() && run.sizes != nullptr && run.sizes->size() == uids.size()
          ? run.index
          : nullptr;
  IndexView view = viewIndex(run, index, considered);
  if (index != nullptr) {
    say(run.verbose,
        "Index: " + withGroups(view.knownCount) + " of " + withGroups(considered.size()) + " messages known");
  }
  run.toFetch.clear();
  for (const std::size_t i : considered) {
    if (!view.known(i)) run.toFetch.push_back(i);
  }
  Matcher matcher(run.criteria);
  TMimeMess mess;
  IndexRecord record;
  bool found = false;
  // Fetching and judging are kept apart: each reply is judged and printed in listing order,
  // whether its command went out alone or ahead in a pipeline.
  // A walk over the whole mailbox opens its window wide at once; a first match usually
  // comes early, so that walk starts small.
  const FirstWindow first = run.range == range_all ? FirstWindow::full : FirstWindow::small;
  std::optional<TopFetcher> fetcher;
  fetcher.emplace(client, *run.values, run.toFetch, run.lines, client.pipelines(), first);
  // Messages known to the index take no TOP, so a walk over all asks for those to fetch at
  // once rather than when it reaches the first of them; one that stops at its first match
  // may never need them.
  if (index != nullptr && run.range == range_all) fetcher->start();
  std::size_t k = 0;  // the next message of run.toFetch
  // What the index was told is kept, whatever ends the walk: the listing was whole, so
  // the records of UIDs it no longer holds go too.
  struct Finish {
    MessageIndex* index;
    const IndexView& view;
    ~Finish() {
      if (index == nullptr) return;
      for (std::size_t e = 0; e < view.stored.size(); ++e) {
        if (!view.listed[e]) index->eraseRow(view.stored[e].row, view.stored[e].uidHash);
      }
      index->commit();
    }
  } finish{index, view};
  // With --verbose every message has its lines already; the progress line would only cut them.
  ProgressLine shown(stderrDevice(), !run.verbose);
  shown.start(considered.size());
  for (std::size_t c = 0; c < considered.size(); ++c) {
    const std::size_t i = considered[c];
    if (run.verbose) {
      std::string line = "Processing msg ";
      line += numbers[i];
      line += " (";
      line += uids[i];
      line += "): \n";
      writeErr(line);
    }
    const RecordStamp stamp{index != nullptr ? (*run.sizes)[i] : 0, run.lines, view.reading};
    bool fromIndex = view.known(i) && index->read(view.row[i], uids[i], stamp, record);
    if (view.known(i) && !fromIndex) {
      // The record could not be read after all: this message and every later one are
      // fetched, before those already asked for, whose replies are dropped and asked for
      // again. The rest of the walk trusts no record, so this happens once a walk however
      // many records another run has replaced or damage has spoilt.
      fetcher->discardFrom(k);
      if (client.sessionLost()) return {exit_connection_lost, {}};
      std::vector<std::size_t> again(considered.begin() + static_cast<std::ptrdiff_t>(c), considered.end());
      std::fill(view.row.begin(), view.row.end(), -1);
      fetcher.reset();
      run.toFetch = std::move(again);
      k = 0;
      fetcher.emplace(client, *run.values, run.toFetch, run.lines, client.pipelines(), first);
    }
    bool match = false;
    if (fromIndex) {
      match = reportVerdict(run, i, record, matcher.judge(record.fields));
    } else {
      // A refused TOP is not fatal: the message is judged on no lines.
      fetcher->fetch(k++);
      if (client.sessionLost()) return {exit_connection_lost, {}};
      if (index != nullptr && index->usable()) {
        client.takeFullResult(mess.Lines());
        mess.ParseMessage();
        readRecord(mess, record);
        match = reportVerdict(run, i, record, matcher.judge(record.fields));
        // A refused TOP leaves nothing worth keeping: the next run asks again.
        if (client.ResultCode() == 1) {
          index->put(uids[i], stamp, record);
        }
      } else {
        match = judgeReply(run, i, mess, matcher);
      }
    }
    if (run.keepJudged) run.judged.emplace(uids[i]);
    found = found || match;
    run.printed = found;
    if (match && run.range == range_first) {
      fetcher->discardFrom(k);
      if (client.sessionLost()) return {exit_connection_lost, {}};
      break;
    }
    if (!fromIndex) fetcher->refillAfter(k - 1);
    if (index != nullptr) index->commitIfDue();
    shown.advance(c + 1);
  }
  if (!found) return {exit_no_match, {}};
  return {};
}

[[gnu::cold]] Outcome viewMessage() {
  const std::optional<std::size_t> i = locateUid();
  if (!i) return {exit_no_match, {}};
  TMimeMess mess;
  TStringList body;
  if (Outcome read = readByUid(*i, mess); !read.ok()) return read;
  // Refused (gone since the listing, as a rule): an empty message shown would pass for it.
  if (PopClient->ResultCode() != 1) {
    trace("  The server did not send the message: " + PopClient->ResultString());
    return {exit_no_match, {}};
  }
  const bool hasText = firstTextPart(mess.MessagePart(), body);
  if (!hasText) trace("  This msg has no Mime message part.");
  const TMessHeader& h = mess.Header();
  const OutputFormat format = Parms.format.value_or(OutputFormat::uid);
  if (format != OutputFormat::uid) {
    // The summary and the object stand for the message also when it has no text to show.
    ViewText text;
    if (hasText) text = joinedLines(body);
    const ReportFields fields = reportFields(h, MsgUids[*i], msgNumberValues[*i]);
    writeOut(format == OutputFormat::summary ? summaryLine(fields) : jsonLine(fields, text));
    std::fflush(stdout);
    return {};
  }
  if (!hasText) return {};
  std::string out = "From: " + h.From + "\n";
  appendList(out, "To: ", h.ToList);
  if (!h.CCList.empty()) appendList(out, "CC: ", h.CCList);
  appendIfSet(out, "Subject: ", h.Subject);
  out += "Date: " + formatDate(h.Date) + "\n";
  appendIfSet(out, "ReplyTo: ", h.ReplyTo);
  appendIfSet(out, "Xmailer: ", h.XMailer);
  appendIfSet(out, "MessageID: ", h.MessageID);
  appendIfSet(out, "Organization: ", h.Organization);
  out += '\n';
  for (const std::string& line : body) {
    out += line;
    out += '\n';
  }
  writeOut(out);
  std::fflush(stdout);
  return {};
}

[[gnu::cold]] Outcome deleteMessage() {
  const std::optional<std::size_t> i = locateUid();
  if (!i) return {exit_no_match, {}};
  TMimeMess mess;
  if (Outcome read = readByUid(*i, mess); !read.ok()) return read;
  if (PopClient->SendDele(msgNumberValues[*i])) return {};
  // A lost reply sends no QUIT either, so the mark, if the server made it, is dropped.
  return lostOr(*PopClient, {exit_delete_failed, {}});
}

[[gnu::cold]] Outcome closeMailbox() {
  const bool committed = PopClient->SendQuit();
  // The server deletes only once it has answered QUIT with +OK; a lost reply may mean either.
  if (Parms.action == delete_action && !committed) return {exit_delete_failed, {}};
  Outcome outcome = lostOr(*PopClient);
  if (outcome.ok()) PopClient.reset();
  return outcome;
}

}  // namespace tarvex
