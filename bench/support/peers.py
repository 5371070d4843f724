"""Helpers of the load benchmarks: a free loopback port, and peer processes
that print their port and serve until their standard input closes."""
import socket
import subprocess


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def spawn(args):
    p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = int(p.stdout.readline())
    return p, port


def stop(p):
    p.stdin.close()
    p.wait(10)
