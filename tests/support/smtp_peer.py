"""A throw-away SMTP peer for tests that speak to a real mail server.

Modes: plain, starttls and ssl run aiosmtpd with AUTH (user "mailer", password "Pa55word"),
refusing any sender (553) or recipient (550) that begins with "refuse" and writing each received mail, decoded,
as one JSON line to --out. greeting answers every connection with 554; silent accepts and
never speaks. Prints READY once listening.
"""
import argparse
import email
import email.header
import email.policy
import json
import socket
import ssl
import sys
import threading
import time

parser = argparse.ArgumentParser()
parser.add_argument("--mode", required=True)
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--cert")
parser.add_argument("--key")
parser.add_argument("--out")
args = parser.parse_args()


def stub(greeting):
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", args.port))
    server.listen(8)
    print("READY", flush=True)
    held = []
    while True:
        conn, _ = server.accept()
        held.append(conn)
        if greeting:
            conn.sendall(b"554 no service here\r\n")


def record(entry):
    with open(args.out, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry, ensure_ascii=False) + "\n")


def scripted(conn):
    reader = conn.makefile("rb")
    conn.sendall(b"220 localhost scripted peer\r\n")
    while True:
        line = reader.readline()
        if not line:
            break
        command = line.decode("utf-8", "replace").rstrip("\r\n")
        record({"command": command})
        verb = command.split(" ")[0].upper()
        if verb in ("EHLO", "HELO"):
            conn.sendall(b"250-localhost\r\n250 AUTH PLAIN LOGIN\r\n")
        elif verb == "STARTTLS":
            conn.sendall(b"502 5.5.1 not offered\r\n")
        elif verb == "AUTH":
            conn.sendall(b"235 2.7.0 accepted\r\n")
        elif verb == "DATA":
            conn.sendall(b"354 go ahead\r\n")
            raw = b""
            while not raw.endswith(b"\r\n.\r\n"):
                chunk = reader.readline()
                if not chunk:
                    break
                raw += chunk
            record({"dropped": True, "raw": raw.decode("utf-8", "replace")})
            break
        elif verb == "QUIT":
            conn.sendall(b"221 bye\r\n")
            break
        else:
            conn.sendall(b"250 OK\r\n")
    conn.close()


def scripted_server():
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", args.port))
    server.listen(8)
    print("READY", flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=scripted, args=(conn,), daemon=True).start()


if args.mode in ("greeting", "silent"):
    stub(args.mode == "greeting")
    sys.exit(0)
if args.mode in ("nostarttls", "dropdata"):
    scripted_server()
    sys.exit(0)

from aiosmtpd.controller import Controller  # noqa: E402
from aiosmtpd.smtp import AuthResult  # noqa: E402


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = auth_data.login == b"mailer" and auth_data.password == b"Pa55word"
    return AuthResult(success=ok, handled=False)


class Handler:
    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if address.startswith("refuse"):
            return "553 5.1.8 sender rejected"
        envelope.mail_from = address
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("refuse"):
            return "550 5.1.1 recipient rejected"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        msg = email.message_from_bytes(envelope.content, policy=email.policy.default)
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "from": str(msg["From"]),
            "raw_from": envelope.content.decode("ascii", "replace").split("\r\n")[0],
            "subject": str(msg["Subject"]),
            "body": None if msg.is_multipart() else msg.get_content(),
            "parts": [{"type": p.get_content_type(), "content": p.get_content(),
                       "encoding": p["Content-Transfer-Encoding"]}
                      for p in msg.iter_parts()] if msg.is_multipart() else [],
            "to": str(msg["To"]),
            "content_type": msg.get_content_type(),
            "raw": envelope.content.decode("utf-8", "replace"),
        }
        with open(args.out, "a", encoding="utf-8") as f:
            f.write(json.dumps(record, ensure_ascii=False) + "\n")
        return "250 OK"


context = None
if args.cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)

kwargs = dict(hostname="127.0.0.1", port=args.port, authenticator=authenticator,
              auth_require_tls=False)
if args.mode == "starttls":
    kwargs.update(tls_context=context, require_starttls=False)
elif args.mode == "ssl":
    kwargs.update(ssl_context=context)
controller = Controller(Handler(), **kwargs)
controller.start()
print("READY", flush=True)
while True:
    time.sleep(3600)
