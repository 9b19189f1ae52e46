// SPDX-License-Identifier: MIT
// Telling the service manager about the program's state (systemd's notification protocol, for
// units of Type=notify): ready once the sockets are bound, so that a failure to bind fails the
// start itself, and stopping when the program is about to end. The protocol is a datagram on
// the Unix socket that NOTIFY_SOCKET names, spoken here without a library, so every build
// notifies, the static ones included.
#pragma once

#include <string_view>
#include <system_error>

namespace quillon::service {

// Sends READY=1 with STATUS=`status` (one line, shown by `systemctl status`). Does nothing when
// NOTIFY_SOCKET is not set, that is outside a Type=notify service. The error is the failure to
// send.
std::error_code notify_ready(std::string_view status);

// Sends STOPPING=1, under the same conditions.
std::error_code notify_stopping();

// Sends STATUS= with the first line of `status` and waits, a second at most, until the service
// manager has taken it in: a program about to end on a failure leaves its reason in
// `systemctl status`, where it stays until the next start. Same conditions as above.
std::error_code notify_status(std::string_view status);

}  // namespace quillon::service
