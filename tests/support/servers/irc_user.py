#!/usr/bin/python3
"""A person in an IRC channel, for tests: joins, waits until the bot is there, says one line
and waits for the bot's answer in the channel.

    irc_user.py PORT NICK CHANNEL BOT_NICK MESSAGE EXPECTED

Prints the bot's answer and exits 0 once a line from BOT_NICK containing EXPECTED arrives;
exits 1 after 60 seconds without one.
"""
import os
import sys
import time

import irc.client


def main():
    port, nick, channel, bot, message, expected = sys.argv[1:7]
    # Debian's python3-irc names the reactor IRC; later releases call it Reactor.
    reactor = getattr(irc.client, "Reactor", None) or irc.client.IRC
    reactor = reactor()
    # A server with a password (IRC_PASSWORD) wants it from every client.
    password = os.environ.get("IRC_PASSWORD")
    conn = reactor.server().connect("127.0.0.1", int(port), nick, password=password)
    state = {"said": False, "done": False}

    def say(c):
        if not state["said"]:
            state["said"] = True
            c.privmsg(channel, message)

    def on_welcome(c, e):
        c.join(channel)

    def on_names(c, e):
        names = [n.lstrip("@+") for n in e.arguments[-1].split()]
        if bot.lower() in (n.lower() for n in names):
            say(c)

    def on_join(c, e):
        if e.source.nick.lower() == bot.lower():
            say(c)

    def on_pubmsg(c, e):
        if e.source.nick.lower() == bot.lower() and expected in e.arguments[0]:
            print(e.arguments[0], flush=True)
            state["done"] = True

    conn.add_global_handler("welcome", on_welcome)
    conn.add_global_handler("namreply", on_names)
    conn.add_global_handler("join", on_join)
    conn.add_global_handler("pubmsg", on_pubmsg)
    deadline = time.time() + 60
    while not state["done"] and time.time() < deadline:
        reactor.process_once(0.2)
    conn.quit("bye")
    sys.exit(0 if state["done"] else 1)


if __name__ == "__main__":
    main()
