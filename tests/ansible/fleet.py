"""Simulated PCs on this machine for the Ansible rollout, and the playbook run against them.

A PC is a folder with its own bench (bench.ini: controller, firmware, faults, power; the flash
in pd-state.bin beside it) and its own /var/log, /var/lib and /run: its commands run through a
shell in a private mount namespace (the connection's shell executable), so the package's record,
log and run lock stay its own. The simulated package keeps those below its bench's simulated PC
(`pc`), never the machine's own places: the bench names a folder of the PC's (sim/) as that PC,
and the namespace mounts the PC's places both there and where a real PC has them. The bench stands for the PC's hardware, which a
program sees from whatever folder it runs in: the shell links it, as i2c-sim.ini, into each
working folder the play has made in the PC's folder (the simulated bus reads its bench from the
current folder). The playbook and the package are run as they ship; nothing in them knows of
the test.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import time

PACKAGE_IMAGE = "payloads/ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin"
BENCH = "[sim]\nstate = {pc}/pd-state.bin\npc = {pc}/sim\n{sim}[controller I2C1]\n{controller}[device I2C1 0x40]\n{device}"
SHELL = """#!/bin/sh
for work in "{pc}"/folder/pd-update.*/; do
  [ -d "$work" ] && [ ! -e "$work/i2c-sim.ini" ] && ln "{pc}/bench.ini" "$work/i2c-sim.ini" 2>/dev/null
done
exec unshare --mount --propagation private {user} /bin/sh -c \\
  '{mounts} && exec /bin/sh "$@"' \\
  "{pc}" "$@"
"""


def place_mounts(pc):
    """The commands that give a PC's mount namespace the PC's own /var/log, /var/lib and /run, and
    the same folders below its simulated PC's folder (sim/), where the simulated package keeps
    them: it never takes the machine's places, nor a PC folder that holds them."""
    return " && ".join(f'mount --bind "{pc}/{mine}" {place} && mount --bind "{pc}/{mine}" "{pc}/sim{place}"'
                       for mine, place in (("log", "/var/log"), ("lib", "/var/lib"), ("run", "/run")))

# The kinds of PC:
#   old            runs 0.03 and needs the update
#   current        runs the package's 0.04
#   newer          runs 0.05, left alone
#   stuck          its flash fails verification (stuck bits)
#   battery        on a battery at 10 %: the package refuses to erase
#   no controller  no I2C controller: the version query fails
#   fifo           old, with a FIFO in the place of its log (pd-update.log)
#   stuck, log folder a file
#                  stuck, with a file in the place of its log folder
#   in use         another program holds the controller's address
#   unreachable    behind a connection that is refused
#   slow           old, on the machine's real clock: its update takes about 4 s
KINDS = ("old", "current", "newer", "stuck", "battery", "no controller", "fifo", "stuck, log folder a file",
         "in use", "unreachable", "slow")


def image_of_version(source, destination, major, minor):
    data = bytearray(open(source, "rb").read())
    tag = data.find(b"KVO4470-PD")
    data[tag + 10] = major
    data[tag + 11] = minor
    data[tag + 12:tag + 16] = b"%d.%02d" % (major, minor)
    open(destination, "wb").write(bytes(data))


def make_pc(work, name, kind, build):
    assert kind in KINDS, kind
    pc = os.path.join(work, "pcs", name)
    for place in ("folder", "log", "lib", "run", "sim/var/log", "sim/var/lib", "sim/run"):
        os.makedirs(os.path.join(pc, place))
    os.chmod(os.path.join(pc, "run"), 0o755)
    sim, controller, device = "", "", ""
    if kind == "current":
        shutil.copy(os.path.join(build, PACKAGE_IMAGE), os.path.join(pc, "flash.bin"))
        device = f"image = {pc}/flash.bin\n"
    elif kind == "newer":
        image_of_version(os.path.join(build, PACKAGE_IMAGE), os.path.join(pc, "flash.bin"), 0, 5)
        device = f"image = {pc}/flash.bin\n"
    elif kind.startswith("stuck"):
        device = "fault = stuck-bits 0x1000 0x01\n"
    elif kind == "slow":
        sim = "clock = real\n"
    elif kind == "battery":
        sim = "power = battery 10\n"
    elif kind == "in use":
        controller = "in-use = 0x40\n"
    elif kind == "fifo":
        os.makedirs(os.path.join(pc, "log/pd-update"))
        os.mkfifo(os.path.join(pc, "log/pd-update/pd-update.log"))
    if kind == "stuck, log folder a file":
        open(os.path.join(pc, "log/pd-update"), "w").write("not a folder\n")
    bench = BENCH.format(pc=pc, sim=sim, controller=controller, device=device)
    if kind == "no controller":
        bench = f"[sim]\nstate = {pc}/pd-state.bin\npc = {pc}/sim\n"
    open(os.path.join(pc, "bench.ini"), "w").write(bench)
    shell = os.path.join(pc, "shell")
    open(shell, "w").write(SHELL.format(pc=pc, user="" if os.geteuid() == 0 else "--map-root-user",
                                        mounts=place_mounts('$0')))
    os.chmod(shell, 0o755)
    return pc


def make_pcs(work, build, plan):
    return [(host, make_pc(work, host, kind, build)) for host, kind in plan]


def inventory(work, name, pcs, kinds=None, host_vars=None):
    """An inventory of the PCs; one of kind "unreachable" is reached over SSH through a proxy that
    fails at once. Each local PC runs on this machine, the control node: the inventory says that
    it may (pd_update_allow_control_node)."""
    lines = ["[pcs]"]
    kinds = kinds or {}
    host_vars = host_vars or {}
    for host, pc in pcs:
        if kinds.get(host) == "unreachable":
            lines.append(f"{host} ansible_connection=ssh ansible_host={host}.invalid "
                         "ansible_ssh_common_args='-o ProxyCommand=false -o ConnectTimeout=5 "
                         "-o StrictHostKeyChecking=no' "
                         f"ansible_python_interpreter=/usr/bin/python3 ansible_become=false pd_update_dir={pc}/folder")
        else:
            lines.append(
                f"{host} ansible_connection=local ansible_shell_executable={pc}/shell "
                f"ansible_python_interpreter=/usr/bin/python3 ansible_become=false pd_update_dir={pc}/folder "
                "pd_update_allow_control_node=true")
        if host in host_vars:
            lines[-1] += " " + host_vars[host]
    path = os.path.join(work, name)
    open(path, "w").write("\n".join(lines) + "\n")
    return path


RECAP = re.compile(r"^(\S+)\s+:\s+ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)", re.M)
SUMMARY = re.compile(r'"msg": ("(?:[^"\\]|\\.)*")')


class Play:
    """One run of the playbook: its exit code, its recap per host, the summary per host, its
    whole output and the seconds it took."""

    def __init__(self, returncode, recap, summary, output, seconds):
        self.returncode, self.recap, self.summary, self.output, self.seconds = returncode, recap, summary, output, seconds


def shipped(build, work):
    """The simulated package and its tool as a release ships its executables: stripped, made once
    in the work folder (the play copies both to every PC)."""
    folder = os.path.join(work, "shipped")
    os.makedirs(folder, exist_ok=True)
    paths = []
    for name in ("pd-update-sim", "KVOZEROvu-sim"):
        path = os.path.join(folder, name)
        if not os.path.exists(path):
            subprocess.run(["objcopy", "--strip-all", os.path.join(build, "bin", name), path + ".part"], check=True)
            os.replace(path + ".part", path)
        paths.append(path)
    return paths


def play(root, build, work, inventory_file, results, extra=(), options=(), forks=4, timeout=600, wrap=(),
         playbook=None, cwd=None, env_extra=None):
    env = dict(os.environ, ANSIBLE_CONFIG=os.path.join(root, "deploy/ansible/ansible.cfg"),
               ANSIBLE_LOCAL_TEMP=os.path.join(work, "ansible-local"), ANSIBLE_HOST_KEY_CHECKING="False",
               ANSIBLE_NOCOLOR="1", ANSIBLE_FORKS=str(forks), **(env_extra or {}))
    if cwd:
        env["PWD"] = cwd
    package, tool = shipped(build, work)
    command = list(wrap) + [
        "ansible-playbook", "-i", inventory_file, playbook or os.path.join(root, "deploy/ansible/pd-update.yml"),
        "-e", "pd_update_package=" + package, "-e", "pd_update_tool=" + tool,
        "-e", "pd_update_results=" + results, "-e", "pd_update_retry_delay=1"]
    for e in extra:
        command += ["-e", e]
    command += list(options)
    started = time.monotonic()
    try:
        done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=timeout, cwd=cwd)
        returncode, output, stdout = done.returncode, done.stdout + done.stderr, done.stdout
    except subprocess.TimeoutExpired as expired:
        returncode, stdout = None, (expired.stdout or b"").decode(errors="replace")
        output = stdout + (expired.stderr or b"").decode(errors="replace") + f"\n(ended after {timeout} s)\n"
    seconds = time.monotonic() - started
    open(os.path.join(work, "play-%d.log" % int(started * 1000)), "w").write(output)
    recap = {m[0]: {"ok": int(m[1]), "changed": int(m[2]), "unreachable": int(m[3]), "failures": int(m[4])}
             for m in RECAP.findall(stdout)}
    summary = {}
    for message in map(json.loads, SUMMARY.findall(stdout)):
        host, _, text = message.partition(": ")
        if text.startswith("before "):
            summary[host] = text
    if not recap:
        print(output, file=sys.stderr)
    return Play(returncode, recap, summary, output, seconds)
