"""`make package` and `make install` over the build tree ctest runs in: the .deb's files, its
dependencies, its units, and the installed binary answering; `make install` puts the same files
(less the system unit) under DESTDIR/PREFIX."""
import os
import re
import signal
import subprocess
import sys
import urllib.request
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "blackbox"))
from harness import SOURCE_DIR, free_port  # noqa: E402

BUILD = Path(os.environ.get("KORVALIN_BUILD_DIR", SOURCE_DIR / "build"))
VERSION = re.search(r"project\(korvalin VERSION ([0-9.]+)", (SOURCE_DIR / "CMakeLists.txt").read_text())[1]

COMMON = ["usr/bin/korvalin", "usr/share/korvalin/korvalin.example.yaml", "usr/lib/systemd/user/korvalin.service"]
SYSTEM_UNIT = "usr/lib/systemd/system/korvalin.service"


def make(*args):
    subprocess.run(["make", "-s", "-C", str(SOURCE_DIR), f"BUILD={BUILD}", *args], check=True,
                   stdout=subprocess.DEVNULL)


@pytest.mark.parametrize("target", ["install", "package"])
def test_a_fresh_tree_is_configured_and_builds_the_binary_alone(target, tmp_path):
    # A dry run prints the commands and runs only the nested make, so nothing is built here: in
    # a tree never configured, every build step names the binary's target, not the test
    # binaries of `make build`.
    fresh = tmp_path / "fresh"
    commands = subprocess.run(["make", "-s", "-n", "-C", str(SOURCE_DIR), f"BUILD={fresh}", target], check=True,
                              capture_output=True, text=True).stdout.splitlines()
    assert any(c.startswith(f"cmake -S . -B {fresh} ") for c in commands), commands
    builds = [c for c in commands if c.startswith("cmake --build")]
    assert builds and all("--target korvalin " in c for c in builds), builds


def files_under(root: Path):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())


def unit(path: Path) -> dict:
    """The unit's settings, key -> list of values (comments and sections dropped)."""
    settings = {}
    for line in path.read_text().splitlines():
        if "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            settings.setdefault(key, []).append(value)
    return settings


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    out = tmp_path_factory.mktemp("deb")
    make("package", f"PACKAGE_DIR={out}")
    (deb,) = out.glob("*.deb")
    root = out / "root"
    subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
    return deb, root


def test_the_package_holds_the_binary_the_example_and_both_units(package):
    deb, root = package
    assert deb.name.startswith(f"korvalin_{VERSION}_")
    listing = subprocess.run(["dpkg-deb", "-c", str(deb)], check=True, capture_output=True, text=True).stdout
    packaged = sorted(line.split()[-1].lstrip("./") for line in listing.splitlines() if not line.startswith("d"))
    assert packaged == sorted(COMMON + [SYSTEM_UNIT])
    assert subprocess.run(["dpkg-deb", "-f", str(deb), "Version"], capture_output=True, text=True).stdout.strip() == VERSION
    assert (root / "usr/share/korvalin/korvalin.example.yaml").read_bytes() == (SOURCE_DIR / "config/default.yaml").read_bytes()

    user = unit(root / "usr/lib/systemd/user/korvalin.service")
    assert user["ExecStart"] == ["/usr/bin/korvalin --config %E/korvalin/korvalin/config/config.yaml"]
    assert user["Restart"] == ["on-failure"] and user["WantedBy"] == ["default.target"]
    system = unit(root / SYSTEM_UNIT)
    assert system["ExecStart"] == ["/usr/bin/korvalin --config /etc/korvalin/config.yaml"]
    for key, value in [("Restart", "on-failure"), ("DynamicUser", "yes"), ("NoNewPrivileges", "yes"),
                       ("ProtectSystem", "strict"), ("ProtectHome", "yes"), ("PrivateTmp", "yes"),
                       ("WantedBy", "multi-user.target")]:
        assert system[key] == [value], key


def test_dependencies_are_those_of_the_linked_shared_libraries(package):
    deb, root = package
    depends = subprocess.run(["dpkg-deb", "-f", str(deb), "Depends"], check=True, capture_output=True,
                             text=True).stdout
    named = {d.split()[0] for d in depends.split(",")}
    binary = str(root / "usr/bin/korvalin")
    # The libraries the binary names itself (not those they pull in), located as the loader does.
    dynamic = subprocess.run(["readelf", "-d", binary], check=True, capture_output=True, text=True).stdout
    needed = re.findall(r"\(NEEDED\).*\[(.+)\]", dynamic)
    ldd = subprocess.run(["ldd", binary], check=True, capture_output=True, text=True).stdout
    located = dict(re.findall(r"^\s*(\S+) => (/\S+)", ldd, re.M))
    assert needed and all(name in located for name in needed), ldd
    for library in (located[name] for name in needed):
        owner = subprocess.run(["dpkg", "-S", os.path.realpath(library)], capture_output=True, text=True)
        if owner.returncode != 0:  # merged /usr: the package names the other path
            owner = subprocess.run(["dpkg", "-S", library], capture_output=True, text=True)
        package_name = owner.stdout.split(":")[0]
        assert package_name in named, f"{library} ({package_name}) is missing from Depends: {depends}"


def serve_health(binary: Path, workdir: Path, config_path: Path, args, env=None):
    """Starts `binary` with the example configuration on a free port at `config_path`, checks
    /health, and stops it with SIGTERM."""
    port = free_port()
    example = (SOURCE_DIR / "config/default.yaml").read_text()
    config_path.parent.mkdir(parents=True, exist_ok=True)
    config_path.write_text(example.replace('bind: "127.0.0.1:8080"', f'bind: "127.0.0.1:{port}"'))
    proc = subprocess.Popen([str(binary), *args], cwd=workdir, env={**os.environ, **(env or {})},
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        for _ in range(200):
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=2) as resp:
                    assert resp.status == 200
                    break
            except OSError:
                assert proc.poll() is None, proc.stdout.read()
                subprocess.run(["sleep", "0.05"])
        else:
            pytest.fail("the installed binary did not answer /health")
    finally:
        proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=10) == 0


def test_the_packaged_binary_runs_with_the_user_unit_configuration(package, tmp_path):
    _, root = package
    binary = root / "usr/bin/korvalin"
    version = subprocess.run([str(binary), "--version"], check=True, capture_output=True, text=True).stdout
    assert version == f"korvalin {VERSION}\n"
    # The user unit's configuration path, %E expanded as systemd does for a user without
    # XDG_CONFIG_HOME, is the per-user file that korvalin's search finds by itself.
    home = tmp_path / "home"
    user_config = home / ".config/korvalin/korvalin/config/config.yaml"
    env = {"HOME": str(home), "XDG_CONFIG_HOME": ""}
    serve_health(binary, tmp_path, user_config, ["--config", str(user_config)], env)
    serve_health(binary, tmp_path, user_config, [], env)


def test_make_install_puts_the_same_files_under_destdir_and_prefix(package, tmp_path):
    _, root = package
    destdir = tmp_path / "stage"
    make("install", f"DESTDIR={destdir}", "PREFIX=/usr")
    assert files_under(destdir) == sorted(COMMON)
    for same in COMMON[1:]:
        assert (destdir / same).read_bytes() == (root / same).read_bytes(), same
    version = subprocess.run([str(destdir / "usr/bin/korvalin"), "--version"], check=True, capture_output=True,
                             text=True).stdout
    assert version == f"korvalin {VERSION}\n"
    # Another prefix is named in the unit.
    make("install", f"DESTDIR={destdir}", "PREFIX=/opt/kv")
    assert unit(destdir / "opt/kv/lib/systemd/user/korvalin.service")["ExecStart"][0].startswith("/opt/kv/bin/korvalin ")
