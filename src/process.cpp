/*
 * Answers process listing and termination calls alike, whatever their method or body: the unnamed
 * request goes unread, and the reply is a fixed 501 JSON error.
 */
#include "process.hpp"

#include "message.hpp"
#include "server.hpp"

using platform::Request;
using platform::ResponseWriter;

void AgentServer::handleProcessList(ResponseWriter &w, Request &) const {
  message::writeJSONReply(w, 501, message::JsonValue::map({{"error", "not implemented yet"}}));
}

void AgentServer::handleProcessKill(ResponseWriter &w, Request &) const {
  message::writeJSONReply(w, 501, message::JsonValue::map({{"error", "not implemented yet"}}));
}
