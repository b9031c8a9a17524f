#!/usr/bin/python3
"""What the serving agent costs while it waits: CPU time and resident memory of `corvalin serve`
(release build) over the default simulated world, first with no phone, then with phones connected
and receiving state pushes (one of them changes the volume once a second, so every phone gets a
"state" message a second). The agent's children (the media adapter's stream and the osascript
stand-in, both Perl here) are counted apart. Then serve's mapped libraries, and the desktop with its
settings window hidden (the program and its WebKit processes) against a bare WebKit window showing
a static page, hidden (bench/bare_webkit_window.cpp), each on a private X server and session bus.
Prints tables; run from anywhere:

    bench/idle_cost.py [--seconds 60] [--phones 10] [--no-desktop] [--settle 30] [--baseline EARLIER-BUILD] [--rounds 3]
                                                         (Debian's python3 with python3-websockets)

serve's rows give the agent's CPU, its largest RSS, its wake-ups (context switches of its threads)
a second and the 1-minute load average at the end of the run, beside the floor of its idle CPU:
bench/bare_ticks, a thread waiting 400 ms at a time as the volume poll must, and one that wakes
each second as the catalog's refresh must and runs the refresh's two child programs (the
running-applications listing and the media adapter's clients request, with serve's command lines
and environment over the same world) the plainest way: posix_spawn, both outputs read to their end,
waitpid. On a virtual machine a wake-up or a system call costs far more than the work done, so this
is what serve cannot go below. A second floor row has the two threads only wait. With --baseline,
an earlier build of the program (a copy of build/release/app/corvalin kept aside) is measured quiet
in turn with this one, and the ratios printed. Every row is the median over --rounds, the floors
and the builds measured in turn within each round; the load average before and after stands beside
them: on a shared machine the figures move with it.

The phones are paired by writing their token hashes into a fresh config.json (release builds have
no control door); they log in with "hello" and their token over ws://127.0.0.1:PORT/.

Nothing it starts outlives it: each window's bus runs in a session of its own, ended as a process
group with the daemons it started on demand (the accessibility bus, the keyring), and the script
adopts the orphans of what it started (a subreaper) and waits for them before it ends.
"""

import argparse
import asyncio
import ctypes
import hashlib
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PROGRAM = ROOT / "build" / "release" / "app" / "corvalin"
BARE_WINDOW = ROOT / "build" / "release" / "bench" / "bare_webkit_window"
BARE_TICKS = ROOT / "build" / "release" / "bench" / "bare_ticks"
WORLD = ROOT / "tools" / "worlds" / "default.json"
# The GUI stack the headless agent must not map.
GUI_LIBRARIES = ("libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libsoup-3", "libayatana")
TICKS = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def rss_bytes(pid):
    return int(Path(f"/proc/{pid}/statm").read_text().split()[1]) * PAGE


def thread_counters(pid):
    """For each of the process's threads still running: its CPU nanoseconds, from schedstat (exact,
    where /proc/PID/stat counts 10 ms ticks, a few of which are an idle agent's whole minute), and
    its context switches so far (each a wake-up or a preemption)."""
    result = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            cpu_ns = int((task / "schedstat").read_text().split()[0])
            switches = sum(int(line.split()[1]) for line in (task / "status").read_text().splitlines()
                           if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")))
            result[int(task.name)] = (cpu_ns, switches)
        except (OSError, ValueError):  # the thread ended meanwhile
            pass
    return result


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
    """CPU over a stretch and RSS each second, of the agent and of its children apart. The agent's
    CPU and wake-ups are sums over its threads, each as it was last seen: a thread that ends within
    the stretch loses at most its last second."""

    def __init__(self, pid):
        self.pid = pid
        self.rss_agent, self.rss_children = [], []
        self.threads = {}

    def agent_cpu(self):
        self.threads.update(thread_counters(self.pid))
        return sum(cpu_ns for cpu_ns, _ in self.threads.values()) / 1e9

    def agent_switches(self):
        return sum(switches for _, switches in self.threads.values())

    def cpu(self):
        return self.agent_cpu(), total(cpu_seconds, tree(self.pid)[1:])

    def sample(self):
        self.agent_cpu()
        self.rss_agent.append(rss_bytes(self.pid))
        self.rss_children.append(total(rss_bytes, tree(self.pid)[1:]))

    async def measure(self, seconds):
        start_cpu, start, start_switches = self.cpu(), time.monotonic(), self.agent_switches()
        while time.monotonic() - start < seconds:
            self.sample()
            await asyncio.sleep(1)
        end_cpu, elapsed = self.cpu(), time.monotonic() - start
        return {
            "load": os.getloadavg()[0],
            "agent_wakeups_per_s": (self.agent_switches() - start_switches) / elapsed,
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
        # A session of its own: the bus and everything it starts on demand (the accessibility bus
        # GTK asks for, the keyring libsecret asks for) stay in its process group, ended with it.
        session = subprocess.Popen(["dbus-run-session", "--", *command], env=environment, cwd=home,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            pid = descendant_named(session.pid, name)
            await asyncio.sleep(settle)
            sampler = WindowSampler(pid)
            start = sampler.thread_cpu()
            row = await sampler.measure(seconds)
            row["threads"] = sampler.busiest_threads(start, seconds)
            return row
        finally:
            end_process_group(session)


def processes(matches):
    """The processes still running (ended ones not yet reaped aside) whose /proc/PID/stat fields after
    the command name (state, ppid, pgrp, ...) satisfy `matches`."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:  # it ended meanwhile
            continue
        if fields[0] != "Z" and matches(fields):
            found.append(int(entry.name))
    return found


def end_process_group(leader, limit=10):
    """Ends `leader`, started in a session of its own, and everything left in its process group (the
    daemons a bus started on demand included): SIGTERM to the group, SIGKILL to what still runs
    after `limit` seconds. The group's id stays taken while any of it lives, so the signals reach
    nothing else."""
    def in_group(fields):
        return int(fields[2]) == leader.pid

    try:
        os.killpg(leader.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    deadline = time.monotonic() + limit
    while processes(in_group) and time.monotonic() < deadline:
        leader.poll()  # reaps the leader as soon as it ends
        time.sleep(0.05)
    if processes(in_group):
        try:
            os.killpg(leader.pid, signal.SIGKILL)
        except ProcessLookupError:  # the last of them ended meanwhile
            pass
    leader.wait()


def become_subreaper():
    """Orphans of what this script starts come to it rather than to init (a daemon whose bus has
    gone, a stand-in whose agent has gone), so end_adopted can wait for them and reap them."""
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def end_adopted(limit=5):
    """Waits for the orphans this script adopted (the media adapter's stand-ins notice within a
    second that their agent has gone), kills by its process id any still running after `limit`
    seconds, and reaps them all: nothing the script started outlives it."""
    def adopted(fields):
        return int(fields[1]) == os.getpid()

    deadline = time.monotonic() + limit
    while processes(adopted) and time.monotonic() < deadline:
        time.sleep(0.05)
    for pid in processes(adopted):
        os.kill(pid, signal.SIGKILL)
    while True:
        try:
            os.waitpid(-1, 0)
        except ChildProcessError:  # none left
            return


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
        self.agent_cpu()  # the program's own threads, for its wake-ups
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


def serve_environment(home):
    """The environment serve runs in (and its children inherit), with `home` as its HOME."""
    environment = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/.config", XDG_STATE_HOME=f"{home}/.local/state")
    environment.pop("CORVALIN_CONTROL_SOCKET", None)
    # No system bus: nothing is advertised on this machine's network while it is measured.
    environment["DBUS_SYSTEM_BUS_ADDRESS"] = f"unix:path={home}/no-system-bus"
    return environment


async def measure_serve(program, seconds, phones):
    """`program serve` over the default world with a fresh config.json: the quiet row (no phone),
    its mapped libraries, and with `phones` > 0 the row with that many phones receiving pushes."""
    with tempfile.TemporaryDirectory(prefix="corvalin-idle-") as home:
        tokens = [os.urandom(32).hex() for _ in range(phones)]
        write_settings(Path(home) / ".config" / "Corvalin" / "config.json", tokens)
        agent = subprocess.Popen([str(program), "--world", str(WORLD), "serve"],
                                 env=serve_environment(home), stdout=subprocess.PIPE, text=True)
        try:
            line = agent.stdout.readline()
            match = re.match(r"corvalin: serving phones on port (\d+)", line)
            if not match:
                sys.exit(f"the agent did not start: {line!r}")
            port = int(match.group(1))
            await asyncio.sleep(2)  # past the first catalog refreshes

            quiet = await Sampler(agent.pid).measure(seconds)
            quiet["libraries"] = mapped_libraries(agent.pid)
            if not phones:
                return quiet, None, []

            counts, stop = [0] * phones, asyncio.Event()
            tasks = [asyncio.ensure_future(phone(port, i, token, counts, stop, drive=(i == 0)))
                     for i, token in enumerate(tokens)]
            await asyncio.sleep(2)  # every phone logged in
            counts[:] = [0] * phones
            busy = await Sampler(agent.pid).measure(seconds)
            stop.set()
            failures = [error for error in await asyncio.gather(*tasks, return_exceptions=True) if error]
            if failures:
                print(f"{len(failures)} phones failed: {failures[0]!r}", file=sys.stderr)
            return quiet, busy, counts
        finally:
            agent.send_signal(signal.SIGTERM)
            agent.wait(timeout=10)


async def measure_bare_ticks(seconds, waits_only):
    """A floor: bench/bare_ticks over the default world in serve's environment, its 1 s thread
    running the catalog refresh's two children, or with `waits_only` both threads only waiting."""
    with tempfile.TemporaryDirectory(prefix="corvalin-floor-") as home:
        bare = subprocess.Popen([str(BARE_TICKS), *(["--waits-only"] if waits_only else []), str(WORLD)],
                                env=serve_environment(home), stdout=subprocess.PIPE, text=True)
        try:
            if bare.stdout.readline().strip() != "ready":
                sys.exit("bare_ticks did not start (its children must run and succeed)")
            return await Sampler(bare.pid).measure(seconds)
        finally:
            bare.terminate()  # it removes the world's state folders on its way out
            try:
                bare.wait(timeout=10)
            except subprocess.TimeoutExpired:
                bare.kill()
                bare.wait()


def median_row(rows):
    return {key: statistics.median(row[key] for row in rows) for key in rows[0] if key != "libraries"}


def load_average():
    return "load {:.1f} {:.1f} {:.1f}".format(*os.getloadavg())


async def report_serve(options):
    """serve's rows: this build, quiet (the median of --rounds runs) and with phones; with --baseline,
    that build's quiet runs taken in turn with this build's, and the ratios."""
    load_before = load_average()
    quiet_runs, baseline_runs, floor_runs, waits_runs = [], [], [], []
    busy, counts = None, []
    for round_number in range(options.rounds):
        floor_runs.append(await measure_bare_ticks(options.seconds, waits_only=False))
        waits_runs.append(await measure_bare_ticks(options.seconds, waits_only=True))
        if options.baseline:
            baseline_runs.append((await measure_serve(options.baseline, options.seconds, 0))[0])
        last = round_number == options.rounds - 1
        quiet, busy_row, round_counts = await measure_serve(options.program, options.seconds, options.phones if last else 0)
        quiet_runs.append(quiet)
        if last:
            busy, counts = busy_row, round_counts
    load_after = load_average()

    print(f"serve, {options.rounds} x {options.seconds:g} s each ({load_before} before, {load_after} after)")
    print(f"{'':40}{'agent CPU':>10}{'agent RSS':>12}{'wake-ups/s':>12}{'children CPU':>14}{'children RSS':>14}"
          f"{'load':>6}")
    rows = [("no phone", median_row(quiet_runs))]
    if options.baseline:
        rows.append(("no phone, baseline build", median_row(baseline_runs)))
    floor, waits = median_row(floor_runs), median_row(waits_runs)
    rows.append(("floor: waits + the refresh's children", floor))
    rows.append(("floor: bare 400 ms + 1 s waits", waits))
    if busy:
        rows.append((f"{options.phones} phones, pushes", busy))
    for name, row in rows:
        print(f"{name:40}{row['agent_cpu_pct']:>9.3f}%{row['agent_rss_mib']:>8.1f} MiB{row['agent_wakeups_per_s']:>12.1f}"
              f"{row['children_cpu_pct']:>13.2f}%{row['children_rss_mib']:>10.1f} MiB{row['load']:>6.1f}")
    this = rows[0][1]
    if options.baseline:
        baseline = rows[1][1]
        cpu_ratio = this["agent_cpu_pct"] / baseline["agent_cpu_pct"] if baseline["agent_cpu_pct"] else float("inf")
        print(f"no phone, this build / baseline: CPU {cpu_ratio:.2f}x, RSS {this['agent_rss_mib'] / baseline['agent_rss_mib']:.2f}x")
    for name, bottom in (("the floor", floor), ("the waits alone", waits)):
        cpu_ratio, wakeup_ratio = (this[key] / bottom[key] if bottom[key] else float("inf")
                                   for key in ("agent_cpu_pct", "agent_wakeups_per_s"))
        print(f"no phone / {name}: CPU {cpu_ratio:.2f}x, wake-ups {wakeup_ratio:.2f}x")
    if counts:
        print(f"state messages per phone: min {min(counts)}, max {max(counts)} in {options.seconds:g} s")
    for name, runs in (("serve", quiet_runs), ("the baseline", baseline_runs)):
        if not runs:
            continue
        libraries = runs[-1]["libraries"]
        gui = sorted(Path(path).name for path in libraries if Path(path).name.startswith(GUI_LIBRARIES))
        largest = sorted(libraries.items(), key=lambda item: -item[1])[:6]
        print(f"{name} maps {len(libraries)} libraries, {sum(libraries.values()) / 1024:.1f} MiB of them resident "
              f"(most: {', '.join(f'{Path(path).name} {kib / 1024:.1f}' for path, kib in largest)}); "
              f"GTK/WebKit among them: {', '.join(gui) or 'none'}")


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
    parser.add_argument("--baseline", type=Path,
                        help="an earlier build whose serve is measured in turn with this one's, quiet")
    parser.add_argument("--rounds", type=int, default=1, help="quiet serve runs of each build (medians)")
    options = parser.parse_args()
    become_subreaper()
    if options.program != PROGRAM:
        options.no_build = True
    if not options.no_build:
        subprocess.run(["bash", str(ROOT / "scripts" / "build"), "release", "corvalin", "bare_webkit_window", "bare_ticks"],
                       check=True, stdout=subprocess.DEVNULL)

    await report_serve(options)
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
    try:
        asyncio.run(main())
    finally:
        end_adopted()
