#pragma once

// The gate in front of the HTTP library: it accepts each connection itself,
// holds it until its first request head has arrived whole, and only then
// hands it to the library. On the way it
//   - counts connections, all of them and those of each address (an IPv6
//     address counts by its /64, which one host holds), and answers one past
//     either limit with 503 and Retry-After at once, so that a client is
//     neither left hanging nor lets its own connections lock others out;
//   - closes a connection whose first head is not whole within the head
//     deadline, however steadily its bytes trickle in (408 when some came),
//     or that stays silent for the idle time; and one the library serves
//     whose next head is not whole within the deadline from the end of the
//     previous response (shut, so that the library closes it);
//   - checks that head as it came on the wire (gateway/request_rules.h) and
//     answers a head that cannot be framed with its status and closes: the
//     library's own answers to some of these are malformed.
// The head is read with MSG_PEEK, so the library reads it again from the
// socket as if the gate were not there. The gate's own responses are plain
// text, closed after a lingering read so that the client sees them.
//
// Result convention: 1 on success, 0 with the reason in *opt_error (may be
// null). One thread of the gate's own runs between gateway_gate_start and
// gateway_gate_stop. Private to the gateway library.

#include <microhttpd.h>

#include "zavu/os/error.h"

struct GatewayGateOptions {
  unsigned connection_limit;  // connections at once: waiting at the gate or served
  unsigned address_limit;     // of them from one address (one /64 for IPv6)
  unsigned head_timeout_s;    // a first request head is whole within this many seconds
  unsigned idle_timeout_s;    // and no pause between its bytes is longer
};

struct GatewayGate;

// gateway_gate_new makes a gate over the listening socket `listen_fd`
// (borrowed: the caller closes it after gateway_gate_free) with the limits
// of *options. Returns 1 with the gate in *gate; 0 with *gate null.
[[nodiscard]] int gateway_gate_new(const GatewayGateOptions* options, int listen_fd,
                                   GatewayGate** gate, OsError* opt_error);

// gateway_gate_notify is the library's MHD_OPTION_NOTIFY_CONNECTION callback,
// with the gate as its closure: it learns of each connection the library
// serves, and one the library closes gives its place back to its address.
void gateway_gate_notify(void* gate, MHD_Connection* connection, void** socket_context,
                         MHD_ConnectionNotificationCode code);

// gateway_gate_request_begun tells the gate that a head of `connection` has
// come whole (the library's handler is called for it), and
// gateway_gate_completed, the library's MHD_OPTION_NOTIFY_COMPLETED callback
// with the gate as its closure, that a response of it has ended: the time
// to its next head runs from then.
void gateway_gate_request_begun(GatewayGate* gate, const MHD_Connection* connection);
void gateway_gate_completed(void* gate, MHD_Connection* connection, void** con_cls,
                            MHD_RequestTerminationCode code);

// gateway_gate_start starts accepting on the gate's thread and handing
// connections to `daemon`, which must have been started without a listening
// socket of its own and with gateway_gate_notify. Returns 1; 0 when the
// thread or its epoll set cannot be made.
[[nodiscard]] int gateway_gate_start(GatewayGate* gate, MHD_Daemon* daemon, OsError* opt_error);

// gateway_gate_stop stops accepting, closes the connections still at the
// gate and joins its thread. Connections handed to the library are left to
// it. Safe on a gate never started, and twice.
void gateway_gate_stop(GatewayGate* gate);

// gateway_gate_close_served shuts the socket of every connection the
// library serves, so that the library reads their end and closes them, and
// waits up to wait_ms for every place to come back. Call after
// gateway_gate_stop. Returns 1 when none is left open; 0 when some still
// were at the deadline.
int gateway_gate_close_served(GatewayGate* gate, unsigned wait_ms);

// gateway_gate_free stops the gate and releases it; the library, which calls
// gateway_gate_notify, must be stopped first. Safe with null.
void gateway_gate_free(GatewayGate* gate);
