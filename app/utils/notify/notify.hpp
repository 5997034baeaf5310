// The service manager's notify protocol: state lines ("READY=1",
// "STOPPING=1", "WATCHDOG=1") sent as one datagram to the AF_UNIX socket
// that NOTIFY_SOCKET names, the way systemd's sd_notify does (a leading '@'
// names an abstract socket). Without NOTIFY_SOCKET nothing is sent and
// nothing fails: the process was not started by a service manager that
// listens.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "utils/errors/errors.hpp"

namespace korvo::notify {

// Whether NOTIFY_SOCKET names a socket, that is a service manager listens.
bool Listening();

// Sends state to the socket named by NOTIFY_SOCKET; success when it is unset.
errors::Result<> Send(std::string_view state);

// Send, with a failure logged at error level (the manager that was not told
// may end the process, and that line says why).
void Tell(std::string_view state);

// The interval WATCHDOG_USEC asks for, when it is set for this process
// (WATCHDOG_PID unset or this process's id); a ping is due at least once per
// interval.
std::optional<std::chrono::microseconds> WatchdogInterval();

}  // namespace korvo::notify
