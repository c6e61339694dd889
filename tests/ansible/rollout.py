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
     a host pattern that matches nothing, a package path that names no file.
"""
import argparse
import csv
import os
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing left in the source tree
import fleet  # noqa: E402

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

    for what, extra, said in [
        ("a host pattern that matches nothing", ["pd_update_hosts=nosuchgroup"], "matches no host"),
        ("a package path that names no file", ["pd_update_package=/nonexistent/pd-update"],
         "pd_update_package names no file on the control node: /nonexistent/pd-update"),
    ]:
        p = run(inventory, os.path.join(args.work, "results-refused"), extra)
        check(p.returncode not in (0, None) and said in p.output, f"{what} fails the play: {p.returncode}")
        check(untouched(), f"{what}: the PC untouched")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    os.makedirs(os.path.join(args.work, "pcs"))

    def run(inventory, results, extra=(), options=(), timeout=600, wrap=()):
        return fleet.play(args.root, args.build, args.work, inventory, results, extra, options, timeout=timeout,
                          wrap=wrap)

    lint(args.root)
    whole_fleet(args, run)
    dry_run(args, run)
    batches(args, run)
    refused(args, run)
    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        sys.exit(1)
    print("ansible rollout: all checks passed")


if __name__ == "__main__":
    main()
