#!/usr/bin/env python3
"""A relay for the Home node's end-to-end tests, written apart from the node's own code
so that a mistake in one cannot hide in the other.

Node side: a node registers with its ticket; the relay answers with a challenge, checks
the proof's Ed25519 signature against the node's relay key (read from --node-key, the
key the node reported in its heartbeat), derives the control key (X25519 with the
relay's key, then HKDF-SHA256) and answers with a sealed "registered"; sealed keepalives
are answered in kind. Client side: every client address gets a session id of its own;
datagrams are carried both ways in data envelopes.

SIGUSR1 makes the relay fall silent towards the node (it still reads). Events go to
--log, a line each.
"""
import argparse
import base64
import hashlib
import hmac
import json
import os
import selectors
import signal
import socket
import sys
import time

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

PROOF_LABEL = b"quarn-relay-v1"
CTRL_INFO = b"quarn-relay-ctrl-v1"
REGISTER, REGISTERED, KEEPALIVE, END_SESSION, ERROR, CHALLENGE, PROOF = range(1, 8)


def hostport(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class Relay:
    def __init__(self, args):
        self.args = args
        self.priv = X25519PrivateKey.from_private_bytes(
            base64.b64decode(open(args.key).read().strip()))
        self.node_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.node_sock.bind(hostport(args.node))
        self.client_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.client_sock.bind(hostport(args.client))
        self.log_file = open(args.log, "a", buffering=1)
        self.node_addr = None
        self.ticket_port = 0
        self.nonce = b""
        self.challenge = b""
        self.key = b""
        self.silent = False
        self.sid_of = {}  # client address -> session id
        self.addr_of = {}  # session id -> client address
        self.next_sid = 0x0101

    def log(self, *words):
        self.log_file.write(" ".join(str(w) for w in words) + "\n")

    @staticmethod
    def envelope(kind, sid):
        return bytes([0x10 | kind, 0]) + sid.to_bytes(2, "big")

    def mac(self, message):
        return hmac.new(self.key, message, hashlib.sha256).digest()[:16]

    def seal(self, sid, kind, body=b""):
        message = self.envelope(1, sid) + bytes([kind]) + body
        return message + self.mac(message)

    def to_node(self, datagram):
        if self.node_addr is not None and not self.silent:
            self.node_sock.sendto(datagram, self.node_addr)

    def node_key(self):
        try:
            return Ed25519PublicKey.from_public_bytes(
                base64.b64decode(open(self.args.node_key).read().strip()))
        except (OSError, ValueError):
            return None

    def on_node(self, datagram, addr):
        if len(datagram) < 4 or datagram[0] >> 4 != 1 or datagram[1] != 0:
            self.log("bad-envelope", len(datagram))
            return
        kind, sid, payload = datagram[0] & 0x0F, int.from_bytes(datagram[2:4], "big"), datagram[4:]
        if kind == 0:
            client = self.addr_of.get(sid)
            if client is None:
                self.log("data-for-unknown-session", sid)
                return
            self.client_sock.sendto(payload, client)
            return
        if not payload:
            return
        msg_type = payload[0]
        if msg_type == REGISTER:
            length = int.from_bytes(payload[1:3], "big")
            ticket = payload[3:].decode()
            if length != len(ticket) or sid != 0:
                self.log("bad-register")
                return
            body = json.loads(b64url_decode(ticket.split(".")[0]))
            self.ticket_port = body["p"]
            self.nonce = base64.b64decode(body["nonce"])
            self.node_addr = addr
            self.challenge = os.urandom(32)
            self.log("register", self.ticket_port)
            self.to_node(self.envelope(1, 0) + bytes([CHALLENGE]) + self.challenge)
        elif msg_type == PROOF:
            if len(payload) != 97 or not self.challenge:
                self.log("bad-proof-size", len(payload))
                return
            eph, sig = payload[1:33], payload[33:]
            node_key = self.node_key()
            try:
                if node_key is None:
                    raise InvalidSignature()
                node_key.verify(sig, PROOF_LABEL + self.nonce + self.challenge + eph)
            except InvalidSignature:
                self.log("proof-refused")
                return
            shared = self.priv.exchange(X25519PublicKey.from_public_bytes(eph))
            self.key = HKDF(hashes.SHA256(), 32, self.challenge, CTRL_INFO).derive(shared)
            self.challenge = b""
            self.log("registered", self.ticket_port)
            self.to_node(self.seal(0, REGISTERED, self.ticket_port.to_bytes(2, "big")))
        elif msg_type == KEEPALIVE:
            if not self.key or not hmac.compare_digest(self.mac(datagram[:-16]), datagram[-16:]):
                self.log("bad-mac")
                return
            if payload[1:-16] != self.ticket_port.to_bytes(2, "big"):
                self.log("keepalive-wrong-port")
                return
            self.log("keepalive")
            self.to_node(self.seal(0, KEEPALIVE))
        else:
            self.log("unexpected", msg_type)

    def on_client(self, datagram, addr):
        sid = self.sid_of.get(addr)
        if sid is None:
            sid = self.next_sid
            self.next_sid += 1
            self.sid_of[addr] = sid
            self.addr_of[sid] = addr
            self.log("session", sid, "%s:%d" % addr)
        self.to_node(self.envelope(0, sid) + datagram)

    def run(self):
        sel = selectors.DefaultSelector()
        sel.register(self.node_sock, selectors.EVENT_READ, self.on_node)
        sel.register(self.client_sock, selectors.EVENT_READ, self.on_client)
        self.log("listening")
        while True:
            for key, _ in sel.select():
                data, addr = key.fileobj.recvfrom(65535)
                key.data(data, addr)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--node", required=True, help="address:port the nodes talk to")
    p.add_argument("--client", required=True, help="address:port the client devices talk to")
    p.add_argument("--key", required=True, help="file: the relay's X25519 private key, Base64")
    p.add_argument("--node-key", required=True, help="file: the node's Ed25519 key, Base64")
    p.add_argument("--log", required=True)
    args = p.parse_args()
    relay = Relay(args)

    def silence(*_):
        relay.silent = True
        relay.log("silent")

    signal.signal(signal.SIGUSR1, silence)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    relay.run()


if __name__ == "__main__":
    main()
