"""Database servers and connections for the integration suites.

Each server engine gets one server per test session (servers.py), unless the session was
handed running ones (KESTRELITE_TEST_SERVERS); every test then gets its own connection and
an empty schema.

The fixtures skip with one line when a server's binaries are not installed at all; a
server that is installed but fails to start is an error carrying the tail of its output.
"""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
pytest.register_assert_rewrite("road")

import engines  # noqa: E402
import servers  # noqa: E402

kMariadbDatabase = "road"


def session_server(kind: str):
    """Yields where the session's server of `kind` listens, starting it when none was
    handed to the session."""
    given = servers.given(kind)
    if given is not None:
        yield given
        return
    start, _ = servers.kKinds[kind]
    try:
        running = start()
    except servers.Missing as missing:
        pytest.skip(str(missing))
    with running as params:
        yield params


@pytest.fixture(scope="session")
def postgres_server():
    """The session's PostgreSQL server (servers.PostgresParams)."""
    engines.require_driver("asyncpg")
    yield from session_server("postgres")


@pytest.fixture(scope="session")
def mariadb_server():
    """The session's MariaDB server (servers.MariadbParams)."""
    engines.require_driver("pymysql")
    yield from session_server("mariadb")

@pytest.fixture(params=["memory", "file"])
def sqlite_db(request, tmp_path):
    """An empty SQLite database, in memory or in a file."""
    path = ":memory:" if request.param == "memory" else str(tmp_path / "road.db")
    engine = engines.SqliteEngine(path)
    yield engine
    engine.close()


@pytest.fixture
def postgres_db(postgres_server):
    """A connection to the session's PostgreSQL server with an empty public schema."""
    engine = engines.PostgresEngine(postgres_server)
    engine.run("DROP SCHEMA IF EXISTS public CASCADE")
    engine.run("CREATE SCHEMA public")
    yield engine
    engine.close()


@pytest.fixture
def mariadb_db(mariadb_server):
    """A connection to the session's MariaDB server, using a new empty database."""
    engine = engines.MariadbEngine(mariadb_server)
    engine.run(f"DROP DATABASE IF EXISTS {kMariadbDatabase}")
    engine.run(f"CREATE DATABASE {kMariadbDatabase}")
    engine.run(f"USE {kMariadbDatabase}")
    yield engine
    engine.close()
