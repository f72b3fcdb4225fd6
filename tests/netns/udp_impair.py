#!/usr/bin/env python3
"""UDP relay that delays and drops datagrams, both ways: the stand-in for tc netem on kernels
built without it. Usage: udp_impair.py LISTEN_IP LISTEN_PORT TARGET_IP TARGET_PORT DELAY_MS LOSS_PERCENT
Both addresses must be inside the test's own namespaces."""
import asyncio
import random
import sys


class Relay:
    def __init__(self, target, delay, loss):
        self.target = target
        self.delay = delay
        self.loss = loss
        self.client = None
        self.front = None
        self.back = None

    def impaired(self, send):
        if random.random() * 100.0 < self.loss:
            return
        asyncio.get_running_loop().call_later(self.delay, send)


class Front(asyncio.DatagramProtocol):
    def __init__(self, relay):
        self.relay = relay

    def connection_made(self, transport):
        self.relay.front = transport

    def datagram_received(self, data, addr):
        self.relay.client = addr
        back = self.relay.back
        self.relay.impaired(lambda: back.sendto(data))


class Back(asyncio.DatagramProtocol):
    def __init__(self, relay):
        self.relay = relay

    def connection_made(self, transport):
        self.relay.back = transport

    def datagram_received(self, data, addr):
        relay = self.relay
        if relay.client is not None:
            client = relay.client
            relay.impaired(lambda: relay.front.sendto(data, client))


async def main():
    lip, lport, tip, tport, delay_ms, loss = sys.argv[1:7]
    relay = Relay((tip, int(tport)), float(delay_ms) / 1000.0, float(loss))
    loop = asyncio.get_running_loop()
    await loop.create_datagram_endpoint(lambda: Front(relay), local_addr=(lip, int(lport)))
    await loop.create_datagram_endpoint(lambda: Back(relay), remote_addr=(tip, int(tport)))
    print("relay ready", flush=True)
    await asyncio.Event().wait()


asyncio.run(main())
