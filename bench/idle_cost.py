#!/usr/bin/python3
"""What the serving agent costs while it waits: CPU time and resident memory of `corvalin serve`
(release build) over the default simulated world, first with no phone, then with phones connected
and receiving state pushes (one of them changes the volume once a second, so every phone gets a
"state" message a second). The agent's children (the media adapter's stream and the osascript
stand-in, both Perl here) are counted apart. Prints a table; run from anywhere:

    bench/idle_cost.py [--seconds 60] [--phones 10]      (Debian's python3 with python3-websockets)

The phones are paired by writing their token hashes into a fresh config.json (release builds have
no control door); they log in with "hello" and their token over ws://127.0.0.1:PORT/.
"""

import argparse
import asyncio
import hashlib
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PROGRAM = ROOT / "build" / "release" / "app" / "corvalin"
TICKS = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def rss_bytes(pid):
    return int(Path(f"/proc/{pid}/statm").read_text().split()[1]) * PAGE


def children(pid):
    found = []
    for task in Path(f"/proc/{pid}/task").iterdir():
        text = (task / "children").read_text().split()
        found += [int(child) for child in text]
    return found


def tree(pid):
    """The process and everything it started, as far as they still run."""
    result, todo = [], [pid]
    while todo:
        current = todo.pop()
        try:
            todo += children(current)
            result.append(current)
        except OSError:  # it ended meanwhile
            pass
    return result


class Sampler:
    """CPU over a stretch and RSS each second, of the agent and of its children apart."""

    def __init__(self, pid):
        self.pid = pid
        self.rss_agent, self.rss_children = [], []

    def cpu(self):
        agent = cpu_seconds(self.pid)
        others = 0.0
        for child in tree(self.pid)[1:]:
            try:
                others += cpu_seconds(child)
            except OSError:  # it ended meanwhile
                pass
        return agent, others

    def sample(self):
        self.rss_agent.append(rss_bytes(self.pid))
        total = 0
        for child in tree(self.pid)[1:]:
            try:
                total += rss_bytes(child)
            except OSError:  # it ended meanwhile
                pass
        self.rss_children.append(total)

    async def measure(self, seconds):
        start_cpu, start = self.cpu(), time.monotonic()
        while time.monotonic() - start < seconds:
            self.sample()
            await asyncio.sleep(1)
        end_cpu, elapsed = self.cpu(), time.monotonic() - start
        return {
            "agent_cpu_pct": 100 * (end_cpu[0] - start_cpu[0]) / elapsed,
            "children_cpu_pct": 100 * (end_cpu[1] - start_cpu[1]) / elapsed,
            "agent_rss_mib": max(self.rss_agent) / 2**20,
            "children_rss_mib": max(self.rss_children) / 2**20,
        }


def write_settings(config_path, tokens):
    config_path.parent.mkdir(parents=True, exist_ok=True)
    devices = [{"device_id": f"bench-phone-{i}", "name": f"Bench Phone {i}",
                "token_hash": hashlib.sha256(token.encode()).hexdigest(), "paired_at": 1700000000000}
               for i, token in enumerate(tokens)]
    config_path.write_text(json.dumps({"computer_name": "Bench Mac", "paired_devices": devices}))


async def phone(port, index, token, counts, stop, drive):
    import websockets  # Debian's python3-websockets

    async with websockets.connect(f"ws://127.0.0.1:{port}/", max_size=None) as socket:
        await socket.send(json.dumps({"type": "hello", "device_id": f"bench-phone-{index}",
                                      "device_name": f"Bench Phone {index}", "token": token,
                                      "protocol_version": 1, "platform": "android"}))
        level = 20

        async def read():
            async for frame in socket:
                if json.loads(frame).get("type") == "state":
                    counts[index] += 1

        reader = asyncio.ensure_future(read())
        while not stop.is_set():
            if drive:
                level = 60 if level == 20 else 20
                await socket.send(json.dumps({"type": "command", "action": "set_volume", "level": level}))
            try:
                await asyncio.wait_for(stop.wait(), 1)
            except asyncio.TimeoutError:
                pass
        reader.cancel()


async def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--phones", type=int, default=10)
    parser.add_argument("--no-build", action="store_true", help="use the release build as it is")
    options = parser.parse_args()
    if not options.no_build:
        subprocess.run(["bash", str(ROOT / "scripts" / "build"), "release", "corvalin"], check=True,
                       stdout=subprocess.DEVNULL)

    with tempfile.TemporaryDirectory(prefix="corvalin-idle-") as home:
        tokens = [os.urandom(32).hex() for _ in range(options.phones)]
        write_settings(Path(home) / ".config" / "Corvalin" / "config.json", tokens)
        environment = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/.config",
                           XDG_STATE_HOME=f"{home}/.local/state")
        environment.pop("CORVALIN_CONTROL_SOCKET", None)
        agent = subprocess.Popen([str(PROGRAM), "--world", str(ROOT / "tools/worlds/default.json"), "serve"],
                                 env=environment, stdout=subprocess.PIPE, text=True)
        try:
            line = agent.stdout.readline()
            match = re.match(r"corvalin: serving phones on port (\d+)", line)
            if not match:
                sys.exit(f"the agent did not start: {line!r}")
            port = int(match.group(1))
            await asyncio.sleep(2)  # past the first catalog refreshes

            quiet = await Sampler(agent.pid).measure(options.seconds)

            counts, stop = [0] * options.phones, asyncio.Event()
            phones = [asyncio.ensure_future(phone(port, i, token, counts, stop, drive=(i == 0)))
                      for i, token in enumerate(tokens)]
            await asyncio.sleep(2)  # every phone logged in
            counts[:] = [0] * options.phones
            busy = await Sampler(agent.pid).measure(options.seconds)
            stop.set()
            failures = [error for error in await asyncio.gather(*phones, return_exceptions=True) if error]
            if failures:
                print(f"{len(failures)} phones failed: {failures[0]!r}", file=sys.stderr)
        finally:
            agent.send_signal(signal.SIGTERM)
            agent.wait(timeout=10)

    print(f"{'':34}{'agent CPU':>10}{'agent RSS':>12}{'children CPU':>14}{'children RSS':>14}")
    for name, row in ((f"no phone, {options.seconds:g} s", quiet),
                      (f"{options.phones} phones, pushes, {options.seconds:g} s", busy)):
        print(f"{name:34}{row['agent_cpu_pct']:>9.2f}%{row['agent_rss_mib']:>9.1f} MiB"
              f"{row['children_cpu_pct']:>13.2f}%{row['children_rss_mib']:>10.1f} MiB")
    print(f"state messages per phone: min {min(counts)}, max {max(counts)} in {options.seconds:g} s")


if __name__ == "__main__":
    asyncio.run(main())
