"""Start-up of the real binary: command line, configuration failures, logging set-up and banner."""
import datetime
import os
import re
import subprocess

import pytest

from harness import BIN, minimal_config

BANNER = "Starting KORVALIN v0.1.0"
LOADED = "Configuration loaded from: "
LINE = re.compile(
    r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO (?P<thread>ThreadId\(\d{2,}\) )?korvalin: (?P<msg>.*)$"
)
# Passes configuration validation, but the HTTP service refuses it: start-up logs the banner,
# then fails, so the process ends by itself once logging has run.
UNBINDABLE = 'server:\n  bind: " "\n'


@pytest.fixture
def start(proxy, tmp_path):
    """proxy() with HOME and XDG_CONFIG_HOME inside the test folder, so no user file is found."""
    home = tmp_path / "home"
    home.mkdir()

    def run(config, args=(), env=None, wait=False):
        full_env = {"HOME": str(home), "XDG_CONFIG_HOME": str(home / ".config")}
        full_env.update(env or {})
        return proxy(config, args=args, env=full_env, wait=wait)

    return run


def finished(p):
    """Exit status, standard output and standard error of a process that ends by itself."""
    return p.wait_exit(), p.stdout(), p.stderr()


def utc_dates():
    """Today's UTC date and the next one, in case the test crosses midnight."""
    now = datetime.datetime.now(datetime.timezone.utc)
    return {now.date().isoformat(), (now + datetime.timedelta(minutes=1)).date().isoformat()}


# --- command line ---------------------------------------------------------------------------


@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_help_lists_options_and_default_without_reading_configuration(start, flag):
    status, out, err = finished(start(None, [flag]))
    assert status == 0
    assert err == ""
    assert "Local LLM preprocessor - guards the boundary between workspace and remote inference APIs" in out
    assert "Usage: korvalin" in out
    config_line = next(line for line in out.splitlines() if "--config" in line)
    assert re.search(r"-c,\s*--config CONFIG\b", config_line)
    assert "Configuration file path" in config_line and "korvalin.yaml" in config_line
    level_line = next(line for line in out.splitlines() if "--log-level" in line)
    assert re.search(r"-l,\s*--log-level LOG_LEVEL\b", level_line)
    assert "Log level (trace, debug, info, warn, error)" in level_line
    assert "-V" in out and "--version" in out


@pytest.mark.parametrize("flag", ["--version", "-V"])
def test_version(start, flag):
    assert finished(start(None, [flag])) == (0, "korvalin 0.1.0\n", "")


@pytest.mark.parametrize(
    "args, mentions",
    [
        (["--bogus"], "--bogus"),
        (["-x"], "-x"),
        (["stray"], "stray"),
        (["-c"], "--config"),
        (["--log-level"], "--log-level"),
    ],
)
def test_bad_command_line_exits_2_with_usage_before_anything_else(start, args, mentions):
    # A valid configuration is present: nothing may start all the same.
    status, out, err = finished(start(minimal_config(), args))
    assert status == 2
    assert out == ""
    assert mentions in err
    assert "Usage: korvalin" in err


# --- configuration failures -------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, named",
    [([], "korvalin.yaml"), (["-c", "elsewhere/my.yaml"], "elsewhere/my.yaml")],
)
def test_missing_configuration_prints_only_the_error_line(start, args, named):
    status, out, err = finished(start(None, args))
    assert status == 1
    assert out == ""
    assert err == (
        f'Error: NotFound("Configuration file not found: {named}. '
        'Create one from config/default.yaml")\n'
    )


def test_directory_as_configuration_is_a_read_error(start, tmp_path):
    (tmp_path / "korvalin.yaml").mkdir()
    # An existing candidate is final: the fallback is never looked at.
    (tmp_path / "config").mkdir()
    (tmp_path / "config" / "default.yaml").write_text(minimal_config())
    status, out, err = finished(start(None))
    assert status == 1
    assert out == ""
    assert err.startswith("Error: FileRead(") and err.endswith(")\n") and err.count("\n") == 1


def test_invalid_yaml_is_a_parse_error(start):
    status, out, err = finished(start("server: [unclosed\n"))
    assert status == 1
    assert out == ""
    assert err.startswith("Error: Parse(") and err.count("\n") == 1


@pytest.mark.parametrize(
    "config, message",
    [
        ('llm:\n  endpoint: ""\n', "llm.endpoint must not be empty"),
        ("server:\n  bind:\n", "server.bind must not be empty"),
        (
            "upstreams:\n  - name: a\n    url: http://x\n    models: [m, m]\n",
            "upstreams: model 'm' is mapped to multiple upstreams",
        ),
        ('server:\n  upstream_url: "ftp://files.example/v1"\n',
         "server.upstream_url must be an http:// or https:// URL"),
        ('llm:\n  endpoint: "localhost:8081/v1/chat/completions"\n', "llm.endpoint must be an http:// or https:// URL"),
        ("upstreams:\n  - name: a\n    url: ws://x/v1\n", "upstreams[a] url must be an http:// or https:// URL"),
    ],
)
def test_validation_failure_is_one_exact_line(start, config, message):
    assert finished(start(config)) == (1, "", f'Error: Validation("{message}")\n')


def test_a_guard_rule_that_does_not_compile_stops_the_start_up_naming_it(start):
    config = 'guard:\n  rules:\n    - name: "acme-token"\n      pattern: "acme_[a-z"\n'
    code, out, err = finished(start(config))
    assert code == 1 and out == ""
    assert err.startswith('Error: Validation("guard.rules[acme-token] pattern does not compile: ')


def test_service_failure_after_banner_is_reported_not_logged(start):
    status, out, err = finished(start(UNBINDABLE))
    assert status == 1
    assert err.startswith('Error: Config(Validation("Invalid bind address: ')
    assert err.count("\n") == 1
    lines = out.splitlines()
    assert [LINE.match(line)["msg"] for line in lines] == [BANNER, LOADED + "korvalin.yaml"]


# --- logging ----------------------------------------------------------------------------------


def test_banner_on_console_while_serving(start):
    p = start(minimal_config(), wait=True)
    p.wait_log(LOADED)
    first, second = p.log_lines()[:2]
    m1, m2 = LINE.match(first), LINE.match(second)
    assert m1 and m2, p.stdout()
    assert m1["msg"] == BANNER and m2["msg"] == LOADED + "korvalin.yaml"
    assert m1["thread"] == m2["thread"] is not None


def test_banner_names_the_path_as_given_not_the_file_found(start, tmp_path):
    # No korvalin.yaml: config/default.yaml is used, and what it would have logged is lost.
    (tmp_path / "config").mkdir()
    (tmp_path / "config" / "default.yaml").write_text(UNBINDABLE)
    status, out, _ = finished(start(None))
    assert status == 1
    assert [LINE.match(line)["msg"] for line in out.splitlines()] == [BANNER, LOADED + "korvalin.yaml"]


def test_config_path_is_logged_as_typed(start):
    status, out, _ = finished(start(UNBINDABLE, ["--config", "./korvalin.yaml"]))
    assert status == 1
    assert out.splitlines()[1].endswith(" korvalin: Configuration loaded from: ./korvalin.yaml")


@pytest.mark.parametrize(
    "level_in_file, args, banner_logged",
    [
        ("warn", [], False),
        ("warn", ["-l", "debug"], True),
        ("info", ["--log-level", "error"], False),
        ("info", ["-l", ""], False),
        ("error", ["-l", "korvalin=loud"], True),  # unparsable: silently "info"
        ("error", ["-l", "a=b=c"], True),
        ("info", ["-l", "verbose"], False),  # a target of that name only
        ("info", ["-l", "KORVALIN=INFO"], False),  # targets are case-sensitive
        ("off", ["-l", "korvalin::server=info,korvalin=info"], True),
        ("info", ["-l", "korvalin::config=trace"], False),
    ],
)
def test_filter_comes_from_command_line_when_given(start, level_in_file, args, banner_logged):
    config = UNBINDABLE + f"logging:\n  level: \"{level_in_file}\"\n"
    status, out, err = finished(start(config, args))
    assert status == 1, err
    if banner_logged:
        assert [LINE.match(line)["msg"] for line in out.splitlines()] == [BANNER, LOADED + "korvalin.yaml"]
    else:
        assert out == ""


@pytest.mark.parametrize("no_color, escapes", [("", True), ("1", False), ("0", False)])
def test_no_color_switches_escapes_off_only_when_non_empty(start, no_color, escapes):
    _, out, _ = finished(start(UNBINDABLE, env={"NO_COLOR": no_color}))
    assert BANNER in out
    assert ("\x1b[" in out) == escapes
    if escapes:
        assert "\x1b[32m INFO\x1b[0m" in out


def test_colour_when_no_color_is_unset(tmp_path):
    # The harness always sets NO_COLOR, so run the binary directly here.
    (tmp_path / "korvalin.yaml").write_text(UNBINDABLE)
    env = {k: v for k, v in os.environ.items() if k != "NO_COLOR"}
    env.update(HOME=str(tmp_path), XDG_CONFIG_HOME=str(tmp_path))
    done = subprocess.run([BIN], cwd=tmp_path, env=env, capture_output=True, timeout=30)
    assert done.returncode == 1
    assert b"\x1b[32m INFO\x1b[0m" in done.stdout


@pytest.mark.parametrize("no_color, escapes", [("", True), ("1", False)])
@pytest.mark.parametrize("prefix", ["proxy.log", "logs/nested/proxy.log"])
def test_log_file_gets_dated_name_and_no_thread_ids(start, tmp_path, prefix, no_color, escapes):
    config = UNBINDABLE + f"logging:\n  file: {prefix}\n"
    status, out, err = finished(start(config, env={"NO_COLOR": no_color}))
    assert status == 1, err
    assert out == ""
    files = list((tmp_path / prefix).parent.glob((tmp_path / prefix).name + ".*"))
    assert [f.name.rsplit(".", 1)[1] for f in files] in [[d] for d in utc_dates()]
    text = files[0].read_text()
    assert ("\x1b[" in text) == escapes
    assert "ThreadId" not in text
    plain = re.sub(r"\x1b\[[0-9;]*m", "", text)
    assert [LINE.match(line)["msg"] for line in plain.splitlines()] == [BANNER, LOADED + "korvalin.yaml"]
    assert all(LINE.match(line)["thread"] is None for line in plain.splitlines())


def test_log_file_is_appended_across_runs(start, tmp_path):
    config = UNBINDABLE + "logging:\n  file: proxy.log\n"
    finished(start(config))
    finished(start(config))
    (log,) = tmp_path.glob("proxy.log.*")
    assert log.read_text().count(BANNER) == 2


def test_log_file_that_cannot_be_created_stops_start_up(start, tmp_path):
    (tmp_path / "blocker").write_text("a file, not a directory")
    config = minimal_config("logging:\n  file: blocker/proxy.log\n")
    status, out, err = finished(start(config))
    assert status != 0
    assert out == ""
    assert err.startswith("initializing rolling file appender failed: ")
    assert err.count("\n") == 1
