"""Rolls the package out with the playbook to simulated PCs (fleet.py) and checks the play's own
results: the recap, each PC's summary, the results folder and the fleet report, and what is
left on the PCs.

  1. lint: ansible-lint (its production profile) and yamllint pass on deploy/ansible/;
  2. the whole fleet in one batch: 6 PCs that need the update (one with the user's own pd-update,
     KVOZEROvu and Fwver.txt in its working folder), 2 current, 1 newer, 1 whose flash fails
     verification, 1 on a battery at 10 %, 1 with no I2C controller, 1 with a FIFO in the place
     of its log, 1 failing with its log folder taken by a file, 1 whose controller's address is in use;
  3. a second run into the same results root: nothing changes, and the first run's folder
     stays apart;
  4. a dry run (--check) over an old, a current and a PC whose version query fails;
  5. batches of 4: an unreachable or a failing PC in the first batch stops a rollout with no
     failure allowed; one failed PC in four, with 25 % allowed, does not;
  6. input the play refuses before any PC is touched: a results folder that cannot be written,
     a host pattern that matches nothing, a package path that names no file, a version override
     that is not the package's or no version, the control node as a PC, variables out of range
     or in no format, a --limit that leaves no PC;
  7. a run that times out: the package is asked to stop and finishes its update, the PC's log
     block tells the outcome; one whose play gives up while it runs: "still running", its
     working folder left to it;
  8. a run that meets another's run lock (75) while that one updates the PC: the version asked
     again before the next try, and no second flash;
  9. what an interrupted earlier attempt left on a PC (its working folder, Ansible's copy of the
     package): removed by the next rollout while the PC's run lock is free, kept while it is held;
  10. a results disk that fills: the small files first, no part file left, and a report that
     cannot be written ends the play non-zero;
  11. over real SSH (sshfleet.py): 22 PCs, each its own sshd in a network namespace, some reached as
     a user who becomes root with sudo: every kind of the local fleet, an unreachable PC, a run
     past its timeout, and a session killed mid-flash; then a second run that changes nothing.
"""
import shutil
import signal
import threading
import time
import argparse
import csv
import os
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing left in the source tree
import fleet  # noqa: E402
import sshfleet  # noqa: E402

failures = []
OUTCOMES = {"old": "updated", "fifo": "updated", "current": "current", "newer": "newer"}


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what, file=sys.stderr)


def listing(folder):
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else None


def tree(folder):
    """Every file below the folder, with its bytes."""
    return {os.path.relpath(os.path.join(d, n), folder): open(os.path.join(d, n), "rb").read()
            for d, _, names in os.walk(folder) for n in names}


def report(results):
    with open(os.path.join(results, "latest", "report.csv"), newline="") as table:
        return {row["host"]: row for row in csv.DictReader(table)}


def lint(root):
    folder = os.path.join(root, "deploy/ansible")
    before = sorted(os.path.relpath(os.path.join(d, n), folder) for d, ds, fs in os.walk(folder) for n in ds + fs)
    for command in (["ansible-lint", "--offline", "--nocolor", "--profile", "production"], ["yamllint", "--strict", "."]):
        done = subprocess.run(command, cwd=folder, capture_output=True, text=True)
        check(done.returncode == 0, f"{command[0]} passes on deploy/ansible:\n{done.stdout}{done.stderr}")
    after = sorted(os.path.relpath(os.path.join(d, n), folder) for d, ds, fs in os.walk(folder) for n in ds + fs)
    check(before == after, f"the lint left nothing in deploy/ansible (it ships): {sorted(set(after) - set(before))}")


def whole_fleet(args, run):
    plan = [("pc%02d" % (i + 1), "old") for i in range(6)] + [
        ("pc07", "current"), ("pc08", "current"), ("pc09", "newer"), ("pc10", "stuck"), ("pc11", "battery"),
        ("pc12", "no controller"), ("pc13", "fifo"), ("pc14", "stuck, log folder a file"), ("pc15", "in use")]
    pcs = fleet.make_pcs(args.work, args.build, plan)
    users = {"pd-update": b"the user's own launcher\n", "KVOZEROvu": b"the user's own tool\n", "Fwver.txt": b"0.01\n"}
    for name, data in users.items():
        open(os.path.join(pcs[0][1], "folder", name), "wb").write(data)
    inventory = fleet.inventory(args.work, "fleet.ini", pcs)
    results = os.path.join(args.work, "results")

    # Ansible ends a rollout at a batch whose PCs all failed, whatever the share allowed: one batch.
    p = run(inventory, results, ["pd_update_batch=100%", "pd_update_max_fail_percentage=100"], timeout=400)
    check(p.returncode not in (0, None), f"a rollout with failed PCs ends non-zero, in time: {p.returncode}")
    rows = report(results)
    first = os.path.realpath(os.path.join(results, "latest"))
    failing = sum(1 for row in rows.values() if row["outcome"] in ("failed", "unreachable"))
    ended = f"completed: 1 batch, {len(plan)} PCs, {failing} failed or unreachable"
    check(ended in open(os.path.join(first, "report.html")).read(), f"the report says how the rollout ended: {ended}")
    for (host, kind), (_, pc) in zip(plan, pcs):
        s, line, row = p.recap.get(host, {}), p.summary.get(host, ""), rows.get(host, {})
        if kind in ("old", "fifo"):
            check(s.get("changed", 0) >= 1 and s.get("failures", 1) == 0, f"{host} updated: {s}")
            check(line == "before 0.03, after 0.04, updated", f"{host} summary: {line}")
            record = open(os.path.join(pc, "lib/pd-update/firmware-version")).read()
            check(record.startswith("FirmwareVersion=0.04\n"), f"{host} record: {record}")
        elif kind in ("current", "newer"):
            check(s.get("changed", 1) == 0 and s.get("failures", 1) == 0 and s.get("ok", 0) > 0, f"{host} ok: {s}")
            version, outcome = ("0.04", "current") if kind == "current" else ("0.05", "newer")
            check(line.startswith(f"before {version}, after {version}, {outcome}"), f"{host} summary: {line}")
            check(not os.path.exists(os.path.join(pc, "log/pd-update")), f"{host}: the package never ran")
        else:
            check(s.get("failures", 0) == 1 and s.get("changed", 1) == 0, f"{host} failed: {s}")
        outcome = OUTCOMES.get(kind, "failed")
        check(row.get("outcome") == outcome and line.split(", ", 2)[-1].startswith(outcome),
              f"{host}: {outcome} in the report ({row.get('outcome')}) and the summary ({line})")
        summary = open(os.path.join(first, host, "summary.txt")).read()
        check(summary.startswith(f"{host} before="), f"{host}: its summary.txt: {summary}")
        expected = sorted(users) if host == "pc01" else []
        check(listing(os.path.join(pc, "folder")) == expected,
              f"{host}: the working folder holds what it held before: {listing(os.path.join(pc, 'folder'))}")
    for name, data in users.items():
        check(open(os.path.join(pcs[0][1], "folder", name), "rb").read() == data, f"the user's {name} is kept")

    # What a failed PC leaves to look at: its log block and, where the update ran, the recording.
    for host in ("pc10", "pc11"):
        gathered = listing(os.path.join(first, host)) or []
        check("pd-update.log" in gathered, f"{host}: log block gathered: {gathered}")
        check(any(name.endswith(".rec") for name in gathered), f"{host}: recording gathered: {gathered}")
    block10 = open(os.path.join(first, "pc10", "pd-update.log")).read()
    check("\nverdict: FAIL\n" in block10 and "\nexit code: 1\n" in block10, "pc10's block tells the FAIL")
    # The flash tool's explanation of the failed update's recording, in the summary and the report.
    diagnosis = "FAIL - the verify found flash address 0x001000 (block 4, byte 0)"
    summary10 = open(os.path.join(first, "pc10", "summary.txt")).read()
    check(f"\ndiagnosis: {diagnosis}" in summary10, f"pc10's summary gives the diagnosis: {summary10}")
    check(rows["pc10"]["diagnosis"].startswith(diagnosis), f"pc10's diagnosis in report.csv: {rows['pc10']}")
    check("\nclass: run again\n" in summary10, f"pc10's summary gives the failure class: {summary10}")
    check(rows["pc10"]["class"] == "run again", f"pc10's failure class in report.csv: {rows['pc10']}")
    for host in ("pc10", "pc14"):
        check("the package ended with exit code 1: Verify fail at" in p.summary.get(host, ""),
              f"{host} gives the package's reason: {p.summary.get(host)}")
    check("the battery" in rows["pc11"]["reason"], f"pc11's reason: {rows['pc11']['reason']}")
    check(listing(os.path.join(first, "pc12")) == ["summary.txt"], "pc12: only its summary")
    check("the version query failed (exit code 1): Error: I2C controller not found" in p.summary.get("pc12", ""),
          f"the failed query says why: {p.summary.get('pc12')}")
    check(listing(os.path.join(first, "pc13")) == ["summary.txt"], "pc13: no log block read from a FIFO")
    check("FAILED - RETRYING: [pc15]: Read the controller's running version" in p.output
          and "is in use" in p.summary.get("pc15", ""),
          f"pc15's address in use is tried again: {p.summary.get('pc15')}")
    page = open(os.path.join(first, "report.html")).read()
    check('<a href="pc10/pd-update.log">' in page and '<a href="pc10/pd-update-' in page,
          "the report links pc10's log block and recording")
    check(page.index(">pc10<") < page.index(">pc01<"), "the report lists the failed PCs first")
    print(f"first rollout over {len(plan)} PCs (one batch, 4 at a time): {p.seconds:.1f} s")

    # Again over the PCs that were fine, into the same results root: nothing changes, and the
    # first run's folder stays as it was.
    fine = ",".join(host for host, kind in plan if kind in ("old", "current", "newer", "fifo"))
    kept = tree(first)
    p = run(inventory, results, options=["--limit", fine])
    check(p.returncode == 0, "the second run succeeds")
    for host in fine.split(","):
        s = p.recap.get(host, {})
        check(s.get("changed", 1) == 0 and s.get("failures", 1) == 0, f"{host} unchanged on the second run: {s}")
    second = os.path.realpath(os.path.join(results, "latest"))
    check(second != first and os.path.dirname(second) == results, f"the second run has a folder of its own: {second}")
    check(tree(first) == kept, "the first run's folder is as the first run left it")
    check(listing(os.path.join(second, "pc01")) == ["summary.txt"], "the second run's pc01 holds its summary alone")
    again = report(results)
    check(again["pc01"]["outcome"] == "current" and sorted(again) == sorted(fine.split(",")),
          f"the second report: the PCs of its play, pc01 current: {again}")
    print(f"second rollout over {len(fine.split(','))} PCs: {p.seconds:.1f} s")


def dry_run(args, run):
    plan = [("d1", "old"), ("d2", "current"), ("d3", "no controller")]
    pcs = fleet.make_pcs(args.work, args.build, plan)
    results = os.path.join(args.work, "results-check")
    p = run(fleet.inventory(args.work, "check.ini", pcs), results, ["pd_update_batch=100%"], options=["--check"])
    check(p.recap.get("d1", {}).get("changed") == 1 and p.recap["d1"]["failures"] == 0,
          f"d1 would be updated: {p.recap.get('d1')}")
    check(p.summary.get("d1") == "before 0.03, after 0.03, would update 0.03 -> 0.04",
          f"d1's summary: {p.summary.get('d1')}")
    check(p.recap.get("d2", {}).get("changed") == 0 and p.recap["d2"]["failures"] == 0,
          f"d2 would be left: {p.recap.get('d2')}")
    check(p.summary.get("d2") == "before 0.04, after 0.04, current", f"d2's summary: {p.summary.get('d2')}")
    check(p.recap.get("d3", {}).get("failures") == 1 and "Error: I2C controller not found" in p.summary.get("d3", ""),
          f"d3's query fails: {p.recap.get('d3')} {p.summary.get('d3')}")
    check(p.returncode not in (0, None), "a dry run with a failed PC ends non-zero")
    for host, pc in pcs:
        check(not os.path.exists(os.path.join(pc, "log/pd-update")) and listing(os.path.join(pc, "lib")) == [],
              f"{host}: the package never ran")
        check(listing(os.path.join(pc, "folder")) == [], f"{host}: its working folder removed")
    check(report(results)["d1"]["outcome"] == "would update", "the dry run's report")
    check(os.path.basename(os.path.realpath(os.path.join(results, "latest"))).endswith("-check"),
          "the dry run's folder says so")
    print(f"dry run over {len(plan)} PCs: {p.seconds:.1f} s")

    # Everything but the package: the version queries and the report.
    p = run(fleet.inventory(args.work, "check.ini", pcs[:2]), results, ["pd_update_batch=100%"],
            options=["--skip-tags", "pd_update_run"])
    check(p.returncode == 0 and p.summary.get("d1") == "before 0.03, after 0.03, would update 0.03 -> 0.04"
          and not os.path.exists(os.path.join(pcs[0][1], "log/pd-update")),
          f"--skip-tags pd_update_run: the query alone: {p.returncode} {p.summary}")


def batches(args, run):
    cases = [  # (the first batch's odd PC, the share allowed, whether the second batch runs)
        ("unreachable", 0, False),
        ("stuck", 0, False),
        ("stuck", 25, True),
    ]
    for number, (kind, allowed, goes_on) in enumerate(cases):
        plan = [(f"b{number}-1", "old"), (f"b{number}-2", kind)] + [(f"b{number}-{i}", "old") for i in range(3, 9)]
        pcs = fleet.make_pcs(args.work, args.build, plan)
        results = os.path.join(args.work, f"results-batches-{number}")
        p = run(fleet.inventory(args.work, f"batches-{number}.ini", pcs, dict(plan)), results,
                ["pd_update_batch=4", f"pd_update_max_fail_percentage={allowed}"])
        case = f"batches of 4, a PC {kind} in the first, {allowed} % allowed"
        check(p.returncode not in (0, None), f"{case}: the rollout ends non-zero")
        ran = set(p.summary)  # each PC's play ends with its summary
        first, second = {host for host, _ in plan[:4]}, {host for host, _ in plan[4:]}
        check(first <= ran, f"{case}: the first batch ran: {sorted(ran)}")
        check(bool(second & ran) == goes_on and (not goes_on or second <= ran),
              f"{case}: the second batch {'ran' if goes_on else 'did not'}: {sorted(ran)}")
        for host, pc in pcs[4:]:
            check(os.path.exists(os.path.join(pc, "log/pd-update")) == goes_on, f"{case}: {host} touched or not")
        rows = report(results)
        odd = plan[1][0]
        check(rows.get(odd, {}).get("outcome") == ("unreachable" if kind == "unreachable" else "failed"),
              f"{case}: the report.csv lists {odd}: {rows.get(odd)}")
        check(rows.get(plan[7][0], {}).get("outcome") == ("updated" if goes_on else "not reached"),
              f"{case}: the report.csv lists the last PC: {rows.get(plan[7][0])}")
        page = open(os.path.join(results, "latest", "report.html")).read()
        outcome = "unreachable" if kind == "unreachable" else "failed"
        check(f"<td>{odd}</td><td>{outcome}</td>" in page, f"{case}: the report.html lists {odd} as {outcome}")
        print(f"{case}: {p.seconds:.1f} s")


def refused(args, run):
    pcs = fleet.make_pcs(args.work, args.build, [("r1", "old")])
    inventory = fleet.inventory(args.work, "refused.ini", pcs)

    def untouched():
        return listing(os.path.join(pcs[0][1], "folder")) == [] and not os.path.exists(
            os.path.join(pcs[0][1], "log/pd-update"))

    # A results folder that cannot be written, even by root: mounted read-only, in a mount
    # namespace of the play's own.
    locked = os.path.join(args.work, "results-locked")
    os.makedirs(locked)
    p = run(inventory, locked, wrap=["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                     f'mount --bind -o ro "{locked}" "{locked}" && exec "$@"', "sh"])
    check(p.returncode not in (0, None) and "cannot be written" in p.output,
          f"a results folder that cannot be written fails the play: {p.returncode}")
    check(untouched() and "r1" not in p.summary, "... before the PC is touched")

    # --start-at-task would skip the checks and the version query: a task of the play itself, and
    # one of the attempt that Ansible includes as it runs (which alone would match nothing and end 0).
    for what, extra, options, said in [
        ("a host pattern that matches nothing", ["pd_update_hosts=nosuchgroup"], [], "matches no host"),
        ("a package path that names no file", ["pd_update_package=/nonexistent/pd-update"], [],
         "pd_update_package names no file on the control node: /nonexistent/pd-update"),
        ("a start at the working folder's task", [], ["--start-at-task", "Make a fresh working folder"],
         "--start-at-task 'Make a fresh working folder' is refused"),
        ("a start at the package's run", [], ["--start-at-task", "Run the package"],
         "--start-at-task 'Run the package' is refused"),
    ]:
        p = run(inventory, os.path.join(args.work, "results-refused"), extra, options)
        check(p.returncode not in (0, None) and said in p.output, f"{what} fails the play: {p.returncode}")
        check(untouched(), f"{what}: the PC untouched")


def timeouts(args, run):
    """A run that outlasts pd_update_run_timeout (3 s: the real-clock PC's flash runs from about 1 s
    to about 4.3 s) is asked to stop and finishes the update it has begun; the play waits for the PC's run lock and reads the outcome from the log block. One whose
    play gives up at once (no stop wait) while it runs is "still running", its folder left."""
    plan = [("t1", "slow"), ("t2", "slow")]
    pcs = fleet.make_pcs(args.work, args.build, plan)
    inventory = fleet.inventory(args.work, "timeouts.ini", pcs, host_vars={
        "t1": "pd_update_run_timeout=3 pd_update_stop_wait=60",
        "t2": "pd_update_run_timeout=3 pd_update_stop_wait=0"})
    # Apart: a play's task waits for all its PCs, so t1's run would outlast t2's.
    results = os.path.join(args.work, "results-timeouts")
    p = run(inventory, results, options=["--limit", "t1"])
    t1 = report(results).get("t1", {})
    summary1, seconds = p.summary.get("t1", ""), p.seconds
    p = run(inventory, results, options=["--limit", "t2"])
    t2 = report(results).get("t2", {})
    p.summary["t1"] = summary1
    left = {host: listing(os.path.join(pc, "folder")) for host, pc in pcs}
    check(t1.get("outcome") == "updated" and t1.get("version after") == "0.04"
          and "timed out" in t1.get("reason", "") and p.summary.get("t1", "").startswith("before 0.03, after 0.04, updated"),
          f"t1: a run past its timeout finishes its update and the log block tells it: {t1} {p.summary.get('t1')}")
    check(left["t1"] == [], f"t1: its working folder removed once the run ended: {left['t1']}")
    check(p.recap.get("t2", {}).get("failures") == 1 and t2.get("outcome") == "still running"
          and "still running, outcome unknown: the package started at 20" in t2.get("reason", ""),
          f"t2: still running, outcome unknown: {p.recap.get('t2')} {t2}")
    check(len(left["t2"] or []) == 1 and left["t2"][0].startswith("pd-update."),
          f"t2: its working folder is left to the running package: {left['t2']}")
    # The package the play left running ends by itself, its verdict written where it ran.
    log = os.path.join(pcs[1][1], "log/pd-update/pd-update.log")
    for _ in range(100):
        if os.path.exists(log) and "\nexit code: " in open(log).read():
            break
        time.sleep(0.2)
    block = open(log).read() if os.path.exists(log) else ""
    check("\nverdict: PASS\n" in block and "\nconfirmation: confirmed\n" in block
          and "\ncontroller after: 0.04\n" in block,
          f"t2: the run the play left finished its update: {block[:400]}")
    for host, pc in pcs:
        record = os.path.join(pc, "lib/pd-update/firmware-version")
        check(os.path.exists(record) and open(record).read().startswith("FirmwareVersion=0.04"), f"{host}: updated")
    print(f"timeouts over {len(plan)} PCs: {seconds + p.seconds:.1f} s")


def retried(args, run):
    """Another run holds the PC's run lock (exit code 75) and updates the controller meanwhile: the
    play's next try asks the version again, finds it current, and does not flash again."""
    import fcntl
    pcs = fleet.make_pcs(args.work, args.build, [("y1", "old")])
    pc = pcs[0][1]
    os.makedirs(os.path.join(pc, "run/pd-update"), exist_ok=True)
    lock = os.fdopen(os.open(os.path.join(pc, "run/pd-update/lock"), os.O_RDWR | os.O_CREAT, 0o600), "w")
    fcntl.lockf(lock, fcntl.LOCK_EX)
    state = {"refused": False, "other": None}

    def other_run():
        # Until the play's package has opened the run lock and closed it again (it found the lock
        # held: 75), then the other run. The kernel tells (inotify), however short that run was.
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        watch = libc.inotify_init()
        libc.inotify_add_watch(watch, os.path.join(pc, "run/pd-update/lock").encode(), 0x08 | 0x10)  # IN_CLOSE
        seen = bool(os.read(watch, 4096))
        os.close(watch)
        state["refused"] = seen
        lock.close()
        work = os.path.join(pc, "folder", "other-run")
        os.makedirs(work)
        shutil.copy(os.path.join(pc, "bench.ini"), os.path.join(work, "i2c-sim.ini"))
        shutil.copy(os.path.join(args.build, "bin/pd-update-sim"), os.path.join(work, "pd-update"))
        state["other"] = subprocess.run([os.path.join(pc, "shell"), "-c", 'cd "$1" && exec ./pd-update', "sh", work],
                                        capture_output=True).returncode
        shutil.rmtree(work)

    other = threading.Thread(target=other_run, daemon=True)
    other.start()
    p = run(fleet.inventory(args.work, "retried.ini", pcs), os.path.join(args.work, "results-retried"),
            ["pd_update_retry_delay=6"])
    other.join(30)
    log = os.path.join(pc, "log/pd-update/pd-update.log")
    log = open(log).read() if os.path.exists(log) else ""
    check(state["refused"] and state["other"] == 0, f"the play's first run met the other run's lock: {state}")
    check(p.returncode == 0 and p.summary.get("y1", "").startswith("before 0.04, after 0.04, current")
          and log.count("=== pd-update run\n") == 1,
          f"after exit code 75 the version is asked again and the PC left current: {p.summary} "
          f"({log.count('=== pd-update run')} runs in its log)")


def left_over(args, run):
    """An interrupted earlier attempt (a Ctrl-C) left its working folder and Ansible's copies of the
    package and of the tool (a version query stopped) on two PCs: the next rollout removes them
    where the PC's run lock is free, and keeps them, saying so, where it is held (a package may
    still run from them)."""
    import fcntl
    pcs = fleet.make_pcs(args.work, args.build, [("l1", "current"), ("l2", "current")])
    hour_ago = time.time() - 3600
    for _, pc in pcs:
        for place in ("folder/pd-update.Xy12Ab34", "atmp/ansible-tmp-1767000000.1-42-1/pd-update-sim",
                      "atmp/ansible-tmp-1767000000.2-43-2/KVOZEROvu-sim"):
            path = os.path.join(pc, place)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            open(path, "w").write("left by an interrupted attempt\n")
            os.utime(path, (hour_ago, hour_ago))
            os.utime(os.path.dirname(path), (hour_ago, hour_ago))
    held = pcs[1][1]
    os.makedirs(os.path.join(held, "run/pd-update"), exist_ok=True)
    lock = os.fdopen(os.open(os.path.join(held, "run/pd-update/lock"), os.O_RDWR | os.O_CREAT, 0o600), "w")
    fcntl.lockf(lock, fcntl.LOCK_EX)
    try:
        inventory = fleet.inventory(args.work, "left-over.ini", pcs, host_vars={
            host: f"ansible_remote_tmp={pc}/atmp" for host, pc in pcs})
        results = os.path.join(args.work, "results-left-over")
        p = run(inventory, results)
    finally:
        lock.close()
    for (host, pc), kept in zip(pcs, (False, True)):
        there = [os.path.exists(os.path.join(pc, "folder/pd-update.Xy12Ab34")),
                 os.path.exists(os.path.join(pc, "atmp/ansible-tmp-1767000000.1-42-1")),
                 os.path.exists(os.path.join(pc, "atmp/ansible-tmp-1767000000.2-43-2"))]
        summary = open(os.path.join(results, "latest", host, "summary.txt")).read() \
            if os.path.exists(os.path.join(results, "latest", host, "summary.txt")) else ""
        said = ("left over: kept %s/folder/pd-update.Xy12Ab34 (a package runs)" % pc if kept
                else "left over: removed %s/folder/pd-update.Xy12Ab34" % pc)
        check(p.returncode == 0 and there == [kept, kept, kept] and said in summary
              and "atmp/ansible-tmp-1767000000.1-42-1" in summary and "atmp/ansible-tmp-1767000000.2-43-2" in summary,
              f"{host}: an earlier attempt's folders {'kept under a held' if kept else 'removed with a free'} "
              f"run lock: {there} {p.returncode} {summary!r}")


def full_disk(args, run):
    """Results on a small file system: the summary and the report come first, each file whole,
    the recording last; a report that cannot be written ends the play non-zero."""
    for size, kind, report_fits in (("24k", "stuck", True), ("4k", "old", False)):
        pcs = fleet.make_pcs(args.work, args.build, [(f"disk-{size}", kind)])
        host = pcs[0][0]
        results = os.path.join(args.work, f"results-disk-{size}")
        os.makedirs(results)
        p = run(fleet.inventory(args.work, f"disk-{size}.ini", pcs), results, wrap=[
            "unshare", "--mount", "--propagation", "private", "sh", "-c",
            f'mount -t tmpfs -o size={size} disk "{results}" && "$@"; code=$?; '
            f'cp -a "{results}" "{results}.kept"; exit $code', "sh"])
        kept = results + ".kept"
        files = sorted(os.path.relpath(os.path.join(d, n), kept) for d, _, ns in os.walk(kept) for n in ns)
        case = f"results on {size} ({kind})"
        check(not [name for name in files if name.endswith(".part")], f"{case}: no part file left: {files}")
        check(p.returncode not in (0, None), f"{case}: the play ends non-zero: {p.returncode}")
        if report_fits:
            run_folder = os.path.dirname(next((name for name in files if name.endswith("report.csv")), "none/"))
            mine = {name[len(run_folder) + 1:] for name in files if name.startswith(run_folder + "/")}
            check({"report.csv", "report.html", f"{host}/summary.txt", f"{host}/pd-update.log"} <= mine
                  and not any(name.endswith(".rec") for name in mine),
                  f"{case}: the summary, the report and the log block, no recording: {sorted(mine)}")
            check("cannot write" in p.output, f"{case}: the recording that did not fit is said")
        else:
            check("cannot write the fleet report" in p.output and f"{host}: cannot write the fleet report" in p.output,
                  f"{case}: the report that could not be written is said: {p.summary}")


def overrides(args, run):
    """What the play refuses before any PC is touched, and the control node as a PC."""
    pcs = fleet.make_pcs(args.work, args.build, [("o1", "newer"), ("o2", "old")])
    inventory = fleet.inventory(args.work, "overrides.ini", pcs)
    cases = [  # (what, extra variables, options, what the play says)
        ("a version override newer than the package's", ["pd_update_image_version=0.06"], [],
         "pd_update_image_version is 0.06, but the package carries 0.04"),
        ("a version override that is no version", ["pd_update_image_version=banana"], [],
         "pd_update_image_version a version such as 0.04 (given: banana)"),
        ("a batch that is no number", ["pd_update_batch=abc"], [], "a list of them (given: abc)"),
        ("a run timeout of 0", ["pd_update_run_timeout=0"], [], "pd_update_run_timeout and pd_update_read_timeout 1"),
        ("negative retries", ["pd_update_retries=-1"], [], "pd_update_retries, pd_update_retry_delay"),
        ("a share above 100 %", ["pd_update_max_fail_percentage=101"], [], "pd_update_max_fail_percentage 0 to 100"),
        ("a limit that leaves no PC of the pattern", ["pd_update_hosts=o1"], ["--limit", "o2"],
         "matches no host of the inventory"),
    ]
    for number, (what, extra, options, said) in enumerate(cases):
        results = os.path.join(args.work, f"results-overrides-{number}")
        p = run(inventory, results, extra, options)
        check(p.returncode not in (0, None) and said in p.output and "Traceback" not in p.output,
              f"{what} refuses the rollout, saying why: {p.returncode} {p.output[-600:]}")
        check(not os.path.exists(results), f"{what}: refused before the results folder is made")
        for host, pc in pcs:
            check(listing(os.path.join(pc, "folder")) == [] and not os.path.exists(os.path.join(pc, "log/pd-update")),
                  f"{what}: {host} untouched")
    # The package's own version given: the newer PC is left alone, the old one updated.
    p = run(inventory, os.path.join(args.work, "results-overrides-agree"),
            ["pd_update_image_version=0.04", "pd_update_batch=100%"])
    check(p.returncode == 0 and p.summary.get("o1", "").startswith("before 0.05, after 0.05, newer")
          and p.summary.get("o2") == "before 0.03, after 0.04, updated", f"the package's own version: {p.summary}")
    check(not os.path.exists(os.path.join(pcs[0][1], "log/pd-update")), "the newer PC never flashed")

    # A relative results folder is the admin's current folder's.
    relative = os.path.join(args.work, "cwd")
    os.makedirs(relative)
    p = run(inventory, "relative-results", ["pd_update_batch=100%"], options=["--limit", "o1"], cwd=relative)
    check(p.returncode == 0 and os.path.isfile(os.path.join(relative, "relative-results", "latest", "report.csv")),
          f"a relative results folder lies in the current folder: {listing(relative)}")
    check(not os.path.exists(os.path.join(args.root, "deploy/ansible/relative-results")), "... not beside the play")

    # The control node in the inventory: localhost, a loopback address, a local connection.
    control = os.path.join(args.work, "control.ini")
    open(control, "w").write(
        "[pcs]\nlocalhost ansible_connection=local ansible_python_interpreter=/usr/bin/python3\n"
        "loopback ansible_host=127.0.0.1 ansible_python_interpreter=/usr/bin/python3\n"
        "localpc ansible_connection=local ansible_python_interpreter=/usr/bin/python3\n")
    p = run(control, os.path.join(args.work, "results-control"))
    for host in ("localhost", "loopback", "localpc"):
        check(f"{host} is the control node (the host running the play)" in p.output,
              f"{host}: refused as the control node: {p.output[-800:]}")
    check(p.returncode not in (0, None) and "Run the package" not in p.output, "the control node: nothing runs")
    check(not os.path.exists(os.path.join(args.work, "results-control")), "the control node: no results folder")


def over_ssh(args, run):
    plan = [("s%02d" % (i + 1), "old") for i in range(6)] + [
        ("s07", "current"), ("s08", "newer"), ("s09", "stuck"), ("s10", "battery"), ("s11", "no controller"),
        ("s12", "fifo"), ("s13", "stuck, log folder a file"), ("s14", "in use"), ("s15", "unreachable"),
        ("s16", "slow"), ("s17", "slow")] + [("s%02d" % i, "old") for i in range(18, 23)]
    sudo = {"s01", "s02", "s03", "s07", "s09", "s16", "s17", "s20", "s21"}
    sshfleet.clean_stale()
    os.chmod(args.work, 0o755)  # the non-root users reach their homes below it
    ssh = sshfleet.Fleet(args.work, args.build)
    try:
        started = time.monotonic()
        pcs = ssh.start(plan, sudo)
        print(f"over SSH: {len(pcs)} PCs started in {time.monotonic() - started:.1f} s")
        inventory = ssh.inventory("ssh.ini", pcs, sudo, {"s16": "pd_update_run_timeout=3 pd_update_stop_wait=60",
                                                         "s17": "pd_update_stop_wait=60"})
        results = os.path.join(args.work, "results-ssh")

        # s17's session is killed while its flash tool writes the flash.
        killed = []

        def kill_mid_flash():
            deadline = time.monotonic() + 300
            while time.monotonic() < deadline and not killed:
                if ssh.flashing("s17"):
                    for pid in ssh.sessions("s17"):
                        try:
                            os.kill(pid, 9)
                            killed.append(pid)
                        except ProcessLookupError:
                            pass
                time.sleep(0.1)

        killer = threading.Thread(target=kill_mid_flash, daemon=True)
        killer.start()
        p = run(inventory, results, ["pd_update_batch=100%", "pd_update_max_fail_percentage=100"], forks=12,
                env_extra=ssh.env())
        killer.join(1)
        rows = report(results)
        first = os.path.realpath(os.path.join(results, "latest"))
        check(p.returncode not in (0, None) and bool(killed), f"over SSH: ends non-zero, s17's session killed: {killed}")
        for (host, kind), (_, pc) in zip(plan, pcs):
            s, line, row = p.recap.get(host, {}), p.summary.get(host, ""), rows.get(host, {})
            outcome = {"old": "updated", "fifo": "updated", "slow": "updated", "current": "current", "newer": "newer",
                       "unreachable": "unreachable"}.get(kind, "failed")
            check(row.get("outcome") == outcome, f"over SSH: {host} ({kind}) {outcome} in the report: {row}")
            if outcome == "updated":
                check(line == "before 0.03, after 0.04, updated" or line.startswith("before 0.03, after 0.04, updated: "),
                      f"over SSH: {host} summary: {line}")
                record = os.path.join(pc, "lib/pd-update/firmware-version")
                check(os.path.exists(record) and open(record).read().startswith("FirmwareVersion=0.04\n"),
                      f"over SSH: {host} record")
            elif outcome in ("current", "newer"):
                check(s.get("changed", 1) == 0 and s.get("failures", 1) == 0, f"over SSH: {host} ok: {s}")
                check(not os.path.exists(os.path.join(pc, "log/pd-update")), f"over SSH: {host}: the package never ran")
            elif outcome == "unreachable":
                check(row.get("version before") == "not read" and row.get("version after") == "not read"
                      and "cannot be reached" in row.get("reason", ""), f"over SSH: {host} unreachable: {row}")
            else:
                check(s.get("failures", 0) == 1, f"over SSH: {host} failed: {s}")
            check(listing(os.path.join(pc, "folder")) == [], f"over SSH: {host}: working folder removed: "
                                                             f"{listing(os.path.join(pc, 'folder'))}")
        check("timed out" in rows["s16"]["reason"], f"over SSH: s16's run timed out, its block told: {rows['s16']}")
        check("connection was lost" in rows["s17"]["reason"], f"over SSH: s17's lost session: {rows['s17']}")
        block17 = open(os.path.join(first, "s17", "pd-update.log")).read()
        check("\nverdict: PASS\n" in block17 and "\nconfirmation: confirmed\n" in block17,
              "over SSH: s17's run went on to its PASS after the session was killed")
        for host in ("s09", "s10"):
            gathered = listing(os.path.join(first, host)) or []
            check("pd-update.log" in gathered and any(name.endswith(".rec") for name in gathered),
                  f"over SSH: {host}: log block and recording gathered: {gathered}")
        check("the battery" in rows["s10"]["reason"], f"over SSH: s10's reason: {rows['s10']['reason']}")
        check("Error: I2C controller not found" in rows["s11"]["reason"], f"over SSH: s11: {rows['s11']['reason']}")
        check(listing(os.path.join(first, "s12")) == ["summary.txt"], "over SSH: s12: no log block read from a FIFO")
        check("is in use" in rows["s14"]["reason"], f"over SSH: s14: {rows['s14']['reason']}")
        check("Verify fail at" in rows["s13"]["reason"], f"over SSH: s13: {rows['s13']['reason']}")
        print(f"over SSH: first rollout over {len(plan)} PCs (one batch, 12 at a time): {p.seconds:.1f} s")

        fine = ",".join(host for host, kind in plan if kind in ("old", "current", "newer", "fifo", "slow"))
        p = run(inventory, results, ["pd_update_batch=8"], options=["--limit", fine], forks=12, env_extra=ssh.env())
        check(p.returncode == 0, f"over SSH: the second run succeeds: {p.returncode}")
        for host in fine.split(","):
            s = p.recap.get(host, {})
            check(s.get("changed", 1) == 0 and s.get("failures", 1) == 0, f"over SSH: {host} unchanged: {s}")
        print(f"over SSH: second rollout over {len(fine.split(','))} PCs, in batches of 8: {p.seconds:.1f} s")
    finally:
        ssh.stop()
    left = [name for name in sshfleet.namespaces() if name.startswith(ssh.namespace(""))]
    check(not left, f"over SSH: every namespace removed: {left}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    os.makedirs(os.path.join(args.work, "pcs"))
    # A test stopped from outside still tears its SSH fleet down (the finally blocks run).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    def run(inventory, results, extra=(), options=(), timeout=600, wrap=(), cwd=None, forks=4, env_extra=None):
        return fleet.play(args.root, args.build, args.work, inventory, results, extra, options, timeout=timeout,
                          wrap=wrap, cwd=cwd, forks=forks, env_extra=env_extra)

    only = os.environ.get("PD_ONLY", "").split(",") if os.environ.get("PD_ONLY") else None
    for part in (lint, whole_fleet, dry_run, batches, refused, overrides, timeouts, retried, left_over, full_disk,
                 over_ssh):
        if only is None or part.__name__ in only:
            part(args.root) if part is lint else part(args, run)
    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        sys.exit(1)
    print("ansible rollout: all checks passed")


if __name__ == "__main__":
    main()
