// SPDX-License-Identifier: MIT
// An LWO relay driven through libquillon-obfuscator, as an app would run it: the benchmark's
// library-driven counterpart of the program. Prints "listening on 127.0.0.1:<port>" as the
// program does and relays until SIGINT or SIGTERM.
//   quillon-lib-relay SERVER_ADDRESS SERVER_PORT SERVER_PUBLIC_KEY CLIENT_PUBLIC_KEY v1|v2
#define _POSIX_C_SOURCE 200809L

#include <quillon/obfuscator.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static quillon_obfuscator* obfuscator;

static void on_signal(int signal_number) {
  (void)signal_number;
  quillon_obfuscator_stop(obfuscator);
}

static void print_log(uint32_t level, const char* message, void* context) {
  (void)context;
  if (level >= QUILLON_LOG_WARN) fprintf(stderr, "%s\n", message);
}

int main(int argc, char** argv) {
  if (argc != 6 || (strcmp(argv[5], "v1") != 0 && strcmp(argv[5], "v2") != 0)) {
    fprintf(stderr,
            "usage: %s SERVER_ADDRESS SERVER_PORT SERVER_PUBLIC_KEY CLIENT_PUBLIC_KEY v1|v2\n",
            argv[0]);
    return 2;
  }
  quillon_set_log_callback(print_log, NULL);

  quillon_config config;
  memset(&config, 0, sizeof config);
  config.size = sizeof config;
  config.method = QUILLON_METHOD_LWO;
  config.lwo_version = strcmp(argv[5], "v1") == 0 ? QUILLON_LWO_V1 : QUILLON_LWO_V2;
  config.server_address = argv[1];
  config.server_port = (uint16_t)atoi(argv[2]);
  config.server_public_key = argv[3];
  config.public_key = argv[4];

  char error[256];
  quillon_status status = quillon_obfuscator_create(&config, &obfuscator, error, sizeof error);
  if (status != QUILLON_OK) {
    fprintf(stderr, "error: %s: %s\n", quillon_status_text(status), error);
    return 1;
  }
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGTERM, &action, NULL);
  printf("listening on 127.0.0.1:%u\n", (unsigned)quillon_obfuscator_local_port(obfuscator));
  fflush(stdout);

  status = quillon_obfuscator_run(obfuscator);
  quillon_obfuscator_destroy(obfuscator);
  return status == QUILLON_OK ? 0 : 1;
}
