#!/usr/bin/python3
"""What the serving agent costs while it waits: CPU time and resident memory of `corvalin serve`
(release build) over the default simulated world, first with no phone, then with phones connected
and receiving state pushes (one of them changes the volume once a second, so every phone gets a
"state" message a second). The agent's children (the media adapter's stream and the osascript
stand-in, both Perl here) are counted apart. Then serve's mapped libraries, and the desktop with its
settings window hidden (the program and its WebKit processes) against a bare WebKit window showing
a static page, hidden (bench/bare_webkit_window.cpp), each on a private X server and session bus.
Prints tables; run from anywhere:

    bench/idle_cost.py [--seconds 60] [--phones 10] [--no-desktop] [--settle 30]
                                                         (Debian's python3 with python3-websockets)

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
BARE_WINDOW = ROOT / "build" / "release" / "bench" / "bare_webkit_window"
# The GUI stack the headless agent must not map.
GUI_LIBRARIES = ("libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libsoup-3", "libayatana")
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


def total(read, pids):
    """read(pid) summed over those of the processes that still run."""
    result = 0
    for pid in pids:
        try:
            result += read(pid)
        except OSError:  # it ended meanwhile
            pass
    return result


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
        return cpu_seconds(self.pid), total(cpu_seconds, tree(self.pid)[1:])

    def sample(self):
        self.rss_agent.append(rss_bytes(self.pid))
        self.rss_children.append(total(rss_bytes, tree(self.pid)[1:]))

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


def mapped_libraries(pid):
    """The shared libraries a process maps: {path: resident KiB} (from /proc/PID/smaps)."""
    libraries, current = {}, None
    for line in Path(f"/proc/{pid}/smaps").read_text().splitlines():
        fields = line.split()
        if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
            path = fields[5] if len(fields) > 5 else ""
            current = path if ".so" in Path(path).name else None
            if current:
                libraries.setdefault(current, 0)
        elif current and fields[0] == "Rss:":
            libraries[current] += int(fields[1])
    return libraries


def product_version():
    text = (ROOT / "app" / "CMakeLists.txt").read_text()
    return re.search(r'set\(CORVALIN_PRODUCT_VERSION "([^"]+)"\)', text).group(1)


def start_display():
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "1280x1024x24"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    number = xvfb.stdout.readline().strip()
    if not number:
        sys.exit("Xvfb did not start")
    return xvfb, f":{number}"


def descendant_named(pid, name, limit=30):
    """The first process under pid (pid included) whose command name is `name`, polled."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        for candidate in tree(pid):
            try:
                if Path(f"/proc/{candidate}/comm").read_text().strip() == name[:15]:
                    return candidate
            except OSError:
                pass
        time.sleep(0.1)
    sys.exit(f"{name} did not start")


async def measure_window(command, name, display, seconds, settle):
    """A windowed program under a private session bus and HOME, once it has settled (its page loaded
    and compiled, the first refreshes done; on a loaded machine that takes well over 10 s): CPU and
    RSS of the program with its WebKit processes, and which of their threads used the CPU; the
    simulated Mac's stand-ins apart."""
    with tempfile.TemporaryDirectory(prefix="corvalin-window-") as home:
        config = Path(home) / ".config" / "Corvalin" / "config.json"
        write_settings(config, [os.urandom(32).hex()])
        settings = json.loads(config.read_text())
        settings["last_run_version"] = product_version()  # a returning user: the window starts hidden
        config.write_text(json.dumps(settings))
        environment = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/.config", XDG_STATE_HOME=f"{home}/.local/state",
                           XDG_DATA_HOME=f"{home}/.local/share", XDG_CACHE_HOME=f"{home}/.cache",
                           XDG_RUNTIME_DIR=home, DISPLAY=display,
                           DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={home}/no-system-bus")
        for variable in ("CORVALIN_CONTROL_SOCKET", "CORVALIN_SHELL_BACKEND", "WAYLAND_DISPLAY"):
            environment.pop(variable, None)
        session = subprocess.Popen(["dbus-run-session", "--", *command], env=environment, cwd=home,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            pid = descendant_named(session.pid, name)
            await asyncio.sleep(settle)
            sampler = WindowSampler(pid)
            start = sampler.thread_cpu()
            row = await sampler.measure(seconds)
            row["threads"] = sampler.busiest_threads(start, seconds)
            return row
        finally:
            session.send_signal(signal.SIGTERM)
            try:
                session.wait(timeout=10)
            except subprocess.TimeoutExpired:
                session.kill()
                session.wait()


class WindowSampler(Sampler):
    """The program and its WebKit processes as one; the other children (the simulated Mac's Perl
    stand-ins, which the Mac does not have) apart."""

    def split(self):
        webkit, others = [self.pid], []
        for child in tree(self.pid)[1:]:
            try:
                comm = Path(f"/proc/{child}/comm").read_text().strip()
            except OSError:
                continue
            (webkit if comm.startswith("WebKit") else others).append(child)
        return webkit, others

    def cpu(self):
        return tuple(total(cpu_seconds, group) for group in self.split())

    def sample(self):
        for group, record in zip(self.split(), (self.rss_agent, self.rss_children)):
            record.append(total(rss_bytes, group))

    def thread_cpu(self):
        """CPU seconds of each thread of the program and its WebKit processes, by
        (process name, thread id, thread name)."""
        result = {}
        for pid in self.split()[0]:
            try:
                process = Path(f"/proc/{pid}/comm").read_text().strip()
                for task in Path(f"/proc/{pid}/task").iterdir():
                    result[(process, int(task.name), (task / "comm").read_text().strip())] = cpu_seconds(
                        f"{pid}/task/{task.name}")
            except OSError:  # it ended meanwhile
                pass
        return result

    def busiest_threads(self, start, seconds, least_pct=0.05):
        """The threads that used at least least_pct of a core since `start`, busiest first."""
        end = self.thread_cpu()
        used = [(100 * (end[key] - start.get(key, 0)) / seconds, key) for key in end]
        return [(pct, f"{key[0]}/{key[2]}") for pct, key in sorted(used, reverse=True) if pct >= least_pct]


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
    parser.add_argument("--no-desktop", action="store_true", help="leave out the hidden window's figures")
    parser.add_argument("--settle", type=float, default=30,
                        help="seconds each window runs before it is measured (default 30)")
    parser.add_argument("--program", type=Path, default=PROGRAM,
                        help="another build of the program to measure (an earlier one, say); implies --no-build")
    options = parser.parse_args()
    if options.program != PROGRAM:
        options.no_build = True
    if not options.no_build:
        subprocess.run(["bash", str(ROOT / "scripts" / "build"), "release", "corvalin", "bare_webkit_window"],
                       check=True, stdout=subprocess.DEVNULL)

    with tempfile.TemporaryDirectory(prefix="corvalin-idle-") as home:
        tokens = [os.urandom(32).hex() for _ in range(options.phones)]
        write_settings(Path(home) / ".config" / "Corvalin" / "config.json", tokens)
        environment = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/.config",
                           XDG_STATE_HOME=f"{home}/.local/state")
        environment.pop("CORVALIN_CONTROL_SOCKET", None)
        # No system bus: nothing is advertised on this machine's network while it is measured.
        environment["DBUS_SYSTEM_BUS_ADDRESS"] = f"unix:path={home}/no-system-bus"
        agent = subprocess.Popen([str(options.program), "--world", str(ROOT / "tools/worlds/default.json"), "serve"],
                                 env=environment, stdout=subprocess.PIPE, text=True)
        try:
            line = agent.stdout.readline()
            match = re.match(r"corvalin: serving phones on port (\d+)", line)
            if not match:
                sys.exit(f"the agent did not start: {line!r}")
            port = int(match.group(1))
            await asyncio.sleep(2)  # past the first catalog refreshes

            quiet = await Sampler(agent.pid).measure(options.seconds)
            libraries = mapped_libraries(agent.pid)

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
    gui = sorted(Path(path).name for path in libraries if Path(path).name.startswith(GUI_LIBRARIES))
    print(f"serve maps {len(libraries)} libraries, {sum(libraries.values()) / 1024:.1f} MiB of them resident; "
          f"GTK/WebKit among them: {', '.join(gui) or 'none'}")
    if options.no_desktop:
        return

    xvfb, display = start_display()
    try:
        desktop = await measure_window([str(options.program)], options.program.name, display, options.seconds,
                                       options.settle)
        bare = await measure_window([str(BARE_WINDOW)], "bare_webkit_window", display, options.seconds,
                                    options.settle)
    finally:
        xvfb.terminate()
        xvfb.wait()
    print()
    print(f"{'window hidden, ' + format(options.seconds, 'g') + ' s':34}{'CPU':>10}{'RSS':>12}"
          f"{'stand-ins CPU':>14}{'stand-ins RSS':>14}")
    for name, row in (("desktop (+ WebKit processes)", desktop), ("bare WebKit window", bare)):
        print(f"{name:34}{row['agent_cpu_pct']:>9.2f}%{row['agent_rss_mib']:>9.1f} MiB"
              f"{row['children_cpu_pct']:>13.2f}%{row['children_rss_mib']:>10.1f} MiB")
    cpu_ratio = desktop["agent_cpu_pct"] / bare["agent_cpu_pct"] if bare["agent_cpu_pct"] else float("inf")
    print(f"desktop / bare window: CPU {cpu_ratio:.2f}x, RSS {desktop['agent_rss_mib'] / bare['agent_rss_mib']:.2f}x")
    for name, row in (("desktop", desktop), ("bare window", bare)):
        busiest = ", ".join(f"{thread} {pct:.2f}%" for pct, thread in row["threads"]) or "none"
        print(f"threads of the {name} at 0.05 % or more: {busiest}")


if __name__ == "__main__":
    asyncio.run(main())
