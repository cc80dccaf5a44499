"""What the Python tests and benchmarks share where loopback is all there is."""
import hashlib
import socket


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pin_hash(device, pin):
    """The PIN hash a host registers with and a controller logs in with."""
    return hashlib.sha256(f"{device.upper()}:{pin}".encode()).hexdigest()


def include_loopback_in_ice():
    """aioice leaves loopback addresses out of its candidates, and the tests
    run in namespaces where loopback is all there is."""
    import aioice.ice

    found_addresses = aioice.ice.get_host_addresses
    if getattr(found_addresses, "with_loopback", False):
        return

    def with_loopback(use_ipv4, use_ipv6):
        found = found_addresses(use_ipv4, use_ipv6)
        return found + ["127.0.0.1"] if use_ipv4 and "127.0.0.1" not in found else found

    with_loopback.with_loopback = True
    aioice.ice.get_host_addresses = with_loopback
