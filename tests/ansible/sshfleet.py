"""A fleet of simulated PCs served by real sshds on this machine, for the playbook over SSH.

Each PC is a network namespace of its own with only its loopback up, its sshd on 127.0.0.1:22
inside it (its own host key, keys only), started in a private mount namespace that binds the PC's
folders over /var/log, /var/lib, /run and /root (a fresh system's root home), so that every
command of a session sees the PC's own places. Some PCs are reached as a non-root user who becomes
root with sudo: for them edited copies of /etc/passwd, /etc/shadow, /etc/group and /etc/sudoers are
bound over the originals in that mount namespace only. The control node reaches a PC through ProxyCommand (`ip netns exec
<ns> socat STDIO TCP:127.0.0.1:22`): nothing leaves the namespaces' loopbacks. The bench (the PC's
hardware) is linked into each working folder the play makes by the connection's shell, as on the
local fleet. Teardown closes every SSH master connection (`ssh -O exit`) and ends every process of
each namespace by its id before the namespace goes.
"""
import os
import re
import shutil
import signal
import subprocess
import time

import fleet

PREFIX = "pdssh"
USER, UID = "pdadmin", 4242
SHELL = """#!/bin/sh
for work in "{pc}"/folder/pd-update.*/; do
  [ -d "$work" ] && [ ! -e "$work/i2c-sim.ini" ] && ln "{pc}/bench.ini" "$work/i2c-sim.ini" 2>/dev/null
done
exec /bin/sh "$@"
"""
SSHD = """ListenAddress 127.0.0.1:22
HostKey {pc}/ssh/host_key
PidFile none
AuthorizedKeysFile {keys}
StrictModes no
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
UseDNS no
Subsystem sftp internal-sftp
MaxSessions 64
MaxStartups 100:30:200
LogLevel ERROR
"""


def run(*command, check=True):
    return subprocess.run(command, check=check, capture_output=True, text=True)


def namespaces():
    done = run("ip", "netns", "list", check=False)
    return [line.split()[0] for line in done.stdout.splitlines() if line.strip()]


def end_namespace(name):
    """Every process of the namespace ended by its id, then the namespace removed."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        pids = [int(pid) for pid in run("ip", "netns", "pids", name, check=False).stdout.split()]
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        for _ in range(50):
            if not run("ip", "netns", "pids", name, check=False).stdout.split():
                break
            time.sleep(0.05)
    run("ip", "netns", "del", name, check=False)


def clean_stale():
    """Namespaces of this prefix whose test (the pid in their name) is gone."""
    for name in namespaces():
        found = re.match(PREFIX + r"(\d+)-", name)
        try:
            alive = found and b"rollout.py" in open("/proc/%s/cmdline" % found.group(1), "rb").read()
        except OSError:
            alive = False
        if found and not alive:
            end_namespace(name)


class Fleet:
    """The PCs, made by start() and all ended by stop()."""

    def __init__(self, work, build):
        self.work, self.build = work, build
        self.names, self.pcs = [], []
        self.control = os.path.join(work, "ssh-control")
        os.makedirs(self.control, exist_ok=True)
        self.key = os.path.join(work, "ssh-client-key")
        if not os.path.exists(self.key):
            run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", self.key)
        self.keys = os.path.join(work, "ssh-authorized-keys")
        shutil.copy(self.key + ".pub", self.keys)

    def env(self):
        return {"ANSIBLE_SSH_CONTROL_PATH_DIR": self.control}

    def namespace(self, host):
        return f"{PREFIX}{os.getpid()}-{host}"

    def user_files(self, pc):
        """Copies of the account files with the non-root user and its sudo rule."""
        etc = os.path.join(pc, "etc")
        os.makedirs(etc)
        home = os.path.join(pc, "home")
        os.makedirs(home)
        os.chown(home, UID, UID)
        for name, line in (("passwd", f"{USER}:x:{UID}:{UID}:fleet admin:{home}:/bin/sh\n"),
                           ("shadow", f"{USER}:*:19000:0:99999:7:::\n"), ("group", f"{USER}:x:{UID}:\n"),
                           ("sudoers", f"{USER} ALL=(ALL:ALL) NOPASSWD: ALL\n")):
            text = open("/etc/" + name).read()
            open(os.path.join(etc, name), "w").write(text + ("" if text.endswith("\n") else "\n") + line)
        os.chmod(os.path.join(etc, "sudoers"), 0o440)
        os.chmod(os.path.join(etc, "shadow"), 0o640)
        return " ".join(f'&& mount --bind "{etc}/{name}" /etc/{name}' for name in ("passwd", "shadow", "group",
                                                                                  "sudoers"))

    def root_home(self, pc):
        """The PC's own root home, as a fresh Debian system has it (base-files' .bashrc and
        .profile): not the control node's, whose .bashrc bash reads for every command of an SSH
        session (a developer's pyenv there costs every command a tenth of a second)."""
        home = os.path.join(pc, "root-home")
        os.makedirs(home, mode=0o700)
        for name in ("bashrc", "profile"):
            stock = "/usr/share/base-files/dot." + name
            open(os.path.join(home, "." + name), "w").write(open(stock).read() if os.path.exists(stock) else "")
        return f'&& mount --bind "{home}" /root'

    def start(self, plan, sudo_hosts=()):
        """Makes and starts the PCs of the plan [(host, kind)]; "unreachable" gets a namespace
        without an sshd. Returns [(host, folder)]."""
        made = fleet.make_pcs(self.work, self.build, plan)
        for (host, kind), (_, pc) in zip(plan, made):
            name = self.namespace(host)
            run("ip", "netns", "add", name)
            self.names.append(name)
            run("ip", "-n", name, "link", "set", "lo", "up")
            open(os.path.join(pc, "shell"), "w").write(SHELL.format(pc=pc))
            os.chmod(os.path.join(pc, "run"), 0o755)
            if host in sudo_hosts:
                os.chown(os.path.join(pc, "folder"), UID, UID)
            if kind == "unreachable":
                continue
            os.makedirs(os.path.join(pc, "ssh"))
            run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(pc, "ssh", "host_key"))
            config = os.path.join(pc, "ssh", "sshd_config")
            open(config, "w").write(SSHD.format(pc=pc, keys=self.keys))
            mounts = (fleet.place_mounts(pc) + " " + self.root_home(pc) + " "
                      + (self.user_files(pc) if host in sudo_hosts else "")
                      + f' && mkdir -m 0755 /run/sshd && exec /usr/sbin/sshd -D -e -f "{config}"')
            subprocess.Popen(["setsid", "ip", "netns", "exec", name, "unshare", "--mount", "--propagation", "private",
                              "sh", "-c", mounts], stdin=subprocess.DEVNULL,
                             stdout=open(os.path.join(pc, "ssh", "sshd.log"), "w"), stderr=subprocess.STDOUT)
        self.pcs += made
        # Each sshd answers before the play starts.
        for (host, kind), (_, pc) in zip(plan, made):
            if kind == "unreachable":
                continue
            for _ in range(100):
                probe = run("ip", "netns", "exec", self.namespace(host), "ss", "-Hltn", "src", "127.0.0.1:22",
                            check=False)
                if "127.0.0.1:22" in probe.stdout:
                    break
                time.sleep(0.05)
        return made

    def inventory(self, name, pcs, sudo_hosts=(), host_vars=None):
        lines = ["[pcs]"]
        for host, pc in pcs:
            proxy = f"ip netns exec {self.namespace(host)} socat STDIO TCP:127.0.0.1:22"
            user = USER if host in sudo_hosts else "root"
            lines.append(
                f"{host} ansible_host={self.namespace(host)} ansible_user={user} "
                f"ansible_ssh_private_key_file={self.key} "
                f"ansible_ssh_common_args='-o ProxyCommand=\"{proxy}\" -o StrictHostKeyChecking=no "
                f"-o UserKnownHostsFile=/dev/null -o IdentitiesOnly=yes -o BatchMode=yes -o ConnectTimeout=10' "
                f"ansible_shell_executable={pc}/shell ansible_python_interpreter=/usr/bin/python3 "
                f"pd_update_dir={pc}/folder" + (" " + (host_vars or {}).get(host, "") if host_vars else ""))
        path = os.path.join(self.work, name)
        open(path, "w").write("\n".join(lines) + "\n")
        return path

    def sessions(self, host):
        """The ids of the PC's SSH session processes (not its listening sshd)."""
        found = []
        for pid in run("ip", "netns", "pids", self.namespace(host), check=False).stdout.split():
            try:
                title = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")[0].decode(errors="replace")
            except OSError:
                continue
            if title.startswith("sshd: ") and "[listener]" not in title and "/usr/sbin/sshd" not in title:
                found.append(int(pid))
        return found

    def flashing(self, host):
        """Whether the PC's flash tool is writing the flash (its W run)."""
        for pid in run("ip", "netns", "pids", self.namespace(host), check=False).stdout.split():
            try:
                words = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")
            except OSError:
                continue
            if words and os.path.basename(words[0]).startswith(b"KVOZEROvu") and b"W" in words[1:]:
                return True
        return False

    def close_masters(self):
        for name in os.listdir(self.control):
            socket = os.path.join(self.control, name)
            run("ssh", "-o", "ControlPath=" + socket, "-O", "exit", "x", check=False)

    def stop(self):
        self.close_masters()
        for name in self.names:
            end_namespace(name)
        self.names = []
