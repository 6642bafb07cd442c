// The chat hub's entry point: one client message to the command that handles it.
#pragma once

#include "common/message.h"
#include "server/app_state.h"
#include "server/delivery.h"

namespace server {

/// Handles one client message of `session` to its end: checks it, carries it out and queues the
/// frames it produces (answers to the sender come before the call returns). A refusal changes
/// nothing unless the command's own rules say so.
Outcome process_message(AppState& state, Session& session, common::message::ClientMessage message);

}  // namespace server
