// Termination with the exit-code table.
#pragma once

#include <cstdint>
#include <string>

namespace tarvex {

// The exit codes of the table, named after the condition that raises them.
enum ExitCode : int32_t {
  exit_no_error = 0,
  exit_no_match = 1,
  exit_missing_subparm = 2,
  exit_unknown_code = 3,
  exit_option_no_handler = 4,
  exit_port_not_numeric = 5,
  exit_bad_action = 6,
  exit_missing_search = 7,
  exit_config_and_login = 8,
  exit_ssl_failed = 9,
  exit_login_failed = 10,
  exit_no_capa_uidl = 11,
  exit_uidl_failed = 12,
  exit_action_out_of_range = 13,
  exit_bad_maxsize = 14,
  exit_no_top = 15,
  exit_bad_range = 16,
  exit_delete_failed = 17,
  exit_config_unreadable = 18,
  exit_config_unwritable = 19,
  exit_uidl_unexpected = 20,
  exit_config_corrupted = 21,
  exit_login_wrong = 22,
  exit_connection_lost = 23,
  exit_password_command_failed = 24,
  exit_bad_auth = 25,
  exit_bad_pipelining = 26,
  exit_bad_fingerprint = 27,
  exit_trust_file_unreadable = 28,
  exit_bad_wait = 29,
  exit_bad_every = 30,
  exit_bad_format = 31,
  exit_cache_unusable = 32,
};

// Highest exit code of the table; quit reports any code outside 0..kMaxExitCode as code 3.
inline constexpr int32_t kMaxExitCode = exit_cache_unusable;

// Flushes standard output, writes an empty line, the message of `code` (with
// `text` where that message takes one), an empty line and, with Parms.verbose,
// the exit-code trailer to standard error, and ends the process with `code` as
// exit status. A code outside 0..kMaxExitCode is itself reported as code 3.
[[noreturn]] void quit(int32_t code, const std::string& text = {});

// The message line(s) of an exit code in 0..kMaxExitCode as quit prints them, each ended
// by a line feed (empty for codes outside the table).
std::string quitMessage(int32_t code, const std::string& text = {});

}  // namespace tarvex
