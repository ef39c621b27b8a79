#pragma once

// The head of a target's answer, read one header line at a time as the
// client library hands them over: interim answers, folded lines and the
// end of the final head. Kept apart from the library so that any bytes a
// target sends can be fed to it directly.

#include "platform/http_client.hpp"

#include <string_view>

namespace platform {

// Where the reading of a head stands between two lines.
struct AnswerHeadState {
  bool atHeadStart = true;     // the next line is a head's status line
  bool inFinalHeaders = false; // the head being read is not an interim one
  // A plain connection speaks HTTP/1 only: there a head that names version
  // 2 and no phrase is an HTTP/1 head whose phrase is empty. HTTP/2 is
  // offered over TLS alone.
  bool mayBeHTTP2 = true;
};

// What the caller does after a line.
enum class AnswerHeadStep {
  more,          // read on
  answered,      // the final head is complete: the body follows
  endedByHeader, // the final head of a HEAD answer: complete without a body
};

// Reads one header line (with its CR LF, or without) into response: a
// status line starts a new answer (the headers before it are dropped), a
// folded line extends the value above it, a line without a colon is
// skipped, and the empty line after a final head marks response answered.
// Values lose their blanks and tabs at both ends. Never fails; lines after
// the answered step are not the head's and must not be given.
AnswerHeadStep readAnswerHeadLine(std::string_view line, AnswerHeadState &state,
                                  HttpClientResponse &response, std::string_view method);

} // namespace platform
