"""The Windows key test's table of which console input events count as a key
press, run under Wine."""

import lab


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
