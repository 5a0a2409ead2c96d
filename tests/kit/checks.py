"""One list of failures for a whole run, and the check that adds to it."""

failures = []


def check(condition, what):
    """Notes what failed when condition is false; returns condition."""
    if not condition:
        failures.append(what)
        print("FAIL:", what)
    return condition


def result():
    """Prints how many checks failed; the exit status: 1 when any did, else 0."""
    print("failures:", len(failures) if failures else "none")
    return 1 if failures else 0
