#!/usr/bin/python3
"""Programs of other users for the helper's load tests, each bounded in count and time.

  load_clients.py flood SERVER SOCKETS EACH SECONDS
        sends EACH questions for slow names from each of SOCKETS UDP sockets to SERVER port 53,
        prints "sent", then keeps the sockets open for SECONDS
  load_clients.py ask SERVER NAME SECONDS [EDNS_SIZE]
        asks once and waits up to SECONDS: prints "answer SIZE tc=0|1", exits 1 without an answer
  load_clients.py hold ADDRESS PORT COUNT SECONDS
        opens COUNT TCP connections and leaves them idle: prints "open N" once they are, then
        keeps them for SECONDS
  load_clients.py connect ADDRESS PORT SECONDS
        connects and prints the first line it reads (SECONDS in all), exits 1 when it cannot
  load_clients.py send PROTOCOL ADDRESS PORT SECONDS
        tcp: connects; udp: sends one datagram. Prints "passed", exits 1 when refused
"""
import socket
import struct
import sys
import time


def query(name, ident, edns=0):
    header = struct.pack(">HHHHHH", ident, 0x0100, 1, 0, 0, 1 if edns else 0)
    qname = b"".join(bytes([len(part)]) + part.encode() for part in name.split(".")) + b"\x00"
    opt = b"\x00" + struct.pack(">HHIH", 41, edns, 0, 0) if edns else b""
    return header + qname + struct.pack(">HH", 1, 1) + opt


def family(address):
    return socket.AF_INET6 if ":" in address else socket.AF_INET


def flood(server, sockets, each, seconds):
    held = []
    for s in range(int(sockets)):
        sock = socket.socket(family(server), socket.SOCK_DGRAM)
        for i in range(int(each)):
            sock.sendto(query("slow-%d-%d.example" % (s, i), (s * 1000 + i) & 0xffff), (server, 53))
        held.append(sock)
    print("sent", flush=True)
    time.sleep(float(seconds))


def ask(server, name, seconds, edns="0"):
    sock = socket.socket(family(server), socket.SOCK_DGRAM)
    sock.settimeout(float(seconds))
    sock.sendto(query(name, 0x4242, int(edns)), (server, 53))
    try:
        reply = sock.recv(65535)
    except socket.timeout:
        sys.exit(1)
    print("answer %d tc=%d" % (len(reply), (reply[2] >> 1) & 1), flush=True)


def hold(address, port, count, seconds):
    held = []
    for _ in range(int(count)):
        sock = socket.create_connection((address, int(port)), timeout=10)
        held.append(sock)
    print("open %d" % len(held), flush=True)
    time.sleep(float(seconds))


def connect(address, port, seconds):
    try:
        sock = socket.create_connection((address, int(port)), timeout=float(seconds))
        print(sock.makefile().readline().strip(), flush=True)
    except OSError:
        sys.exit(1)


def send(protocol, address, port, seconds):
    try:
        if protocol == "tcp":
            socket.create_connection((address, int(port)), timeout=float(seconds)).close()
        else:
            socket.socket(family(address), socket.SOCK_DGRAM).sendto(b"x", (address, int(port)))
    except OSError:
        sys.exit(1)
    print("passed", flush=True)


{"flood": flood, "ask": ask, "hold": hold, "connect": connect, "send": send}[sys.argv[1]](*sys.argv[2:])
