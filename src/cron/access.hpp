#pragma once

// Access to the user's crontab through the system's crontab command, and
// the one lock that serialises every edit from reading to writing.

#include "platform/result.hpp"

#include <functional>
#include <string>
#include <string_view>

// Every crontab call is killed after 10 s; its failure text then reads
// "killed at the 10s deadline".

// The user's crontab through "crontab -l"; the empty text when the user has
// none. Fails with "crontab -l failed: <reason>: <error output>".
platform::Result<std::string> readUserCrontab();

// Installs the text through "crontab -", adding a final line feed if it
// lacks one; a blank text removes the crontab with "crontab -r" instead,
// which succeeds also when there was none. Fails with "crontab write
// failed: <reason>: <error output>".
platform::Result<void> writeUserCrontab(std::string_view text);

// The outcome of an edit: the new text, or a reply status and message
// that end the request (failStatus 0 for success).
struct CrontabEdit {
  std::string text;
  int failStatus = 0;
  std::string failMessage;
};

// The message of an edit refused because another held the lock too long.
inline constexpr const char *crontabBusyMessage =
    "agent busy: another crontab edit is still running; nothing was changed";

// Reads the crontab, applies edit to its text and writes the result back,
// all under the crontab lock, so that overlapping saves and deletes lose
// nothing. A failed read or write comes back as a 500 edit; an edit that
// fails writes nothing. When the lock is not free within 5 s the edit is
// not tried: a 503 edit with crontabBusyMessage.
CrontabEdit editUserCrontab(const std::function<CrontabEdit(const std::string &)> &edit);
