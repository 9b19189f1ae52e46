// SPDX-License-Identifier: MIT
// Drives obfuscators through the C interface, from C. LWO v1: the socket callback sees the
// server socket before any traffic, one datagram each way crosses it against a loopback server
// that checks the bytes on the wire, the counters show them, and a stop from another thread
// ends the run. udp-over-tcp: the callback sees the TCP socket before it connects, a datagram
// each way crosses the connection as a frame, the counters follow the connection's state, and
// the server's close ends the run.
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <quillon/obfuscator.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

// Key bytes 0x10 to 0x2F (server) and 0x60 to 0x7F (client).
static const char SERVER_KEY_BASE64[] = "EBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8=";
static const char CLIENT_KEY_BASE64[] = "YGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn8=";
#define CLIENT_KEY_FIRST 0x60

static int failures = 0;

// Counts a failed check and goes on; REQUIRE also ends the test when the rest cannot run.
static int check(int ok, const char* what, int line) {
  if (!ok) {
    fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, line, what);
    ++failures;
  }
  return ok;
}

#define CHECK(condition) check((condition) != 0, #condition, __LINE__)
#define REQUIRE(condition)                                       \
  do {                                                           \
    if (!check((condition) != 0, #condition, __LINE__)) exit(1); \
  } while (0)

// A UDP socket on 127.0.0.1 with a system-chosen port; receives give up after 5 seconds so that
// a lost datagram fails the test instead of hanging it.
static int loopback_socket(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  REQUIRE(fd >= 0);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  REQUIRE(bind(fd, (struct sockaddr*)&address, sizeof address) == 0);
  socklen_t length = sizeof address;
  REQUIRE(getsockname(fd, (struct sockaddr*)&address, &length) == 0);
  *port = ntohs(address.sin_port);
  struct timeval timeout = {5, 0};
  REQUIRE(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0);
  return fd;
}

static struct sockaddr_in loopback_address(uint16_t port) {
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

static uint16_t bound_port(int fd) {
  struct sockaddr_in address;
  socklen_t length = sizeof address;
  if (getsockname(fd, (struct sockaddr*)&address, &length) != 0) return 0;
  return ntohs(address.sin_port);
}

struct protected_socket {
  int calls;
  int fd;
  int type;
  uint16_t port;
  int peer_error; /* of getpeername: ENOTCONN before a connect */
};

static int protect(int fd, void* context) {
  struct protected_socket* seen = context;
  int type = 0;
  socklen_t length = sizeof type;
  getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length);
  seen->calls++;
  seen->fd = fd;
  seen->type = type;
  seen->port = bound_port(fd);
  struct sockaddr_storage peer;
  socklen_t peer_length = sizeof peer;
  seen->peer_error = getpeername(fd, (struct sockaddr*)&peer, &peer_length) == 0 ? 0 : errno;
  return 0;
}

struct log_lines {
  pthread_mutex_t lock;
  int saw_version_line;
};

static void record_log(uint32_t level, const char* message, void* context) {
  struct log_lines* lines = context;
  pthread_mutex_lock(&lines->lock);
  if (level == QUILLON_LOG_INFO && strcmp(message, "Using LWO v1 obfuscation") == 0) {
    lines->saw_version_line = 1;
  }
  pthread_mutex_unlock(&lines->lock);
}

struct run_result {
  quillon_obfuscator* obfuscator;
  quillon_status status;
};

static void* run_relay(void* argument) {
  struct run_result* run = argument;
  run->status = quillon_obfuscator_run(run->obfuscator);
  return NULL;
}

static double seconds_now(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static quillon_stats stats_of(const quillon_obfuscator* obfuscator) {
  quillon_stats stats;
  memset(&stats, 0xFF, sizeof stats);
  stats.size = sizeof stats;
  CHECK(quillon_obfuscator_stats(obfuscator, &stats) == QUILLON_OK);
  return stats;
}

// The relay adds a batch to its counters after sending it: read from this thread, the figures
// may trail what the far end already has for a moment.
static quillon_stats stats_once_delivered(const quillon_obfuscator* obfuscator, uint64_t to_server,
                                          uint64_t to_client) {
  quillon_stats stats = stats_of(obfuscator);
  const double deadline = seconds_now() + 2.0;
  while ((stats.datagrams_to_server != to_server || stats.datagrams_to_client != to_client) &&
         seconds_now() < deadline) {
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, NULL);
    stats = stats_of(obfuscator);
  }
  return stats;
}

static int nothing_dropped(const quillon_stats* stats) {
  return stats->dropped_no_client == 0 && stats->dropped_source_check == 0 &&
         stats->dropped_v2_reject == 0 && stats->dropped_random_source == 0 &&
         stats->dropped_send_failure == 0;
}

// A configuration of `method` toward 127.0.0.1:`port` whose socket callback records in `seen`.
static quillon_config config_for(uint32_t method, uint16_t port, struct protected_socket* seen) {
  quillon_config config;
  memset(&config, 0, sizeof config);
  config.size = sizeof config;
  config.method = method;
  config.server_address = "127.0.0.1";
  config.server_port = port;
  config.socket_callback = protect;
  config.socket_context = seen;
  return config;
}

static quillon_obfuscator* create_or_exit(const quillon_config* config) {
  quillon_obfuscator* obfuscator = NULL;
  char error[256];
  const quillon_status created =
      quillon_obfuscator_create(config, &obfuscator, error, sizeof error);
  if (created != QUILLON_OK) fprintf(stderr, "create: %s\n", error);
  REQUIRE(created == QUILLON_OK && obfuscator != NULL);
  CHECK(error[0] == '\0');
  return obfuscator;
}

static void lwo_relay(struct log_lines* lines) {
  uint16_t server_port = 0;
  const int server = loopback_socket(&server_port);
  uint16_t client_port = 0;
  const int client = loopback_socket(&client_port);

  struct protected_socket seen = {0, -1, 0, 0, 0};
  quillon_config config = config_for(QUILLON_METHOD_LWO, server_port, &seen);
  config.lwo_version = QUILLON_LWO_V1;
  config.server_public_key = SERVER_KEY_BASE64;
  config.public_key = CLIENT_KEY_BASE64;
  quillon_obfuscator* obfuscator = create_or_exit(&config);
  CHECK(lines->saw_version_line);

  // The callback has seen the one socket toward the server, already bound, before any traffic.
  CHECK(seen.calls == 1);
  CHECK(seen.fd == quillon_obfuscator_server_fd_ipv4(obfuscator));
  CHECK(quillon_obfuscator_server_fd_ipv6(obfuscator) == -1);
  CHECK(seen.type == SOCK_DGRAM);
  CHECK(seen.port != 0);
  const uint16_t local_port = quillon_obfuscator_local_port(obfuscator);
  CHECK(local_port != 0);

  struct run_result run = {obfuscator, QUILLON_ERROR_INTERNAL};
  pthread_t relay;
  REQUIRE(pthread_create(&relay, NULL, run_relay, &run) == 0);

  // Outbound: a 40-byte transport data message (type 4, byte i = i from byte 4 on). Its first
  // 32 bytes are XORed with the server key 0x10 + i, which turns bytes 4 to 15 into 0x10 and
  // bytes 16 to 31 into 0x30; byte 1 carries a random marker with bit 7 set; bytes 32 to 39
  // pass unchanged.
  unsigned char transport[40] = {4, 0, 0, 0};
  for (int i = 4; i < 40; ++i) transport[i] = (unsigned char)i;
  static const unsigned char expected_on_wire[40] = {
      0x14, 0x00, 0x12, 0x13, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
      0x10, 0x10, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30,
      0x30, 0x30, 0x30, 0x30, 32,   33,   34,   35,   36,   37,   38,   39};
  struct sockaddr_in to_local = loopback_address(local_port);
  REQUIRE(sendto(client, transport, sizeof transport, 0, (struct sockaddr*)&to_local,
                 sizeof to_local) == (ssize_t)sizeof transport);

  unsigned char received[2048];
  struct sockaddr_in from;
  socklen_t from_length = sizeof from;
  ssize_t n = recvfrom(server, received, sizeof received, 0, (struct sockaddr*)&from, &from_length);
  REQUIRE(n == (ssize_t)sizeof transport);
  CHECK(received[0] == expected_on_wire[0]);
  CHECK((received[1] & 0x80) != 0);
  CHECK(memcmp(received + 2, expected_on_wire + 2, sizeof transport - 2) == 0);
  // It left from the socket that the callback was given.
  CHECK(ntohs(from.sin_port) == seen.port);

  // Inbound: a 92-byte handshake response disguised with the client key (0x60 + i) and a
  // marker in byte 1 reaches the client as the plain message, byte 1 back to 0.
  unsigned char response[92] = {2, 0, 0, 0};
  for (int i = 4; i < 92; ++i) response[i] = (unsigned char)(i * 7);
  unsigned char disguised[92];
  for (int i = 0; i < 92; ++i)
    disguised[i] = response[i] ^ (unsigned char)(CLIENT_KEY_FIRST + i % 32);
  disguised[1] = 0xC5;
  REQUIRE(sendto(server, disguised, sizeof disguised, 0, (struct sockaddr*)&from, sizeof from) ==
          (ssize_t)sizeof disguised);
  n = recv(client, received, sizeof received, 0);
  REQUIRE(n == (ssize_t)sizeof response);
  CHECK(memcmp(received, response, sizeof response) == 0);

  // Read while run runs: one datagram each way, the bytes of the plain datagrams.
  quillon_stats stats = stats_once_delivered(obfuscator, 1, 1);
  CHECK(stats.size == sizeof stats);
  CHECK(stats.tcp_state == QUILLON_TCP_NONE);
  CHECK(stats.datagrams_to_server == 1 && stats.bytes_to_server == sizeof transport);
  CHECK(stats.datagrams_to_client == 1 && stats.bytes_to_client == sizeof response);
  CHECK(nothing_dropped(&stats));

  // A stop from this thread ends the run on the relay's thread within the stop check's period
  // (200 ms) and the time to cancel the loops.
  const double stopped_at = seconds_now();
  CHECK(quillon_obfuscator_stop(obfuscator) == QUILLON_OK);
  REQUIRE(pthread_join(relay, NULL) == 0);
  const double waited = seconds_now() - stopped_at;
  CHECK(run.status == QUILLON_OK);
  CHECK(waited < 2.0);
  // run has closed the sockets; the numbers stay readable.
  CHECK(quillon_obfuscator_local_port(obfuscator) == local_port);
  CHECK(quillon_obfuscator_server_fd_ipv4(obfuscator) == seen.fd);
  CHECK(quillon_obfuscator_run(obfuscator) == QUILLON_ERROR_STATE);
  // The counters outlive the run.
  stats = stats_of(obfuscator);
  CHECK(stats.datagrams_to_server == 1 && stats.datagrams_to_client == 1);
  CHECK(quillon_obfuscator_destroy(obfuscator) == QUILLON_OK);

  close(server);
  close(client);
  printf("lwo v1: relayed both ways, stopped in %.0f ms\n", waited * 1000);
}

// A TCP listener on 127.0.0.1 with a system-chosen port.
static int tcp_listener(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  REQUIRE(fd >= 0);
  struct sockaddr_in address = loopback_address(0);
  REQUIRE(bind(fd, (struct sockaddr*)&address, sizeof address) == 0);
  REQUIRE(listen(fd, 4) == 0);
  *port = bound_port(fd);
  return fd;
}

// Reads exactly `size` bytes, waiting at most 5 seconds for each part.
static int read_exactly(int fd, unsigned char* out, size_t size) {
  size_t have = 0;
  while (have < size) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return 0;
    const ssize_t n = recv(fd, out + have, size - have, 0);
    if (n <= 0) return 0;
    have += (size_t)n;
  }
  return 1;
}

static void udp_over_tcp_relay(void) {
  uint16_t server_port = 0;
  const int listener = tcp_listener(&server_port);
  uint16_t client_port = 0;
  const int client = loopback_socket(&client_port);

  struct protected_socket seen = {0, -1, 0, 0, 0};
  const quillon_config config = config_for(QUILLON_METHOD_UDP_OVER_TCP, server_port, &seen);
  quillon_obfuscator* obfuscator = create_or_exit(&config);

  // The TCP socket toward the server, offered before it is connected.
  CHECK(seen.calls == 1);
  CHECK(seen.fd == quillon_obfuscator_server_fd_ipv4(obfuscator));
  CHECK(seen.type == SOCK_STREAM);
  CHECK(seen.peer_error == ENOTCONN);
  quillon_stats stats = stats_of(obfuscator);
  CHECK(stats.tcp_state == QUILLON_TCP_WAITING);

  struct run_result run = {obfuscator, QUILLON_ERROR_INTERNAL};
  pthread_t relay;
  REQUIRE(pthread_create(&relay, NULL, run_relay, &run) == 0);

  // The first datagram opens the connection and arrives as its first frame: length 5, "hello".
  const struct sockaddr_in to_local = loopback_address(quillon_obfuscator_local_port(obfuscator));
  REQUIRE(sendto(client, "hello", 5, 0, (const struct sockaddr*)&to_local, sizeof to_local) == 5);
  struct pollfd waiting = {listener, POLLIN, 0};
  REQUIRE(poll(&waiting, 1, 5000) == 1);
  const int connection = accept(listener, NULL, NULL);
  REQUIRE(connection >= 0);
  unsigned char frame[7];
  REQUIRE(read_exactly(connection, frame, sizeof frame));
  CHECK(memcmp(frame, "\x00\x05hello", 7) == 0);

  // The server's frame, length 7, reaches the client as one datagram.
  REQUIRE(send(connection, "\x00\x07welcome", 9, 0) == 9);
  unsigned char received[64];
  const ssize_t n = recv(client, received, sizeof received, 0);
  REQUIRE(n == 7);
  CHECK(memcmp(received, "welcome", 7) == 0);

  stats = stats_once_delivered(obfuscator, 1, 1);
  CHECK(stats.tcp_state == QUILLON_TCP_CONNECTED);
  CHECK(stats.datagrams_to_server == 1 && stats.bytes_to_server == 5);
  CHECK(stats.datagrams_to_client == 1 && stats.bytes_to_client == 7);
  CHECK(nothing_dropped(&stats));

  // The server's close ends the run by itself.
  close(connection);
  REQUIRE(pthread_join(relay, NULL) == 0);
  CHECK(run.status == QUILLON_ENDED);
  stats = stats_of(obfuscator);
  CHECK(stats.tcp_state == QUILLON_TCP_CLOSED);
  CHECK(quillon_obfuscator_destroy(obfuscator) == QUILLON_OK);

  close(listener);
  close(client);
  printf("udp-over-tcp: relayed both ways, ended by the server's close\n");
}

int main(void) {
  struct log_lines lines = {PTHREAD_MUTEX_INITIALIZER, 0};
  REQUIRE(quillon_set_log_callback(record_log, &lines) == QUILLON_OK);
  lwo_relay(&lines);
  udp_over_tcp_relay();
  CHECK(quillon_set_log_callback(NULL, NULL) == QUILLON_OK);
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  return 0;
}
