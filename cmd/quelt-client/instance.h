// One desktop client per session: lock files held with flock, and a session
// socket that carries the one-line messages "raise" and "quit".
#pragma once

#include <functional>
#include <string>

#include "internal/base/errors.h"

namespace quelt::shell {

// Takes a shared lock on the presence file for the life of the process: it
// shows that some desktop client of this session runs.
Error HoldPresence();

enum class SingleInstance { Acquired, Taken, Unavailable };
// Takes the exclusive single-instance lock for the life of the process.
SingleInstance TakeSingleInstance();

// True while any process of the session holds the presence lock.
bool AnyInstanceRunning();

// Sends one message to the running client of this session.
Error SendSessionMessage(const std::string& message);

// Serves the session socket in a task of its own; each message received
// from this user is handed to onMessage. Only the single-instance holder
// listens.
Error ListenSessionMessages(std::function<void(const std::string&)> onMessage);

}  // namespace quelt::shell
