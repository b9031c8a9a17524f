#!/usr/bin/python3
"""A phone for trying the agent by hand and for tests: speaks the control protocol step by step
and prints every frame the agent sends as one JSON line on standard output.

    phone_client.py ws://127.0.0.1:PORT/ [STEP ...]

Each STEP is one argument; with none, steps are read from standard input, one per line. A step is
either a JSON text, sent as it is, or one of:

    identify                     ask the agent who it is
    ping                         keep-alive
    pair DEVICE_ID [NAME...]     ask to be paired (the user allows it on the desktop)
    hello TOKEN [NAME...]        log in with the token from "pair_ok"
    cmd ACTION [KEY=VALUE...]    a command, e.g. "cmd set_volume level=30", "cmd play"
    select SESSION_ID            choose the session later commands address
    players                      ask for every session, available or not
    play SESSION_ID [pause|stop] [OTHER_ID...]
    wait TYPE [SECONDS] [KEY=VALUE...]
                                 wait until a frame of that type (with those members, VALUE
                                 read as JSON when it is JSON) arrived; default 10 s
    sleep SECONDS                wait, printing what arrives
    close                        end the connection

Frames that are not JSON are printed as {"unparsed": TEXT}. A "wait" that runs out prints
{"timeout": TYPE} and ends the client with status 3.
"""

import argparse
import asyncio
import json
import sys

import websockets


def members(words):
    """KEY=VALUE words as a dict; VALUE is read as JSON when it is JSON, else kept as text."""
    result = {}
    for pair in words:
        key, _, value = pair.partition("=")
        try:
            result[key] = json.loads(value)
        except json.JSONDecodeError:
            result[key] = value
    return result


def command_step(words):
    return {"type": "command", "action": words[0], **members(words[1:])}


def message_for(step):
    """The message a step sends, or None for steps that send nothing."""
    words = step.split()
    if step.lstrip().startswith(("{", "[")) or not words:
        return step
    verb, rest = words[0], words[1:]
    if verb in ("identify", "ping"):
        return {"type": verb}
    if verb == "pair":
        return {"type": "pair_request", "device_id": rest[0], "device_name": " ".join(rest[1:]) or "Test Phone",
                "method": "desktop_approval", "platform": "android",
                "client_info": {"os_version": "14", "app_version": "phone_client"}}
    if verb == "hello":
        return {"type": "hello", "device_id": "phone_client", "device_name": " ".join(rest[1:]),
                "protocol_version": 1, "token": rest[0], "platform": "android"}
    if verb == "cmd":
        return command_step(rest)
    if verb == "select":
        return {"type": "select_session", "session_id": rest[0]}
    if verb == "players":
        return {"type": "enable_player_selection"}
    if verb == "play":
        mode = rest[1] if len(rest) > 1 else "stop"
        others = rest[2:]
        message = {"type": "play_session", "request_id": "phone-client-1", "session_id": rest[0]}
        message["pause_session_ids" if mode == "pause" else "stop_session_ids"] = others
        return message
    return None


class Phone:
    def __init__(self, socket):
        self.socket = socket
        self.unclaimed = []  # messages received and not yet matched by a "wait"
        self.arrived = asyncio.Condition()

    async def read(self):
        try:
            async for frame in self.socket:
                if isinstance(frame, bytes):
                    continue
                try:
                    message = json.loads(frame)
                    line = json.dumps(message, separators=(",", ":"), ensure_ascii=False)
                except json.JSONDecodeError:
                    message, line = None, json.dumps({"unparsed": frame})
                print(line, flush=True)
                async with self.arrived:
                    self.unclaimed.append(message if isinstance(message, dict) else {})
                    self.arrived.notify_all()
        except websockets.ConnectionClosed:
            pass
        print(json.dumps({"closed": True}), flush=True)
        async with self.arrived:
            self.unclaimed.append({"type": "closed"})
            self.arrived.notify_all()

    def find(self, wanted):
        for index, message in enumerate(self.unclaimed):
            if all(message.get(key) == value for key, value in wanted.items()):
                return index
        return None

    async def wait(self, wanted, seconds):
        async with self.arrived:
            try:
                await asyncio.wait_for(self.arrived.wait_for(lambda: self.find(wanted) is not None), seconds)
            except asyncio.TimeoutError:
                return False
            del self.unclaimed[self.find(wanted)]
            return True


async def steps_from_stdin():
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return
        yield line.strip()


async def run(url, steps, origin):
    async with websockets.connect(url, origin=origin, max_size=None, ping_interval=None) as socket:
        phone = Phone(socket)
        reader = asyncio.create_task(phone.read())
        async for step in steps:
            words = step.split()
            if not words:
                continue
            if words[0] == "wait":
                seconds = float(words[2]) if len(words) > 2 else 10.0
                if not await phone.wait({"type": words[1], **members(words[3:])}, seconds):
                    print(json.dumps({"timeout": words[1]}), flush=True)
                    return 3
                continue
            if words[0] == "sleep":
                await asyncio.sleep(float(words[1]))
                continue
            if words[0] == "close":
                await socket.close()
                break
            message = message_for(step)
            if message is None:
                print(json.dumps({"unknown_step": step}), file=sys.stderr, flush=True)
                continue
            await socket.send(message if isinstance(message, str) else json.dumps(message))
        await asyncio.sleep(0.2)  # what the last step brings
        reader.cancel()
    return 0


async def listed(steps):
    for step in steps:
        yield step


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("url", help="ws://HOST:PORT/PATH")
    parser.add_argument("steps", nargs="*", help="steps; standard input when none")
    parser.add_argument("--origin", help="an Origin header to send (phones send none)")
    arguments = parser.parse_args()
    steps = listed(arguments.steps) if arguments.steps else steps_from_stdin()
    try:
        return asyncio.run(run(arguments.url, steps, arguments.origin))
    except (OSError, websockets.InvalidHandshake) as error:
        print(json.dumps({"connect_failed": str(error)}), flush=True)
        return 2


if __name__ == "__main__":
    sys.exit(main())
