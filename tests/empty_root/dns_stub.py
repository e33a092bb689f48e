#!/usr/bin/env python3
"""A name server for one name, on loopback, for the empty-root check: a static executable must
resolve host names through DNS (/etc/resolv.conf) without the machine's resolver libraries.

    dns_stub.py ADDRESS NAME IPV4 [PORT]

Answers A queries for NAME with IPV4, AAAA queries for NAME with no records, and every other
name with NXDOMAIN. Prints "ready" once listening, logs each question on stderr, and runs until
killed. UDP only (answers are small)."""
import socket
import struct
import sys


def parse_question(packet):
    """The query's id, flags, question name (lower case), type and the question's raw bytes."""
    qid, flags, qdcount = struct.unpack("!HHH", packet[:6])
    if qdcount != 1:
        raise ValueError("one question expected")
    labels, i = [], 12
    while True:
        n = packet[i]
        if n == 0:
            i += 1
            break
        if n & 0xC0:
            raise ValueError("no compression in questions")
        labels.append(packet[i + 1:i + 1 + n].decode("ascii").lower())
        i += 1 + n
    qtype, _qclass = struct.unpack("!HH", packet[i:i + 4])
    return qid, flags, ".".join(labels), qtype, packet[12:i + 4]


def answer(packet, name, ipv4):
    qid, flags, qname, qtype, question = parse_question(packet)
    rd = flags & 0x0100
    known = qname == name
    rcode = 0 if known else 3  # NXDOMAIN
    records = b""
    if known and qtype == 1:
        # The name as a pointer to the question (offset 12), type A, class IN, TTL 60, 4 bytes.
        records = struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(ipv4)
    header = struct.pack("!HHHHHH", qid, 0x8000 | 0x0400 | rd | 0x0080 | rcode, 1,
                         1 if records else 0, 0, 0)
    return header + question + records, qname, qtype


def main():
    address, name, ipv4 = sys.argv[1], sys.argv[2].lower().rstrip("."), sys.argv[3]
    port = int(sys.argv[4]) if len(sys.argv) > 4 else 53
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, port))
    print("ready", flush=True)
    while True:
        packet, peer = sock.recvfrom(512)
        try:
            reply, qname, qtype = answer(packet, name, ipv4)
        except (ValueError, IndexError, struct.error, UnicodeDecodeError) as e:
            print(f"dns_stub: bad query from {peer}: {e}", file=sys.stderr, flush=True)
            continue
        print(f"dns_stub: {qname} type {qtype}", file=sys.stderr, flush=True)
        sock.sendto(reply, peer)


if __name__ == "__main__":
    main()
