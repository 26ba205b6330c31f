#!/usr/bin/python3
"""Programs that speak UDP to the site's echo ports (lab_servers.py mirror), for the whole-system
mode's UDP tests and benchmarks. They read no proxy setting; each is bounded in count and time.

  udp_clients.py call ADDRESS PORT RATE SIZE SECONDS
        a call's media: RATE datagrams a second of SIZE bytes for SECONDS from one socket, then
        up to 2 s for late replies. Prints "sent N received M strangers S errors E median_ms X
        max_ms Y" (strangers: replies from another address or port than the one sent to;
        errors: sends the kernel refused)
  udp_clients.py game ADDRESS FIRST COUNT IDLE
        COUNT flows at once, one socket each to ports FIRST, FIRST+1, ...: 10 exchanges each, then
        the first flow stays silent for IDLE seconds while the others go on once a second, then
        sends 5 more. Prints "flows COUNT answered A resumed R" (A: flows with every reply of the
        first round, R: replies to the 5 after the silence)
  udp_clients.py refused ADDRESS PORT SECONDS
        one datagram on a connected socket, then waits up to SECONDS. Prints "refused ERRNO MS"
        (the send or the receive failed), "answered MS", or "silent"
  udp_clients.py flood ADDRESS FIRST COUNT FLOWS SECONDS
        FLOWS new flows, each one datagram from a new socket (so a new source port) to one of
        ports FIRST..FIRST+COUNT-1, for at most SECONDS; prints "flows N"
  udp_clients.py rtt udp|socks ADDRESS PORT COUNT [SOCKS_PORT]
        COUNT echoes of 32 bytes one after another, after one that is not counted: over UDP, or
        over TCP through the SOCKS port on 127.0.0.1. Prints "median_ms X"
"""
import errno
import os
import selectors
import socket
import statistics
import struct
import sys
import threading
import time


def family(address):
    return socket.AF_INET6 if ":" in address else socket.AF_INET


def same_peer(sender, address, port):
    return socket.inet_pton(family(address), sender[0]) == socket.inet_pton(family(address), address) \
        and sender[1] == port


def call(address, port, rate, size, seconds):
    port, rate, size, seconds = int(port), int(rate), int(size), float(seconds)
    sock = socket.socket(family(address), socket.SOCK_DGRAM)
    sock.settimeout(0.2)
    sent_at = {}
    rtts, strangers = [], [0]
    done = threading.Event()

    def receive():
        deadline = None
        while True:
            if done.is_set() and deadline is None:
                deadline = time.monotonic() + 2.0
            if deadline is not None and (time.monotonic() > deadline or not sent_at):
                return
            try:
                data, sender = sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                continue
            if not same_peer(sender, address, port):
                strangers[0] += 1
                continue
            (sequence,) = struct.unpack("!I", data[:4])
            if sequence in sent_at:
                rtts.append((time.monotonic() - sent_at.pop(sequence)) * 1000.0)

    receiver = threading.Thread(target=receive)
    receiver.start()
    count = int(rate * seconds)
    errors = 0
    start = time.monotonic()
    for sequence in range(count):
        # Paced against the start, so a late wake-up does not stretch the call.
        delay = start + sequence / rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        payload = struct.pack("!I", sequence) + os.urandom(size - 4)
        sent_at[sequence] = time.monotonic()
        try:
            sock.sendto(payload, (address, port))
        except OSError:
            errors += 1
            sent_at.pop(sequence, None)
    done.set()
    receiver.join()
    print("sent %d received %d strangers %d errors %d median_ms %.2f max_ms %.2f" % (
        count, len(rtts), strangers[0], errors, statistics.median(rtts) if rtts else 0, max(rtts, default=0)),
        flush=True)


def game(address, first, count, idle):
    first, count, idle = int(first), int(count), float(idle)
    socks = [socket.socket(family(address), socket.SOCK_DGRAM) for _ in range(count)]
    selector = selectors.DefaultSelector()
    for index, sock in enumerate(socks):
        sock.setblocking(False)
        selector.register(sock, selectors.EVENT_READ, index)
    replies = [0] * count

    def listen(seconds):
        end = time.monotonic() + seconds
        while (left := end - time.monotonic()) > 0:
            for key, _ in selector.select(left):
                try:
                    _, sender = key.fileobj.recvfrom(65536)
                except OSError:
                    continue
                if same_peer(sender, address, first + key.data):
                    replies[key.data] += 1

    def exchange(flows, rounds, pause):
        for round_ in range(rounds):
            for index in flows:
                try:
                    socks[index].sendto(b"flow %d round %d" % (index, round_), (address, first + index))
                except OSError:
                    pass
            listen(pause)

    exchange(range(count), 10, 0.1)
    listen(2.0)  # late replies of the first round
    answered = sum(1 for r in replies if r >= 10)
    replies[0] = 0
    exchange(range(1, count), int(idle), 1.0)
    exchange([0], 5, 0.2)
    listen(2.0)
    print("flows %d answered %d resumed %d" % (count, answered, replies[0]), flush=True)


def refused(address, port, seconds):
    sock = socket.socket(family(address), socket.SOCK_DGRAM)
    sock.connect((address, int(port)))
    sock.settimeout(float(seconds))
    start = time.monotonic()
    try:
        sock.send(b"quic initial")
        sock.recv(65536)
        print("answered %.2f" % ((time.monotonic() - start) * 1000.0), flush=True)
    except socket.timeout:
        print("silent", flush=True)
    except OSError as error:
        print("refused %s %.2f" % (errno.errorcode.get(error.errno, error.errno), (time.monotonic() - start) * 1000.0),
              flush=True)


def flood(address, first, count, flows, seconds):
    first, count, flows = int(first), int(count), int(flows)
    deadline = time.monotonic() + float(seconds)
    made = 0
    while made < flows and time.monotonic() < deadline:
        batch = []
        for _ in range(min(256, flows - made)):
            sock = socket.socket(family(address), socket.SOCK_DGRAM)
            try:
                sock.sendto(b"flood %d" % made, (address, first + made % count))
            except OSError:
                pass
            batch.append(sock)
            made += 1
        for sock in batch:
            sock.close()
    print("flows %d" % made, flush=True)


def rtt(kind, address, port, count, socks_port="10807"):
    port, count = int(port), int(count)
    payload = b"x" * 32
    if kind == "udp":
        sock = socket.socket(family(address), socket.SOCK_DGRAM)
        sock.settimeout(5)
        sock.connect((address, port))

        def once():
            sock.send(payload)
            return sock.recv(65536)
    else:
        sock = socket.create_connection(("127.0.0.1", int(socks_port)), timeout=5)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.sendall(b"\x05\x01\x00")
        if sock.recv(2) != b"\x05\x00":
            sys.exit("socks: no method")
        kind_byte = b"\x04" if family(address) == socket.AF_INET6 else b"\x01"
        sock.sendall(b"\x05\x01\x00" + kind_byte + socket.inet_pton(family(address), address) + struct.pack("!H", port))
        reply = sock.recv(4)
        if len(reply) < 4 or reply[1] != 0:
            sys.exit("socks: refused")
        sock.recv({1: 6, 4: 18}[reply[3]])

        def once():
            sock.sendall(payload)
            data = b""
            while len(data) < len(payload):
                chunk = sock.recv(65536)
                if not chunk:
                    sys.exit("socks: closed")
                data += chunk
            return data
    times = []
    for i in range(count + 1):
        start = time.monotonic()
        once()
        if i:
            times.append((time.monotonic() - start) * 1000.0)
    print("median_ms %.3f" % statistics.median(times), flush=True)


{"call": call, "game": game, "refused": refused, "flood": flood, "rtt": rtt}[sys.argv[1]](*sys.argv[2:])
