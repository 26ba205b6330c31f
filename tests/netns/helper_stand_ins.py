#!/usr/bin/env python3
"""Stand-ins for the helper's namespace cases, each run as the user the case gives it:

  core SOCKS REDIRECT LOOKUP  the user's core: TCP on 127.0.0.1; connections get "core", look-ups
                              over TCP are answered with 192.0.2.1; also a UDP socket on SOCKS (its
                              UDP associations' side; "busy udp SOCKS" when it is taken)
  attacker PORT...            another user on the same ports: connections get "attacker"
  attacker-udp PORT           another user's look-up answerer on UDP 127.0.0.1:PORT (198.51.100.66)
  udp-holder PORT             another user's UDP socket on 127.0.0.1:PORT, holding it
  abstract NAME               holds the abstract socket NAME
  asker                       one UDP socket kept open; each "ask" line asks 203.0.113.53 for an
                              address and prints the answer, or "none"
  connect HOST PORT           prints what a TCP connection gets: a line, "refused" or "timeout"

Binders print "listening", "bound" or "busy PORT" once, then serve until killed."""
import socket
import struct
import sys
import threading

CORE_ANSWER = "192.0.2.1"
ATTACKER_ANSWER = "198.51.100.66"


def answer(query, address):
    """A DNS answer to query (one question) with one A record."""
    head = query[:2] + struct.pack(">HHHHH", 0x8180, 1, 1, 0, 0)
    end = 12
    while query[end] != 0:
        end += query[end] + 1
    question = query[12:end + 5]
    record = struct.pack(">HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(address)
    return head + question + record


def serve_tcp(listener, word, lookup):
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=serve_connection, args=(connection, word, lookup), daemon=True).start()


def serve_connection(connection, word, lookup):
    with connection:
        if not lookup:
            connection.sendall(word.encode() + b"\n")
            return
        while True:
            size = connection.recv(2)
            if len(size) < 2:
                return
            query = connection.recv(struct.unpack(">H", size)[0])
            reply = answer(query, CORE_ANSWER if word == "core" else ATTACKER_ANSWER)
            connection.sendall(struct.pack(">H", len(reply)) + reply)


def listen(ports, word, lookup_port=None, udp_port=None):
    bound = []
    if udp_port is not None:
        datagrams = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            datagrams.bind(("127.0.0.1", udp_port))
            bound.append(datagrams)
        except OSError:
            print(f"busy udp {udp_port}", flush=True)
    for port in ports:
        listener = socket.socket()
        try:
            listener.bind(("127.0.0.1", port))
            listener.listen(64)
        except OSError:
            print(f"busy {port}", flush=True)
            continue
        bound.append(listener)
        threading.Thread(target=serve_tcp, args=(listener, word, port == lookup_port), daemon=True).start()
    if not bound:
        sys.exit(1)
    print("listening", flush=True)
    threading.Event().wait()


def attacker_udp(port):
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        server.bind(("127.0.0.1", port))
    except OSError:
        print(f"busy {port}", flush=True)
        sys.exit(1)
    print("bound", flush=True)
    while True:
        query, asker = server.recvfrom(4096)
        server.sendto(answer(query, ATTACKER_ANSWER), asker)


def asker():
    client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    client.settimeout(2)
    query = struct.pack(">HHHHHH", 0x4B56, 0x0100, 1, 0, 0, 0) + b"\x04site\x06korvel\x04test\x00" + struct.pack(">HH", 1, 1)
    for line in sys.stdin:
        if line.strip() != "ask":
            continue
        client.sendto(query, ("203.0.113.53", 53))
        try:
            reply = client.recv(4096)
            print(socket.inet_ntoa(reply[-4:]), flush=True)
        except OSError:
            print("none", flush=True)


def connect(host, port):
    try:
        with socket.create_connection((host, port), timeout=2) as connection:
            print(connection.recv(64).decode().strip() or "closed", flush=True)
    except ConnectionRefusedError:
        print("refused", flush=True)
    except OSError:
        print("timeout", flush=True)


def main():
    role, arguments = sys.argv[1], sys.argv[2:]
    if role == "core":
        listen([int(port) for port in arguments], "core", lookup_port=int(arguments[2]), udp_port=int(arguments[0]))
    elif role == "attacker":
        listen([int(port) for port in arguments], "attacker", lookup_port=int(arguments[-1]))
    elif role == "attacker-udp":
        attacker_udp(int(arguments[0]))
    elif role == "udp-holder":
        holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        holder.bind(("127.0.0.1", int(arguments[0])))
        print("bound", flush=True)
        threading.Event().wait()
    elif role == "abstract":
        holder = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        holder.bind("\0" + arguments[0])
        print("bound", flush=True)
        threading.Event().wait()
    elif role == "asker":
        asker()
    elif role == "connect":
        connect(arguments[0], int(arguments[1]))


if __name__ == "__main__":
    main()
