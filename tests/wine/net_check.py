#!/usr/bin/env python3
"""Network helpers for smoke.sh: a client that talks to a program under Wine
and a stand-in upstream server that the program forwards to.

  net_check.py exchange ADDRESS PORT SEND_FILE RECEIVED_FILE
      Connects, sends the file's bytes, ends its sending side and stores
      everything received until the program closes the connection.
  net_check.py serve ADDRESS PORT EXPECTED_SIZE REPLY_FILE RECEIVED_FILE
      Accepts connections one after another; from each it reads
      EXPECTED_SIZE bytes (or what comes within the time limit), appends
      them to RECEIVED_FILE, answers with the reply file's bytes and closes.
      Prints "ready" once it listens. Runs until killed.
"""

import socket
import sys

TIME_LIMIT = 15  # seconds; a hung program fails the check instead of the CI job


def exchange(address, port, send_file, received_file):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    with open(send_file, "rb") as f:
        request = f.read()
    received = b""
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(TIME_LIMIT)
        s.connect((address, int(port)))
        s.sendall(request)
        # The relay keeps the upload direction open until the client ends it.
        s.shutdown(socket.SHUT_WR)
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            received += chunk
    with open(received_file, "wb") as f:
        f.write(received)


def serve(address, port, expected_size, reply_file, received_file):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    with open(reply_file, "rb") as f:
        reply = f.read()
    with socket.socket(family, socket.SOCK_STREAM) as listener:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((address, int(port)))
        listener.listen(8)
        print("ready", flush=True)
        while True:
            connection, _ = listener.accept()
            with connection:
                connection.settimeout(TIME_LIMIT)
                received = b""
                try:
                    while len(received) < int(expected_size):
                        chunk = connection.recv(65536)
                        if not chunk:
                            break
                        received += chunk
                except socket.timeout:
                    pass
                with open(received_file, "ab") as f:
                    f.write(received)
                connection.sendall(reply)


if __name__ == "__main__":
    command, arguments = sys.argv[1], sys.argv[2:]
    if command == "exchange":
        exchange(*arguments)
    elif command == "serve":
        serve(*arguments)
    else:
        sys.exit(f"unknown command {command}")
