#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs a library example against a loopback LWO v1 server and checks what crosses it.

    example_driver.py COMMAND [ARG...]

The command gets SERVER_ADDRESS SERVER_PORT SERVER_PUBLIC_KEY CLIENT_PUBLIC_KEY appended. It
must protect its server socket through the socket callback, log through the log callback, print
"listening on 127.0.0.1:PORT", relay one datagram each way in the LWO v1 format, and end with
status 0 when SIGTERM stops it.
"""
import os
import selectors
import signal
import socket
import subprocess
import sys
import time

# Key bytes 0x10 to 0x2F (server) and 0x60 to 0x7F (client).
SERVER_KEY = bytes(range(0x10, 0x30))
CLIENT_KEY = bytes(range(0x60, 0x80))
SERVER_KEY_BASE64 = "EBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8="
CLIENT_KEY_BASE64 = "YGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn8="
TIMEOUT = 10


def fail(message):
    raise SystemExit(f"FAIL: {message}")


def xor_prefix(message, key, length):
    """LWO v1: the first `length` bytes XORed with the key, repeated."""
    return bytes(b ^ key[i % 32] if i < length else b for i, b in enumerate(message))


def read_listening_line(process):
    selector = selectors.DefaultSelector()
    selector.register(process.stdout, selectors.EVENT_READ)
    deadline = time.monotonic() + TIMEOUT
    line = b""
    while not line.endswith(b"\n"):
        if not selector.select(max(0.0, deadline - time.monotonic())):
            fail("no listening line in time")
        chunk = os.read(process.stdout.fileno(), 1)
        if not chunk:
            fail("the example ended before it was listening")
        line += chunk
    text = line.decode().strip()
    if not text.startswith("listening on 127.0.0.1:"):
        fail(f"unexpected first line {text!r}")
    return int(text.rsplit(":", 1)[1])


def relay_both_ways(local_port, server):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
        client.bind(("127.0.0.1", 0))
        client.settimeout(TIMEOUT)
        # A transport data message: its first 32 bytes travel XORed with the server's key and a
        # marker with bit 7 set in byte 1; the rest unchanged.
        transport = bytes([4, 0, 0, 0]) + bytes(range(4, 100))
        client.sendto(transport, ("127.0.0.1", local_port))
        wire, obfuscator = server.recvfrom(2048)
        expected = xor_prefix(transport, SERVER_KEY, 32)
        if len(wire) != len(transport) or wire[1] < 0x80:
            fail(f"not an LWO v1 datagram: {wire.hex()}")
        if wire[:1] + wire[2:] != expected[:1] + expected[2:]:
            fail(f"wire bytes {wire.hex()} differ from {expected.hex()} outside byte 1")
        # The server's handshake response comes back plain, byte 1 cleared.
        response = bytes([2, 0, 0, 0]) + bytes(range(88))
        disguised = bytearray(xor_prefix(response, CLIENT_KEY, 92))
        disguised[1] = 0xA7
        server.sendto(bytes(disguised), obfuscator)
        plain = client.recv(2048)
        if plain != response:
            fail(f"the client got {plain.hex()} instead of {response.hex()}")


def main():
    command = sys.argv[1:]
    if not command:
        raise SystemExit(__doc__)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as server:
        server.bind(("127.0.0.1", 0))
        server.settimeout(TIMEOUT)
        port = server.getsockname()[1]
        process = subprocess.Popen(
            command + ["127.0.0.1", str(port), SERVER_KEY_BASE64, CLIENT_KEY_BASE64],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            relay_both_ways(read_listening_line(process), server)
            process.send_signal(signal.SIGTERM)
            _, errors = process.communicate(timeout=TIMEOUT)
        except BaseException:
            process.kill()
            process.wait()
            sys.stderr.write(process.stderr.read().decode(errors="replace"))
            raise
    log = errors.decode(errors="replace")
    if process.returncode != 0:
        fail(f"status {process.returncode} after SIGTERM: {log}")
    for expected in ("protecting socket ", "Using LWO v1 obfuscation"):
        if expected not in log:
            fail(f"{expected!r} not in the example's standard error: {log}")
    print(f"{command[-1]}: relayed both ways, stopped by SIGTERM")


if __name__ == "__main__":
    main()
