"""Rolls the package out with the playbook to simulated PCs and checks the play's own results.

The PCs (folders under --work):
  6 that run firmware 0.03 and need the update, 2 that run the package's 0.04 already, 1 with a
  newer 0.05 (left alone), 1 whose flash fails verification (stuck bits), 1 on a battery at 10 %
  (the package refuses to erase), 1 with no I2C controller (the version query fails).
Then: a second run over the PCs that were fine changes nothing; and a rollout in batches of 4
with no failure allowed stops after a first batch that holds a failing PC.
"""
import argparse
import re
import os
import shutil
import subprocess
import sys
import time

PACKAGE_IMAGE = "payloads/ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin"
BENCH = "[sim]\nstate = pd-state.bin\n{sim}[controller I2C1]\n[device I2C1 0x40]\n{device}"
# Its commands in a mount namespace of its own, where /var/log, /var/lib and /run/lock are the
# PC's folders.
SHELL = """#!/bin/sh
exec unshare --mount --propagation private {user} /bin/sh -c \
  'mount --bind "$0/log" /var/log && mount --bind "$0/lib" /var/lib && mount --bind "$0/lock" /run/lock && exec /bin/sh "$@"' \
  "{pc}" "$@"
"""

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what, file=sys.stderr)


def image_of_version(source, destination, major, minor):
    data = bytearray(open(source, "rb").read())
    tag = data.find(b"KVO4470-PD")
    data[tag + 10] = major
    data[tag + 11] = minor
    data[tag + 12:tag + 16] = b"%d.%02d" % (major, minor)
    open(destination, "wb").write(bytes(data))


def make_pc(work, name, kind, build):
    pc = os.path.join(work, "pcs", name)
    for place in ("folder", "log", "lib", "lock"):
        os.makedirs(os.path.join(pc, place))
    os.chmod(os.path.join(pc, "lock"), 0o1777)
    folder = os.path.join(pc, "folder")
    sim, device = "", ""
    if kind == "current":
        shutil.copy(os.path.join(build, PACKAGE_IMAGE), os.path.join(folder, "flash.bin"))
        device = "image = flash.bin\n"
    elif kind == "newer":
        image_of_version(os.path.join(build, PACKAGE_IMAGE), os.path.join(folder, "flash.bin"), 0, 5)
        device = "image = flash.bin\n"
    elif kind == "stuck":
        device = "fault = stuck-bits 0x1000 0x01\n"
    elif kind == "battery":
        sim = "power = battery 10\n"
    bench = BENCH.format(sim=sim, device=device)
    if kind == "no controller":
        bench = "[sim]\nstate = pd-state.bin\n"
    open(os.path.join(folder, "i2c-sim.ini"), "w").write(bench)
    shell = os.path.join(pc, "shell")
    open(shell, "w").write(SHELL.format(pc=pc, user="" if os.geteuid() == 0 else "--map-root-user"))
    os.chmod(shell, 0o755)
    return pc


def inventory(work, name, pcs):
    lines = ["[pcs]"]
    for host, pc in pcs:
        lines.append(
            f"{host} ansible_connection=local ansible_shell_executable={pc}/shell "
            f"ansible_python_interpreter=/usr/bin/python3 ansible_become=false pd_update_dir={pc}/folder")
    path = os.path.join(work, name)
    open(path, "w").write("\n".join(lines) + "\n")
    return path


RECAP = re.compile(r"^(\S+)\s+:\s+ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)", re.M)
SUMMARY = re.compile(r'"msg": "(\S+): (before .*)"')


def play(args, inventory_file, results, extra=(), limit=None):
    """Runs the playbook; gives its exit code, its recap per host, the summary per host, its
    whole output and the seconds it took."""
    env = dict(os.environ, ANSIBLE_LOCAL_TEMP=os.path.join(args.work, "ansible-local"),
               ANSIBLE_HOST_KEY_CHECKING="False", ANSIBLE_RETRY_FILES_ENABLED="False", ANSIBLE_NOCOLOR="1",
               ANSIBLE_FORKS="4")
    command = ["ansible-playbook", "-i", inventory_file, os.path.join(args.root, "deploy/ansible/pd-update.yml"),
               "-e", "pd_update_package=" + os.path.join(args.build, "bin/pd-update-sim"),
               "-e", "pd_update_tool=" + os.path.join(args.build, "bin/KVOZEROvu-sim"),
               "-e", "pd_update_results=" + results, "-e", "pd_update_retry_delay=1"]
    for e in extra:
        command += ["-e", e]
    if limit:
        command += ["--limit", limit]
    started = time.monotonic()
    done = subprocess.run(command, env=env, capture_output=True, text=True)
    seconds = time.monotonic() - started
    output = done.stdout + done.stderr
    open(os.path.join(args.work, "play-%d.log" % int(started * 1000)), "w").write(output)
    recap = {m[0]: {"ok": int(m[1]), "changed": int(m[2]), "unreachable": int(m[3]), "failures": int(m[4])}
             for m in RECAP.findall(done.stdout)}
    summary = {host: text for host, text in SUMMARY.findall(done.stdout)}
    if not recap:
        print(output, file=sys.stderr)
    return done.returncode, recap, summary, output, seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    os.makedirs(os.path.join(args.work, "pcs"))

    plan = [("pc%02d" % (i + 1), "old") for i in range(6)] + [
        ("pc07", "current"), ("pc08", "current"), ("pc09", "newer"),
        ("pc10", "stuck"), ("pc11", "battery"), ("pc12", "no controller")]
    pcs = [(host, make_pc(args.work, host, kind, args.build)) for host, kind in plan]
    fleet = inventory(args.work, "fleet.ini", pcs)
    results = os.path.join(args.work, "results")

    # The whole fleet, every PC reached (no failure stops it).
    # Ansible ends a rollout at a batch whose PCs all failed, whatever the share allowed: one batch.
    rc, stats, lines, output, seconds = play(args, fleet, results,
                                             ["pd_update_batch=100%", "pd_update_max_fail_percentage=100"])
    wall = seconds
    check(rc != 0, "a rollout with failed PCs ends non-zero")
    for (host, kind), (_, pc) in zip(plan, pcs):
        s = stats.get(host, {})
        line = lines.get(host, "")
        if kind == "old":
            check(s.get("changed", 0) >= 1 and s.get("failures", 0) == 0, f"{host} updated: {s}")
            check(line == "before 0.03, after 0.04, updated", f"{host} summary: {line}")
            record = open(os.path.join(pc, "lib/pd-update/firmware-version")).read()
            check(record.startswith("FirmwareVersion=0.04\n"), f"{host} record: {record}")
        elif kind in ("current", "newer"):
            check(s.get("changed", 0) == 0 and s.get("failures", 0) == 0 and s.get("ok", 0) > 0, f"{host} ok: {s}")
            version = "0.04" if kind == "current" else "0.05"
            outcome = "current" if kind == "current" else "newer, left alone"
            check(line == f"before {version}, after {version}, {outcome}", f"{host} summary: {line}")
            check(not os.path.exists(os.path.join(pc, "log/pd-update")), f"{host}: the package never ran")
        else:
            check(s.get("failures", 0) == 1 and s.get("changed", 0) == 0, f"{host} failed: {s}")
        check(sorted(os.listdir(os.path.join(pc, "folder"))) in (["i2c-sim.ini", "pd-state.bin"],
                                                                  ["flash.bin", "i2c-sim.ini", "pd-state.bin"],
                                                                  ["i2c-sim.ini"]),
              f"{host}: only the bench is left in the working folder: {os.listdir(os.path.join(pc, 'folder'))}")
    # What a failed PC leaves to look at: its log block and, where the update ran, the recording.
    for host in ("pc10", "pc11"):
        gathered = os.listdir(os.path.join(results, host))
        check("pd-update.log" in gathered, f"{host}: log block gathered: {gathered}")
        check(any(name.endswith(".rec") for name in gathered), f"{host}: recording gathered: {gathered}")
    block10 = open(os.path.join(results, "pc10", "pd-update.log")).read()
    check("\nverdict: FAIL\n" in block10 and "\nexit code: 1\n" in block10, "pc10's block tells the FAIL")
    check("Verify fail at" in lines.get("pc10", "") or "failed (exit code 1)" in lines.get("pc10", ""),
          f"pc10 summary: {lines.get('pc10')}")
    check(os.listdir(os.path.join(results, "pc12")) == ["summary.txt"], "pc12: only its summary")
    check("the version query failed (exit code 1): Error: I2C controller not found" in output,
          "the failed query says why")
    print(f"first rollout over 12 PCs (one batch, 4 at a time): {wall:.1f} s")

    # Again over the PCs that were fine: nothing changes.
    fine = ",".join(host for host, kind in plan if kind in ("old", "current", "newer"))
    rc, stats, _, _, seconds = play(args, fleet, os.path.join(args.work, "results-again"), limit=fine)
    check(rc == 0, "the second run succeeds")
    for host in fine.split(","):
        s = stats.get(host, {})
        check(s.get("changed", 1) == 0 and s.get("failures", 1) == 0, f"{host} unchanged on the second run: {s}")
    print(f"second rollout over 9 PCs: {seconds:.1f} s")

    # Batches of 4, no failure allowed, a failing PC in the first batch: the second never starts.
    batch_plan = [("b1", "old"), ("b2", "stuck"), ("b3", "old"), ("b4", "old"),
                  ("b5", "old"), ("b6", "old"), ("b7", "old"), ("b8", "old")]
    batch_pcs = [(host, make_pc(args.work, host, kind, args.build)) for host, kind in batch_plan]
    rc, stats, _, _, seconds = play(args, inventory(args.work, "batches.ini", batch_pcs),
                               os.path.join(args.work, "results-batches"),
                               ["pd_update_batch=4", "pd_update_max_fail_percentage=0"])
    check(rc != 0, "the stopped rollout ends non-zero")
    ran = set(stats)
    check({"b1", "b2", "b3", "b4"} <= ran, f"the first batch ran: {sorted(ran)}")
    check(not ({"b5", "b6", "b7", "b8"} & ran), f"the second batch did not: {sorted(ran)}")
    for host, pc in batch_pcs[4:]:
        check(not os.path.exists(os.path.join(pc, "log/pd-update")), f"{host} untouched")
    print(f"stopped rollout: {seconds:.1f} s")

    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        sys.exit(1)
    print("ansible rollout: all checks passed")


main()
