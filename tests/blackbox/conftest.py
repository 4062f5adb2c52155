import pytest

from harness import Proxy


@pytest.fixture
def proxy(tmp_path):
    """Factory: proxy(config_yaml, args=(), env=None, wait=True) -> Proxy. Stopped at teardown."""
    started = []

    def start(config, args=(), env=None, wait=True, workdir=None, prefix=()):
        d = workdir or tmp_path
        p = Proxy(d, config, args=args, env=env, wait=wait, prefix=prefix)
        started.append(p)
        return p

    yield start
    for p in started:
        p.stop()


from chat_env import upstreams  # noqa: E402,F401  (fixture)
