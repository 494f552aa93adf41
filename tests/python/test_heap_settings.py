"""The engine's allocator thresholds, as the host process sees them.

Opening a database fixes the allocator's mmap threshold, so that a large block freed later (by the host or by
the engine) no longer moves it up: blocks of a megabyte and more stay mapped on their own and go back to the
system when freed, instead of staying resident in a per-thread arena. A host that set its own allocator
thresholds keeps them. Each case runs in a fresh interpreter, since the settings are process-wide and the
allocator's dynamic threshold only moves once per process.
"""

import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="glibc allocator settings")

# Opens a database, frees a 24 MiB mapped block (which raises a dynamic threshold to 24 MiB), then allocates
# a 1.5 MiB block and prints whether it was mapped on its own (mallinfo2's count of mapped blocks went up).
PROBE = textwrap.dedent(
    """
    import ctypes, sys
    import velvaroot

    libc = ctypes.CDLL("libc.so.6")
    if not hasattr(libc, "mallinfo2"):
        print("no-mallinfo2")
        sys.exit(0)

    class MallInfo2(ctypes.Structure):
        _fields_ = [(n, ctypes.c_size_t) for n in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                     "fordblks", "keepcost")]

    libc.mallinfo2.restype = MallInfo2
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]

    db = velvaroot.VelvaRoot.open(sys.argv[1])
    big = libc.malloc(24 << 20)
    libc.free(big)
    before = libc.mallinfo2().hblks
    block = libc.malloc(3 << 19)
    mapped = libc.mallinfo2().hblks > before
    libc.free(block)
    db.close()
    print("mapped" if mapped else "arena")
    """
)


def run_probe(tmp_path, env_extra):
    env = {k: v for k, v in os.environ.items() if k != "GLIBC_TUNABLES" and not k.startswith("MALLOC_")}
    env.update(env_extra)
    out = subprocess.run([sys.executable, "-c", PROBE, str(tmp_path / "db")], env=env, capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    answer = out.stdout.strip().splitlines()[-1]
    if answer == "no-mallinfo2":
        pytest.skip("the C library has no mallinfo2")
    return answer


@pytest.mark.parametrize(
    "env_extra, expected",
    [
        ({}, "mapped"),
        # A setting that leaves the thresholds to the allocator does not stop the engine's.
        ({"GLIBC_TUNABLES": "glibc.malloc.arena_max=8"}, "mapped"),
        # The host's own thresholds win: here 32 MiB, so the 1.5 MiB block comes from an arena.
        ({"GLIBC_TUNABLES": "glibc.malloc.arena_max=8:glibc.malloc.mmap_threshold=33554432"}, "arena"),
        ({"MALLOC_MMAP_THRESHOLD_": "33554432"}, "arena"),
    ],
)
def test_large_blocks_stay_mapped_unless_the_host_chose(tmp_path, env_extra, expected):
    assert run_probe(tmp_path, env_extra) == expected
