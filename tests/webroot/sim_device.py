"""The assembled quorvane-sim in a scratch root with the web pages installed the way
`cmake --install` installs them, for the browser tests.

Everything lives below one fresh temporary folder: the program's root (QV_ROOT), the
browser profile and the program's output. The IKBD line is a pseudo-terminal whose
slave stands in for the serial device, so the test reads what goes to the ST.
"""
import json
import os
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import tty
import urllib.error
import urllib.request


def loopback_listening_ports(pid):
    """The TCP ports the process listens on at 127.0.0.1, from the kernel's socket tables:
    a program told to listen on port 0 gets a port nobody else holds but says nowhere which."""
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    # The address is the raw network-order word printed as a number.
    loopback = "%08X" % int.from_bytes(socket.inet_aton("127.0.0.1"), sys.byteorder)
    ports = []
    with open("/proc/%d/net/tcp" % pid) as table:
        next(table)
        for line in table:
            fields = line.split()
            address, port = fields[1].split(":")
            if fields[3] == "0A" and address == loopback and fields[9] in inodes:
                ports.append(int(port, 16))
    return ports


def wait_for(what, check, timeout=20.0, interval=0.1):
    """Repeats check until it returns something true; fails with `what` after timeout."""
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        last = check()
        if last:
            return last
        time.sleep(interval)
    raise AssertionError("timed out waiting for %s (last: %r)" % (what, last))


class SimDevice:
    def __init__(self, build_dir, cmake):
        self.build_dir = build_dir
        self.base = tempfile.mkdtemp(prefix="qv-pages-")
        self.root = os.path.join(self.base, "root")
        self.process = None
        self.master = None
        for d in ("tmp", "var/log", "var/run", "etc", "dev", "qv/app/configdrive"):
            os.makedirs(self.at("/" + d), exist_ok=True)
        env = dict(os.environ, DESTDIR=self.root)
        done = subprocess.run([cmake, "--install", build_dir, "--component", "webroot"], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + done.stdout)
        self.webroot = self.at("/qv/app/webroot")
        self._open_ikbd_line()
        self.port = None
        self.url = None

    def at(self, path):
        return self.root + path

    def _open_ikbd_line(self):
        self.master, slave = os.openpty()
        tty.setraw(slave)   # no echo of bytes written before the program configures it
        name = os.ttyname(slave)
        os.close(slave)     # the program opens it by path
        os.set_blocking(self.master, False)
        os.symlink(name, self.at("/dev/serial0"))

    def start(self, *args):
        self.output = open(os.path.join(self.base, "program.out"), "wb")
        # Port 0: the kernel picks one that no other process holds; read back once listening.
        env = dict(os.environ, QV_ROOT=self.root, QV_WEB_PORTS="127.0.0.1:0", SHELL="/bin/true")
        # A cross build's executables run under the emulator its tests run under.
        program = shlex.split(os.environ.get("QV_TEST_EMULATOR", "")) + [os.path.join(self.build_dir, "quorvane-sim")]
        self.process = subprocess.Popen(program + list(args), env=env, stdin=subprocess.DEVNULL, stdout=self.output,
                                        stderr=subprocess.STDOUT)

        def listening():
            if self.process.poll() is not None:
                raise AssertionError("quorvane-sim ended early:\n" + self.program_output())
            ports = loopback_listening_ports(self.process.pid)
            return ports[0] if len(ports) == 1 else None
        self.port = wait_for("the web port", listening, timeout=60)
        self.url = "http://127.0.0.1:%d" % self.port
        # The floppy service answers once the core has set up the slots.
        wait_for("the web interface", lambda: self.http("GET", "/api/v1/floppy")[0] == 200, timeout=60)

    def http(self, method, path, body=None, content_type=None):
        """(status, body bytes); status 0 when nothing answers."""
        request = urllib.request.Request(self.url + path, data=body, method=method)
        if content_type:
            request.add_header("Content-Type", content_type)
        try:
            with urllib.request.urlopen(request, timeout=5) as answer:
                return answer.status, answer.read()
        except urllib.error.HTTPError as err:
            return err.code, err.read()
        except (urllib.error.URLError, ConnectionError, OSError):
            if self.process and self.process.poll() is not None:
                raise AssertionError("quorvane-sim ended early:\n" + self.program_output())
            return 0, b""

    def json(self, path):
        status, body = self.http("GET", path)
        assert status == 200, (path, status, body)
        return json.loads(body)

    def control(self, line):
        """One request line on the simulator's control socket, its reply line."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(20)
            s.connect(self.at("/tmp/qv_sim.sock"))
            s.sendall(line.encode() + b"\n")
            reply = b""
            while not reply.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
        return reply.decode().strip()

    def st(self, command, out=b""):
        """An ST command through the simulated Ruvo: its status byte and the data sent to the ST."""
        line = "st " + bytes(command).ljust(6, b"\0").hex()
        if out:
            line += " out " + bytes(out).hex()
        reply = self.control(line)
        words = reply.split()
        assert words[:2] == ["ok", "status"] and "in" in words, reply[:200]
        data = words[words.index("in") + 1] if words.index("in") + 1 < len(words) else ""
        return int(words[2], 16), bytes.fromhex(data)

    def read_ikbd(self, count, timeout=10.0):
        """Exactly count bytes the program sent to the ST's keyboard line."""
        got = bytearray()
        end = time.monotonic() + timeout
        while len(got) < count and time.monotonic() < end:
            try:
                got += os.read(self.master, count - len(got))
            except BlockingIOError:
                time.sleep(0.02)
        return bytes(got)

    def program_output(self):
        with open(os.path.join(self.base, "program.out"), "rb") as f:
            return f.read().decode("latin-1")

    def log(self):
        try:
            with open(self.at("/var/log/qv.log"), "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def stop(self):
        """Stops the program with SIGINT; the exit code (None when it had to be killed)."""
        code = None
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                code = self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        elif self.process:
            code = self.process.returncode
        if self.process:
            self.output.close()
        return code

    def remove(self):
        if self.master is not None:
            os.close(self.master)
            self.master = None
        shutil.rmtree(self.base, ignore_errors=True)
