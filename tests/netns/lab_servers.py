#!/usr/bin/python3
"""Small servers for the namespace test network. Each serves until killed.

  lab_servers.py http PORT BODY ADDRESS...      HTTP/1.0: BODY, then the asker's address
  lab_servers.py bulk PORT MEBIBYTES ADDRESS... HTTP/1.0: MEBIBYTES of zeros
  lab_servers.py dns LOG ANSWER4 ANSWER6 NAME ADDRESS...
        DNS over UDP and TCP on port 53: A/AAAA for NAME (and its sub-names) from ANSWER4/ANSWER6,
        NXDOMAIN otherwise; every question is appended to LOG ("-" for none). NAME may list more
        zones, comma-separated, each with answers of its own: "a.test,b.ru=203.0.113.3=2001:db8::3"
  lab_servers.py echo PORT ADDRESS...           TCP: answers each connection with "hello"
  lab_servers.py mirror PORTS ADDRESS...        UDP and TCP on each of PORTS ("7000-7019,443"):
        every datagram goes back to its sender as it came, from the address it was sent to, and
        every byte of a connection back on it
"""
import selectors
import socket
import socketserver
import struct
import sys
import threading


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    allow_reuse_address = True
    daemon_threads = True

    def __init__(self, address, handler):
        self.address_family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        super().__init__(address, handler)


class UdpServer(socketserver.ThreadingMixIn, socketserver.UDPServer):
    allow_reuse_address = True
    daemon_threads = True

    def __init__(self, address, handler):
        self.address_family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        super().__init__(address, handler)


def serve(servers):
    threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in servers]
    for t in threads:
        t.start()
    print("ready", flush=True)
    for t in threads:
        t.join()


def read_request(stream):
    data = b""
    while b"\r\n\r\n" not in data and len(data) < 65536:
        chunk = stream.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def http(port, body, addresses):
    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            read_request(self.request)
            payload = (body + " " + self.client_address[0]).encode()
            self.request.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
                                 b"Connection: close\r\n\r\n" % len(payload) + payload)

    serve([Server((a, port), Handler) for a in addresses])


def bulk(port, mebibytes, addresses):
    chunk = bytes(65536)

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            read_request(self.request)
            total = mebibytes * 1024 * 1024
            self.request.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                 b"Content-Length: %d\r\nConnection: close\r\n\r\n" % total)
            for _ in range(total // len(chunk)):
                self.request.sendall(chunk)

    serve([Server((a, port), Handler) for a in addresses])


def echo(port, addresses):
    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            self.request.sendall(b"hello\n")

    serve([Server((a, port), Handler) for a in addresses])


def mirror(ports, addresses):
    numbers = []
    for part in ports.split(","):
        first, _, last = part.partition("-")
        numbers.extend(range(int(first), int(last or first) + 1))

    class TcpHandler(socketserver.BaseRequestHandler):
        def handle(self):
            self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            while True:
                data = self.request.recv(65536)
                if not data:
                    return
                self.request.sendall(data)

    # One thread for every UDP socket: a flood of datagrams costs no thread each.
    selector = selectors.DefaultSelector()
    for a in addresses:
        for port in numbers:
            sock = socket.socket(socket.AF_INET6 if ":" in a else socket.AF_INET, socket.SOCK_DGRAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            sock.bind((a, port))
            sock.setblocking(False)
            selector.register(sock, selectors.EVENT_READ)

    def echo_datagrams():
        while True:
            for key, _ in selector.select():
                try:
                    while True:
                        data, sender = key.fileobj.recvfrom(65536)
                        key.fileobj.sendto(data, sender)
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    pass

    threading.Thread(target=echo_datagrams, daemon=True).start()
    serve([Server((a, port), TcpHandler) for a in addresses for port in numbers])


def dns(log, answer4, answer6, name, addresses):
    lock = threading.Lock()
    zones = []
    for part in name.split(","):
        zone, _, answers = part.partition("=")
        own4, _, own6 = answers.partition("=")
        zones.append((zone.lower().rstrip("."), own4 or answer4, own6 or answer6))

    def answer(query):
        if len(query) < 12:
            return None
        ident, _flags, qdcount = struct.unpack("!HHH", query[:6])
        labels, pos = [], 12
        while pos < len(query) and query[pos] != 0:
            length = query[pos]
            labels.append(query[pos + 1:pos + 1 + length].decode("ascii", "replace"))
            pos += 1 + length
        pos += 1
        if qdcount != 1 or pos + 4 > len(query):
            return None
        qtype, _qclass = struct.unpack("!HH", query[pos:pos + 4])
        question = query[12:pos + 4]
        asked = ".".join(labels).lower()
        if log != "-":
            with lock, open(log, "a") as f:
                f.write("%s %d\n" % (asked, qtype))
        zone = next((z for z in zones if asked == z[0] or asked.endswith("." + z[0])), None)
        known = zone is not None
        records = b""
        count = 0
        if known and qtype == 1:
            records = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_pton(socket.AF_INET, zone[1])
            count = 1
        elif known and qtype == 28:
            records = b"\xc0\x0c" + struct.pack("!HHIH", 28, 1, 60, 16) + socket.inet_pton(socket.AF_INET6, zone[2])
            count = 1
        flags = 0x8180 if known else 0x8183
        return struct.pack("!HHHHHH", ident, flags, 1, count, 0, 0) + question + records

    class UdpHandler(socketserver.BaseRequestHandler):
        def handle(self):
            data, sock = self.request
            reply = answer(data)
            if reply:
                sock.sendto(reply, self.client_address)

    class TcpHandler(socketserver.BaseRequestHandler):
        def handle(self):
            # Pipelined questions are answered at once, as resolvers do (RFC 7766): without this,
            # Nagle's algorithm holds a second answer until the first is acknowledged.
            self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            while True:
                head = self.request.recv(2)
                if len(head) < 2:
                    return
                (length,) = struct.unpack("!H", head)
                data = b""
                while len(data) < length:
                    chunk = self.request.recv(length - len(data))
                    if not chunk:
                        return
                    data += chunk
                reply = answer(data)
                if reply:
                    self.request.sendall(struct.pack("!H", len(reply)) + reply)

    servers = []
    for a in addresses:
        servers.append(UdpServer((a, 53), UdpHandler))
        servers.append(Server((a, 53), TcpHandler))
    serve(servers)


def main():
    kind, args = sys.argv[1], sys.argv[2:]
    if kind == "http":
        http(int(args[0]), args[1], args[2:])
    elif kind == "bulk":
        bulk(int(args[0]), int(args[1]), args[2:])
    elif kind == "echo":
        echo(int(args[0]), args[1:])
    elif kind == "mirror":
        mirror(args[0], args[1:])
    elif kind == "dns":
        dns(args[0], args[1], args[2], args[3], args[4:])
    else:
        sys.exit("unknown server kind")


if __name__ == "__main__":
    main()
