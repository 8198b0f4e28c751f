"""The Windows key test's table of which console input events count as a key
press, run under Wine."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "real"))
import lab  # noqa: E402


def test():
    program = lab.windows_program("key_codes_test.exe")
    with lab.Lab() as net:
        wine = lab.Wine(net.add_host(connected=False))
        wine.ready()
        result = lab.run(*wine.argv("wine", program), check=False)
        assert result.returncode == 0, result.stdout + result.stderr


if __name__ == "__main__":
    lab.require_lab("wine")
    lab.main(test)
