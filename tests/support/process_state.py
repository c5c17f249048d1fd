"""What the Python tests ask of a process they started: is it still there."""


def alive(pid):
    """Whether `pid` runs; a zombie, already ended and only waiting to be
    reaped, does not count."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as source:
            stat = source.read()
    except OSError:
        return False
    # The state follows the command name, which may itself hold ") ".
    return stat[stat.rindex(b")") + 2:].split()[0] != b"Z"
