"""--windows LIST: which hosts run the Windows build, and the mistakes it
names."""

import lab
from netlab.sim import wine

# (the list, hosts in the lab, the hosts chosen or the words of the mistake)
CASES = [
    ("all", 3, {1, 2, 3}),
    ("2,4", 8, {2, 4}),
    ("5-8,1", 8, {1, 5, 6, 7, 8}),
    ("2,2", 4, {2}),
    ("9", 8, "not among hosts 1 to 8"),
    ("0", 8, "not among hosts 1 to 8"),
    ("4-2", 8, "not among hosts 1 to 8"),
    ("h2", 8, "host numbers and ranges"),
    ("2,", 8, "host numbers and ranges"),
    ("", 8, "host numbers and ranges"),
]


def test_lists():
    for text, count, expected in CASES:
        try:
            got = wine.chosen(text, count)
        except ValueError as e:
            got = str(e)
        assert got == expected if isinstance(expected, set) else expected in got, (text, got)


if __name__ == "__main__":
    lab.main_all(globals())
