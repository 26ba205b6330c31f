#!/usr/bin/python3
"""A stand-in for the user's core in the helper's load tests, run as the test's user.

  standin_core.py SOCKS REDIRECT LOOKUP

Listens on 127.0.0.1 on the three ports until killed:
  SOCKS     SOCKS5 without authentication: every CONNECT succeeds, the connection is answered with
            "standin" and then held open (what arrives is read and dropped); a UDP socket on the same
            port stands for its UDP associations' side (holds the port, answers nothing)
  REDIRECT  accepts and holds
  LOOKUP    DNS over TCP, several questions per connection, answered out of order: a name that
            starts with "slow" is never answered, "big.example" gets 40 A records (an answer larger
            than 512 bytes), anything else one A record, 192.0.2.80
"""
import socket
import socketserver
import struct
import sys
import threading

sys.dont_write_bytecode = True  # nothing written into the source tree
import lab_servers  # noqa: E402


class Server(lab_servers.Server):
    # Hundreds of connections arrive at once from the forwarder.
    request_queue_size = 1024


def exactly(stream, size):
    data = b""
    while len(data) < size:
        chunk = stream.recv(size - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def hold(stream):
    while stream.recv(4096):
        pass


class Socks(socketserver.BaseRequestHandler):
    def handle(self):
        try:
            methods = exactly(self.request, 2)
            exactly(self.request, methods[1])
            self.request.sendall(b"\x05\x00")
            head = exactly(self.request, 4)
            kind = head[3]
            length = 4 if kind == 1 else 16 if kind == 4 else exactly(self.request, 1)[0]
            exactly(self.request, length + 2)
            self.request.sendall(b"\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00" + b"standin\n")
            hold(self.request)
        except (EOFError, OSError):
            pass


class Redirect(socketserver.BaseRequestHandler):
    def handle(self):
        try:
            hold(self.request)
        except OSError:
            pass


def question_name(query):
    at, labels = 12, []
    while query[at]:
        labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace"))
        at += 1 + query[at]
    return ".".join(labels), at + 5


def answer(query):
    name, end = question_name(query)
    if name.startswith("slow"):
        return None
    count = 40 if name == "big.example" else 1
    records = b"".join(b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + bytes([192, 0, 2, 80 + i % 100])
                       for i in range(count))
    return query[:2] + b"\x81\x80" + struct.pack(">HHHH", 1, count, 0, 0) + query[12:end] + records


class Lookup(socketserver.BaseRequestHandler):
    def handle(self):
        lock = threading.Lock()
        try:
            while True:
                size = struct.unpack(">H", exactly(self.request, 2))[0]
                reply = answer(exactly(self.request, size))
                if reply is not None:
                    with lock:
                        self.request.sendall(struct.pack(">H", len(reply)) + reply)
        except (EOFError, OSError):
            pass


def main():
    socks, redirect, lookup = (int(p) for p in sys.argv[1:4])
    datagrams = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    datagrams.bind(("127.0.0.1", socks))
    lab_servers.serve([Server(("127.0.0.1", socks), Socks), Server(("127.0.0.1", redirect), Redirect),
                       Server(("127.0.0.1", lookup), Lookup)])


main()
