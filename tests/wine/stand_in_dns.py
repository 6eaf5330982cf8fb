#!/usr/bin/env python3
"""A stand-in DNS server for smoke.sh: answers A and AAAA questions on UDP
127.0.0.1 port 53 from the table on its command line, NXDOMAIN for any other
name. Prints "ready" once it listens; runs until killed.

  stand_in_dns.py NAME=ADDRESS[,ADDRESS...] ...
"""

import ipaddress
import socket
import struct
import sys


def parse_question(query):
    labels, at = [], 12
    while True:
        length = query[at]
        at += 1
        if length == 0:
            break
        labels.append(query[at:at + length].decode("ascii", "replace"))
        at += length
    qtype = struct.unpack("!H", query[at:at + 2])[0]
    return ".".join(labels).lower().rstrip("."), qtype, at + 4


def answer(table, query):
    name, qtype, end = parse_question(query)
    records = b""
    count = 0
    known = name in table
    for address in table.get(name, []):
        ip = ipaddress.ip_address(address)
        rtype = 1 if ip.version == 4 else 28
        if rtype != qtype:
            continue
        # A pointer to the question's name; TTL 0 so that nothing keeps it.
        records += struct.pack("!HHHIH", 0xC00C, rtype, 1, 0, len(ip.packed)) + ip.packed
        count += 1
    flags = 0x8400 | (query[2] & 0x01) << 8 | 0x80 | (0 if known else 3)
    header = query[:2] + struct.pack("!HHHHH", flags, 1, count, 0, 0)
    return header + query[12:end] + records


def main():
    table = {}
    for entry in sys.argv[1:]:
        name, addresses = entry.split("=", 1)
        table[name.lower()] = addresses.split(",")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as server:
        server.bind(("127.0.0.1", 53))
        print("ready", flush=True)
        while True:
            query, peer = server.recvfrom(512)
            try:
                server.sendto(answer(table, query), peer)
            except (IndexError, struct.error, ValueError):
                pass


if __name__ == "__main__":
    main()
