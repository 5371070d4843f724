"""What the database tests on the PostgreSQL and MariaDB servers of
scripts/services share: a pool configuration pointed at a server."""


def config_for(server, factory, database=None):
    """`factory()` (a ZELKDatabaseConfig factory) pointed at `server`, in
    `database` when given, else in the server's own database."""
    c = factory()
    c.set_host(server.host)
    c.set_port(server.port)
    c.set_username(server.user)
    c.set_password(server.password)
    c.set_database(database or server.database)
    return c
