#!/usr/bin/env python3
"""A second peer of mendle's summary exchange, written from docs/protocol.md.

client: repairs FILE in place from a server that holds the good copy.
server: serves the good copy FILE to one client.
Exit status 0 on success; otherwise non-zero, with the reason on standard error.
"""
import argparse
import hashlib
import math
import os
import socket
import struct
import sys

OFFER = b"3.0000 \0"
ANNOUNCE = struct.Struct("<QHHI")
SYMBOL = struct.Struct("<QIi")
U32 = struct.Struct("<I")
MASK = (1 << 64) - 1
MAX_BATCH = 65536
MAX_BLOCKS = 1 << 24
WAIT_SECONDS = 60
WINDOW_BYTES = 8 << 20


class Failure(Exception):
    pass


def mix(x):
    x = (x + 0x9E3779B97F4A7C15) & MASK
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & MASK
    return x ^ (x >> 31)


def check32(item):
    return mix(item ^ 0x6D656E646C65) & 0xFFFFFFFF


def positions(item):
    r = mix(item) | 1
    p = 0
    yield p
    while True:
        r = (r * 0xDA942042E4DD58B5) & MASK
        scale = 4294967296.0 / math.sqrt(float(r) + 1.0) - 1.0
        gap = math.ceil((float(p) + 1.5) * scale)
        if not gap < 1 << 62 or p > MASK - gap - 1:
            return
        p += max(gap, 1)
        yield p


def lands_on(item, j):
    for p in positions(item):
        if p >= j:
            return p == j
    return False


def item_of(i, digest):
    return (i << 32) | int.from_bytes(digest[:4], "big")


class Lane:
    """One item's walk along the stream, added with a weight to each symbol it lands in."""

    def __init__(self, item, weight):
        self.item, self.check, self.weight = item, check32(item), weight
        self.walk = positions(item)
        self.next = next(self.walk)

    def apply(self, symbols, start=0, touched=None):
        """Adds the item to the symbols from start on, which symbols holds from index start."""
        sums, checks, counts = symbols
        while self.next is not None and self.next < start + len(sums):
            j = self.next - start
            sums[j] ^= self.item
            checks[j] ^= self.check
            counts[j] += self.weight
            if touched is not None:
                touched.append(j)
            self.next = next(self.walk, None)


def stream_batch(lanes, start, m):
    """Symbols start ... start + m - 1 of the stream, as they travel."""
    symbols = ([0] * m, [0] * m, [0] * m)
    for lane in lanes:
        lane.apply(symbols, start)
    return b"".join(SYMBOL.pack(*symbol) for symbol in zip(*symbols))


class Decoder:
    """The server's symbols less the client's own items, peeled."""

    def __init__(self, own_items, blocks):
        self.lanes = [Lane(item, -1) for item in own_items]
        self.symbols = ([], [], [])
        self.found = {}
        self.peel_budget = 4 * blocks + 16

    def add(self, data):
        for symbol in SYMBOL.iter_unpack(data):
            for field, value in zip(self.symbols, symbol):
                field.append(value)
        for lane in self.lanes:
            lane.apply(self.symbols)
        self.peel(list(range(len(self.symbols[0]))))

    def peel(self, candidates):
        sums, checks, counts = self.symbols
        while candidates:
            j = candidates.pop()
            item, sign = sums[j], counts[j]
            if sign not in (1, -1) or check32(item) != checks[j] or not lands_on(item, j):
                continue
            self.peel_budget -= 1
            if self.peel_budget < 0:
                raise Failure("the summary does not decode to a set of blocks")
            self.found[item] = self.found.get(item, 0) + sign
            lane = Lane(item, -sign)
            self.lanes.append(lane)
            lane.apply(self.symbols, 0, candidates)

    def decoded(self):
        return not any(any(field) for field in self.symbols)


def recv_exact(sock, n):
    parts, left = [], n
    while left:
        part = sock.recv(min(left, 1 << 20))
        if not part:
            raise Failure("the connection closed %d bytes short of a %d-byte message" % (left, n))
        parts.append(part)
        left -= len(part)
    return b"".join(parts)


def block_hashes(path, size, block):
    hashes = []
    with open(path, "rb") as f:
        for i in range(-(-size // block)):
            data = f.read(block)
            if len(data) != min(block, size - i * block):
                raise Failure("%s could not be read whole" % path)
            hashes.append(hashlib.sha256(data).digest())
    return hashes


def root_of(hashes):
    return hashlib.sha256(b"".join(hashes)).digest()


def run_client(args):
    size = os.path.getsize(args.file)
    block = args.block_kb * 1024
    blocks = -(-size // block)
    with socket.create_connection((args.host, args.port), timeout=WAIT_SECONDS) as sock:
        sock.sendall(OFFER + ANNOUNCE.pack(size, args.block_kb, 0, args.symbols))
        hashes = block_hashes(args.file, size, block)
        if recv_exact(sock, 6) != b"OKVER\0":
            raise Failure("the server refused the summary exchange")
        if recv_exact(sock, 6) != b"OKFIL\0":
            raise Failure("the server refused the file's size or block size")
        root = recv_exact(sock, 32)
        decoder = Decoder([item_of(i, h) for i, h in enumerate(hashes)], blocks)
        decoder.add(recv_exact(sock, SYMBOL.size * args.symbols))
        held = args.symbols
        while not decoder.decoded() and 2 * held * SYMBOL.size <= 8 * blocks:
            more = min(held, MAX_BATCH, MAX_BATCH + 2 * blocks - held)
            sock.sendall(b"MOR\0" + U32.pack(more))
            decoder.add(recv_exact(sock, SYMBOL.size * more))
            held += more
        learnt = {}
        how = "%d symbols" % held
        if decoder.decoded():
            for item, sign in decoder.found.items():
                i = item >> 32
                if i >= blocks or sign not in (1, -1):
                    raise Failure("the summary names a block the file does not have")
                if sign == 1:
                    learnt[i] = (item & 0xFFFFFFFF).to_bytes(4, "big")
                else:
                    learnt.setdefault(i, b"")
        else:
            how += " and the hash list"
            sock.sendall(b"LST\0")
            prefixes = recv_exact(sock, 8 * blocks)
            for i, h in enumerate(hashes):
                if prefixes[8 * i:8 * i + 8] != h[:8]:
                    learnt[i] = prefixes[8 * i:8 * i + 8]
        wanted = sorted(learnt)
        with open(args.file, "r+b") as f:
            while wanted:
                batch, data = [], 0
                while wanted and len(batch) < MAX_BATCH and (not batch or data + block <= WINDOW_BYTES):
                    batch.append(wanted.pop(0))
                    data += block
                sock.sendall(b"GET\0" + U32.pack(len(batch)) + b"".join(U32.pack(i) for i in batch))
                for i in batch:
                    digest = recv_exact(sock, 32)
                    content = recv_exact(sock, min(block, size - i * block))
                    if hashlib.sha256(content).digest() != digest or not digest.startswith(learnt[i]):
                        raise Failure("block %d does not match its hash" % i)
                    os.pwrite(f.fileno(), content, i * block)
                    hashes[i] = digest
            f.flush()
            os.fsync(f.fileno())
        sock.sendall(b"END\0")
    if root_of(hashes) != root:
        raise Failure("the repaired copy's root differs from the server's")
    print("repaired %d blocks of %d, learnt from %s" % (len(learnt), blocks, how))


def run_server(args):
    size = os.path.getsize(args.file)
    listener = socket.create_server((args.host, args.port))
    listener.settimeout(WAIT_SECONDS)
    print("listening on %s:%d" % (args.host, args.port), flush=True)
    sock, _ = listener.accept()
    listener.close()
    with sock, open(args.file, "rb") as f:
        sock.settimeout(WAIT_SECONDS)
        if recv_exact(sock, 8) != OFFER:
            sock.sendall(b"NOVER\0")
            raise Failure("the client offered another version")
        sock.sendall(b"OKVER\0")
        their_size, kb, reserved, first = ANNOUNCE.unpack(recv_exact(sock, ANNOUNCE.size))
        block = kb * 1024
        if not 1 <= kb <= 1024 or their_size != size or -(-size // block) > MAX_BLOCKS \
                or not 1 <= first <= MAX_BATCH or reserved != 0:
            sock.sendall(b"NOFIL\0")
            raise Failure("the client announced a size or block size this file cannot take")
        sock.sendall(b"OKFIL\0")
        hashes = block_hashes(args.file, size, block)
        blocks = len(hashes)
        lanes = [Lane(item_of(i, h), 1) for i, h in enumerate(hashes)]
        sock.sendall(root_of(hashes) + stream_batch(lanes, 0, first))
        sent, served = first, 0
        while True:
            tag = recv_exact(sock, 4)
            if tag == b"END\0":
                break
            if tag == b"MOR\0" and not served:
                (more,) = U32.unpack(recv_exact(sock, 4))
                if not 1 <= more <= MAX_BATCH or sent + more > MAX_BATCH + 2 * blocks:
                    raise Failure("bad request: %d more symbols after %d" % (more, sent))
                sock.sendall(stream_batch(lanes, sent, more))
                sent += more
            elif tag == b"LST\0" and not served:
                sock.sendall(b"".join(h[:8] for h in hashes))
            elif tag == b"GET\0":
                (count,) = U32.unpack(recv_exact(sock, 4))
                if not 1 <= count <= MAX_BATCH:
                    raise Failure("bad request: %d blocks in one request" % count)
                for (i,) in U32.iter_unpack(recv_exact(sock, 4 * count)):
                    if i >= blocks:
                        raise Failure("bad request: block %d of %d" % (i, blocks))
                    length = min(block, size - i * block)
                    content = os.pread(f.fileno(), length, i * block)
                    if len(content) != length:
                        raise Failure("block %d could not be read whole" % i)
                    sock.sendall(hashes[i] + content)
                    served += 1
            else:
                raise Failure("bad request: tag %r here" % tag)
    print("served %d blocks of %d" % (served, blocks))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    modes = parser.add_subparsers(dest="mode", required=True)
    client = modes.add_parser("client")
    client.add_argument("--host", default="127.0.0.1")
    client.add_argument("--port", type=int, required=True)
    client.add_argument("--block-kb", type=int, default=16)
    client.add_argument("--symbols", type=int, default=240, help="symbols asked for first (W)")
    client.add_argument("file")
    server = modes.add_parser("server")
    server.add_argument("--host", default="127.0.0.1")
    server.add_argument("--port", type=int, required=True)
    server.add_argument("file")
    args = parser.parse_args()
    try:
        (run_client if args.mode == "client" else run_server)(args)
    except (Failure, OSError) as failure:
        print("summary_peer %s: %s" % (args.mode, failure), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
