"""Helpers for tests that run the interpreter as a process."""
import os, subprocess, sys, tempfile

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
ORV = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else "build/orv"
BASE_ENV = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "ASAN_OPTIONS": "detect_leaks=1:exitcode=86",
            "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1:exitcode=86"}
failures = []


def run(args, env=None, stdin=b"", cwd=None):
    e = dict(BASE_ENV)
    e.update(env or {})
    p = subprocess.run([ORV] + list(args), input=stdin, capture_output=True, env=e, cwd=cwd,
                       timeout=120)
    err = p.stderr.decode("latin-1")
    if "Sanitizer" in err or "runtime error:" in err:
        failures.append(f"sanitizer report for {args[:1]}:\n{err}")
    return p


def check(name, got, want):
    if got != want:
        failures.append(f"{name}:\n  want {want!r}\n  got  {got!r}")


def check_true(name, cond, detail=""):
    if not cond:
        failures.append(f"{name} {detail}")


def finish():
    for f in failures:
        print("FAIL", f)
    print(f"{'FAILED' if failures else 'ok'}")
    sys.exit(1 if failures else 0)


def tempdir():
    return tempfile.TemporaryDirectory()


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class lighttpd_site:
    """lighttpd on a free loopback port serving `root`, with the interpreter as the CGI program
    for .orv pages; `workdir` holds its configuration and error log. Stops itself on exit."""

    def __init__(self, root, workdir, extra=""):
        import shutil
        self.root, self.workdir, self.extra = os.path.abspath(root), workdir, extra
        self.binary = shutil.which("lighttpd") or "/usr/sbin/lighttpd"
        if not os.path.exists(self.binary):
            print("lighttpd missing: run scripts/install-deps.sh")
            sys.exit(1)
        self.port = free_port()
        self.error_log = os.path.join(workdir, "error.log")

    def __enter__(self):
        import socket, time
        conf = os.path.join(self.workdir, "lighttpd.conf")
        config = subprocess.run(
            [os.path.join(TOP, "scripts", "lighttpd-conf.sh"), self.root, str(self.port), ORV,
             self.workdir, 'setenv.add-environment = ("ASAN_OPTIONS" => "detect_leaks=1")\n' + self.extra],
            check=True, capture_output=True).stdout
        with open(conf, "wb") as f:
            f.write(config)
        self.server = subprocess.Popen([self.binary, "-D", "-f", conf], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, cwd=self.workdir)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                break
            except OSError:
                time.sleep(0.05)
        return self

    def __exit__(self, *exc):
        self.server.terminate()
        self.server.wait(timeout=10)
        return False


def wait_for_port(port, tries=200):
    import socket, time
    for _ in range(tries):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


class apache_site:
    """Apache httpd (mod_cgi, mod_actions) on a free loopback port serving `root` with the
    configuration of scripts/apache-conf.sh. Its children run as www-data, so `root` and
    `workdir` are opened to other users and the interpreter is copied into workdir/cgi-bin."""

    def __init__(self, root, workdir):
        self.root, self.workdir = os.path.abspath(root), workdir
        self.port = free_port()
        self.error_log = os.path.join(workdir, "error.log")

    def __enter__(self):
        import shutil
        cgi = os.path.join(self.workdir, "cgi-bin")
        os.makedirs(cgi, exist_ok=True)
        shutil.copy(ORV, os.path.join(cgi, "orv"))
        for d in [self.workdir, cgi, self.root] + [os.path.join(p, n) for p, ds, _ in os.walk(self.root) for n in ds]:
            os.chmod(d, 0o777)
        conf = os.path.join(self.workdir, "httpd.conf")
        config = subprocess.run(
            [os.path.join(TOP, "scripts", "apache-conf.sh"), self.root, str(self.port), self.workdir,
             "www-data", 'SetEnv ASAN_OPTIONS "detect_leaks=1"'],
            check=True, capture_output=True).stdout
        with open(conf, "wb") as f:
            f.write(config)
        # Apache signals its whole process group when it stops: give it a group of its own.
        self.server = subprocess.Popen(["apache2", "-f", conf, "-DFOREGROUND"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       cwd=self.workdir, start_new_session=True)
        wait_for_port(self.port)
        return self

    def __exit__(self, *exc):
        self.server.terminate()
        self.server.wait(timeout=20)
        return False


class nginx_site:
    """nginx with fcgiwrap on a free loopback port serving `root` with the configuration of
    scripts/nginx-conf.sh."""

    def __init__(self, root, workdir):
        self.root, self.workdir = os.path.abspath(root), workdir
        self.port = free_port()
        self.error_log = os.path.join(workdir, "error.log")

    def __enter__(self):
        conf = os.path.join(self.workdir, "nginx.conf")
        config = subprocess.run(
            [os.path.join(TOP, "scripts", "nginx-conf.sh"), self.root, str(self.port), ORV,
             self.workdir, "fastcgi_param ASAN_OPTIONS detect_leaks=1;"],
            check=True, capture_output=True).stdout
        with open(conf, "wb") as f:
            f.write(b"user root root;\n" + config)
        sock = os.path.join(self.workdir, "fcgiwrap.sock")
        # fcgiwrap forks workers that outlive a terminated parent: a group of its own lets the
        # test stop them all.
        self.wrap = subprocess.Popen(["fcgiwrap", "-c", "2", "-s", "unix:" + sock],
                                     stdout=subprocess.DEVNULL, stderr=open(self.error_log + ".cgi", "wb"),
                                     start_new_session=True)
        self.server = subprocess.Popen(["nginx", "-c", conf, "-p", self.workdir],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(self.port)
        return self

    def __exit__(self, *exc):
        import signal
        self.server.terminate()
        self.server.wait(timeout=20)
        os.killpg(self.wrap.pid, signal.SIGTERM)
        self.wrap.wait(timeout=20)
        return False
