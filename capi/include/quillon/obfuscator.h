// SPDX-License-Identifier: MIT
/*
 * libquillon-obfuscator: runs one WireGuard traffic obfuscator inside the calling process.
 *
 * An obfuscator binds a UDP port on 127.0.0.1 for the local WireGuard client, disguises the
 * client's datagrams by the chosen method and sends them to the VPN server; the server's answers
 * are turned back into plain WireGuard datagrams for the client.
 *
 * Life of an obfuscator: quillon_obfuscator_create binds its sockets; quillon_obfuscator_run
 * relays on the calling thread until quillon_obfuscator_stop (from any thread, or a signal
 * handler) or, under udp-over-tcp, until the connection ends; quillon_obfuscator_destroy
 * releases it. Each obfuscator runs once.
 *
 * C99. Every structure starts with a `size` member that the caller sets to sizeof(struct) as
 * compiled: new members are only ever added at the end, so a caller built against an older
 * header keeps working with a newer library. No function lets a C++ exception escape.
 */
#ifndef QUILLON_OBFUSCATOR_H
#define QUILLON_OBFUSCATOR_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define QUILLON_API __attribute__((visibility("default")))
#else
#define QUILLON_API
#endif

#if defined(__cplusplus)
#define QUILLON_NOEXCEPT noexcept
extern "C" {
#else
#define QUILLON_NOEXCEPT
#endif

/* Outcome of a call. QUILLON_OK is 0; quillon_status_text names each value. */
typedef enum quillon_status {
  QUILLON_OK = 0,                     /* done; from run: stopped by quillon_obfuscator_stop */
  QUILLON_ENDED = 1,                  /* run: the relay ended by itself (udp-over-tcp: the
                                         connection was closed or failed) */
  QUILLON_ERROR_INVALID_ARGUMENT = 2, /* a null pointer, an unknown enumeration value or flag */
  QUILLON_ERROR_SIZE = 3,             /* a `size` member that names no layout this library
                                         knows, or members set beyond those it knows */
  QUILLON_ERROR_INVALID_CONFIG = 4,   /* a configuration value is wrong or missing (address,
                                         port, key); the error text says which */
  QUILLON_ERROR_NOT_IMPLEMENTED = 5,  /* the obfuscation method is not implemented */
  QUILLON_ERROR_SYSTEM = 6,           /* the operating system refused (bind, socket option) */
  QUILLON_ERROR_SOCKET_CALLBACK = 7,  /* the socket callback refused a socket */
  QUILLON_ERROR_STATE = 8,            /* not now: run twice or while running, destroy while
                                         running, or a call from inside the log callback */
  QUILLON_ERROR_CONNECT = 9,          /* run: udp-over-tcp could not begin relaying (the
                                         connection to the server failed); the log says why */
  QUILLON_ERROR_NO_MEMORY = 10,
  QUILLON_ERROR_INTERNAL = 11
} quillon_status;

/* Values of quillon_config.method; the numbers are those of the configuration model. */
typedef enum quillon_method {
  QUILLON_METHOD_NONE = 0,         /* not implemented */
  QUILLON_METHOD_LWO = 1,          /* Lightweight Obfuscation: stays UDP, one datagram for one */
  QUILLON_METHOD_MASQUE = 2,       /* not implemented */
  QUILLON_METHOD_UDP_OVER_TCP = 3, /* every datagram as a length-prefixed frame on one TCP
                                      connection, made at the client's first datagram */
  QUILLON_METHOD_SHADOWSOCKS = 4   /* not implemented */
} quillon_method;

/* Values of quillon_config.lwo_version. */
typedef enum quillon_lwo_version {
  QUILLON_LWO_DEFAULT = 0, /* v1 */
  QUILLON_LWO_V1 = 1,
  QUILLON_LWO_V2 = 2
} quillon_lwo_version;

/* Bits of quillon_config.flags. QUILLON_CONFIG_FWMARK: set the firewall mark `fwmark`
   (SO_MARK) on the sockets toward the server; needs CAP_NET_ADMIN. */
#define QUILLON_CONFIG_FWMARK 0x1u

/*
 * Called with every socket that the obfuscator creates toward the server, before that socket
 * carries any traffic: the place to exclude it from the app's own tunnel (Android:
 * VpnService.protect). Returns 0 to go on; any other value refuses the socket, which is then
 * never used: a socket made during create fails create with QUILLON_ERROR_SOCKET_CALLBACK (the
 * returned value in the error text); one made later, while run runs, ends run with
 * QUILLON_ERROR_CONNECT and an error log record. `fd` stays the obfuscator's: do not close it.
 * Called on the thread inside create or run; it must not throw.
 */
typedef int (*quillon_socket_callback)(int fd, void* context);

typedef struct quillon_config {
  size_t size;                   /* sizeof(quillon_config) */
  uint32_t method;               /* a quillon_method */
  uint32_t lwo_version;          /* a quillon_lwo_version; ignored under udp-over-tcp */
  const char* server_address;    /* the VPN server: a literal IPv4 or IPv6 address */
  const char* server_public_key; /* the server's WireGuard public key in Base64; NULL if
                                    none. Required by lwo */
  const char* public_key;        /* the local client's WireGuard public key in Base64; NULL if
                                    none. Required by lwo v1 */
  uint16_t server_port;          /* 1 to 65535 */
  uint16_t listen_port;          /* UDP port on 127.0.0.1 for the WireGuard client; 0: any free
                                    port (ask quillon_obfuscator_local_port) */
  uint32_t flags;                /* QUILLON_CONFIG_* bits */
  uint32_t fwmark;               /* with QUILLON_CONFIG_FWMARK */
  quillon_socket_callback socket_callback; /* NULL: none */
  void* socket_context;                    /* passed to socket_callback */
} quillon_config;

/* Opaque handle of one obfuscator. */
typedef struct quillon_obfuscator quillon_obfuscator;

/*
 * Checks the configuration, binds the obfuscator's sockets (calling the socket callback with
 * the socket toward the server when it exists at this point) and stores the new obfuscator in
 * *obfuscator, or NULL on failure. `error`, when not NULL, receives a NUL-terminated message of
 * at most error_size bytes (truncated if longer; empty on success). The strings of the
 * configuration are only read during the call.
 */
QUILLON_API quillon_status quillon_obfuscator_create(const quillon_config* config,
                                                     quillon_obfuscator** obfuscator, char* error,
                                                     size_t error_size) QUILLON_NOEXCEPT;

/* Port of the local UDP socket on 127.0.0.1 where the WireGuard client must send; 0 for NULL. */
QUILLON_API uint16_t quillon_obfuscator_local_port(const quillon_obfuscator* obfuscator)
    QUILLON_NOEXCEPT;

/*
 * Descriptor of the socket toward the server, in the slot of the server address's family; -1
 * in the other slot and for NULL. Under lwo it is the UDP socket; under udp-over-tcp the TCP
 * socket. The number stays as it was for the handle's life, also after run has closed it.
 */
QUILLON_API int quillon_obfuscator_server_fd_ipv4(const quillon_obfuscator* obfuscator)
    QUILLON_NOEXCEPT;
QUILLON_API int quillon_obfuscator_server_fd_ipv6(const quillon_obfuscator* obfuscator)
    QUILLON_NOEXCEPT;

/*
 * Relays on the calling thread until the obfuscator is stopped (QUILLON_OK) or, under
 * udp-over-tcp, until the connection ends (QUILLON_ENDED) or cannot be made
 * (QUILLON_ERROR_CONNECT). The stop flag is read every 200 milliseconds; a stop that came
 * before run makes run return at its first check. Once run has returned, the sockets are
 * closed: a second run gives QUILLON_ERROR_STATE.
 */
QUILLON_API quillon_status quillon_obfuscator_run(quillon_obfuscator* obfuscator) QUILLON_NOEXCEPT;

/*
 * Asks run to return. Safe from any thread and from a signal handler (one lock-free atomic
 * store); calling it again, or before run, is harmless. The handle must still exist.
 */
QUILLON_API quillon_status quillon_obfuscator_stop(quillon_obfuscator* obfuscator) QUILLON_NOEXCEPT;

/*
 * Releases the obfuscator: its sockets are closed if run has not closed them. Refused with
 * QUILLON_ERROR_STATE while run runs (stop it and wait for run to return first). NULL: nothing
 * to do, QUILLON_OK.
 */
QUILLON_API quillon_status quillon_obfuscator_destroy(quillon_obfuscator* obfuscator)
    QUILLON_NOEXCEPT;

/* Values of quillon_stats.tcp_state. */
typedef enum quillon_tcp_state {
  QUILLON_TCP_NONE = 0,    /* not udp-over-tcp */
  QUILLON_TCP_WAITING = 1, /* waiting for the local client's first datagram */
  QUILLON_TCP_CONNECTING = 2,
  QUILLON_TCP_CONNECTED = 3,
  QUILLON_TCP_CLOSED = 4 /* the connection has ended, or could not be made */
} quillon_tcp_state;

/* Counters since creation. Datagram bytes are those of the plain WireGuard datagrams. */
typedef struct quillon_stats {
  size_t size;                  /* sizeof(quillon_stats), set by the caller */
  uint32_t tcp_state;           /* a quillon_tcp_state */
  uint64_t datagrams_to_server; /* relayed from the local client toward the server */
  uint64_t bytes_to_server;
  uint64_t datagrams_to_client; /* relayed from the server to the local client */
  uint64_t bytes_to_client;
  uint64_t dropped_no_client;     /* from the server before the local client had sent */
  uint64_t dropped_source_check;  /* on the server socket from another sender than the server */
  uint64_t dropped_v2_reject;     /* lwo v2: tagged datagrams from the server that failed a check */
  uint64_t dropped_random_source; /* not sent: the system's random source failed */
  uint64_t dropped_send_failure;  /* a send failed */
} quillon_stats;

/*
 * Fills *stats (up to stats->size bytes; members beyond those this library knows are set to
 * 0). Safe to call from any thread while run runs.
 */
QUILLON_API quillon_status quillon_obfuscator_stats(const quillon_obfuscator* obfuscator,
                                                    quillon_stats* stats) QUILLON_NOEXCEPT;

/* Levels passed to the log callback; a larger value is more severe. */
typedef enum quillon_log_level {
  QUILLON_LOG_TRACE = 0,
  QUILLON_LOG_DEBUG = 1,
  QUILLON_LOG_INFO = 2,
  QUILLON_LOG_WARN = 3,
  QUILLON_LOG_ERROR = 4
} quillon_log_level;

/*
 * Receives the library's log records: error, warning and info. `message` is NUL-terminated
 * UTF-8, valid only during the call. Called on the thread that made the record (the one inside
 * create or run); records of several obfuscators may come concurrently.
 */
typedef void (*quillon_log_callback)(uint32_t level, const char* message, void* context);

/*
 * Sets the process's log callback (one for every obfuscator in the process); NULL turns logging
 * off, which is the state before the first call. When this returns, the previous callback is
 * not running on any thread and is not called again. Calling it from inside the log callback
 * gives QUILLON_ERROR_STATE.
 */
QUILLON_API quillon_status quillon_set_log_callback(quillon_log_callback callback,
                                                    void* context) QUILLON_NOEXCEPT;

/* The library's version, e.g. "0.1.0". */
QUILLON_API const char* quillon_version(void) QUILLON_NOEXCEPT;

/* A short English description of a status; "unknown status" for other values. */
QUILLON_API const char* quillon_status_text(quillon_status status) QUILLON_NOEXCEPT;

#if defined(__cplusplus)
}
#endif

#endif /* QUILLON_OBFUSCATOR_H */
