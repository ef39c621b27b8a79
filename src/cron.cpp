/*
 * Answers the cron list, save and delete requests alike with a 501 JSON error, without looking at
 * the request's method or body and without reading or changing a crontab.
 */
#include "cron.hpp"

#include "message.hpp"
#include "server.hpp"

using platform::Request;
using platform::ResponseWriter;

void AgentServer::handleCronList(ResponseWriter &w, Request &) const {
  message::writeJSONReply(w, 501, message::JsonValue::map({{"error", "not implemented yet"}}));
}

void AgentServer::handleCronSave(ResponseWriter &w, Request &) const {
  message::writeJSONReply(w, 501, message::JsonValue::map({{"error", "not implemented yet"}}));
}

void AgentServer::handleCronDelete(ResponseWriter &w, Request &) const {
  message::writeJSONReply(w, 501, message::JsonValue::map({{"error", "not implemented yet"}}));
}
