#!/usr/bin/python3
"""A small SMTP server for tests: TLS (STARTTLS required, or implicit), one login, and every
accepted message written whole to a folder as <n>.eml.

    smtp_sink.py PORT CERT KEY starttls|implicit USER PASSWORD OUTDIR
"""
import asyncio
import pathlib
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


def main():
    port, cert, key, mode, user, password, outdir = sys.argv[1:8]
    out = pathlib.Path(outdir)
    out.mkdir(parents=True, exist_ok=True)
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)

    class Sink:
        count = 0

        async def handle_DATA(self, server, session, envelope):
            Sink.count += 1
            tmp = out / f"{Sink.count}.tmp"
            tmp.write_bytes(envelope.original_content or envelope.content)
            tmp.rename(out / f"{Sink.count}.eml")
            return "250 OK"

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user and \
            auth_data.password.decode() == password
        return AuthResult(success=ok)

    kwargs = dict(hostname="127.0.0.1", port=int(port), authenticator=authenticator, auth_require_tls=True)
    if mode == "implicit":
        controller = Controller(Sink(), ssl_context=ctx, **kwargs)
    else:
        controller = Controller(Sink(), tls_context=ctx, require_starttls=True, **kwargs)
    controller.start()
    print("ready", flush=True)
    try:
        asyncio.get_event_loop().run_forever()
    except KeyboardInterrupt:
        pass
    finally:
        controller.stop()


if __name__ == "__main__":
    main()
